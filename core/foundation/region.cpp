/*
 * Decides which region's hosts the launcher talks to and rewrites addresses to match. A choice
 * takes a ticket, gets its region either by name or by probing the table's regions at once, and
 * ends in settle_choice, which compares tickets under g_choice_mutex. The probes of one choice
 * share a Race confined to one strand, so that state needs no lock, while g_choice serves the
 * whole process and has one. rewrite_url and current_region read whatever choice was applied last.
 */
#include "core/foundation/region.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/log.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/settings.hpp"

namespace pellomire::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProbePath = "/api/launcher/probe";
constexpr std::chrono::milliseconds kProbeLimit{8000};
// The smallest body that counts as an answer: 65536 bytes pass, 65535 fail.
constexpr std::uint64_t kProbeBytes = 65536;

spdlog::logger& region_log() {
  return log::target("pellomire_core::region");
}

// The choice in force: the active region, its rewrite table and the view it was chosen with,
// always replaced together.
struct Choice {
  // 0 until something is applied; tickets start at 1, so the first choice to end is accepted.
  std::uint64_t ticket = 0;
  std::optional<Region> active;  // none: nothing chosen yet, the home region
  std::vector<std::pair<std::string, std::string>> rewrites;
  std::optional<RegionView> view;
};

std::shared_mutex g_choice_mutex;
Choice g_choice;
std::atomic<std::uint64_t> g_tickets{0};

std::uint64_t take_ticket() {
  return g_tickets.fetch_add(1) + 1;
}

// Pairs run from a home base to the region's base, files before API, and rewrite_url takes the
// first that fits. Home needs none, since addresses are built on its hosts already.
std::vector<std::pair<std::string, std::string>> rewrites_for(const Region& region) {
  if (region.id == "eu") return {};
  Region home = home_region();
  return {{home.files_base, region.files_base}, {home.api_base, region.api_base}};
}

// Applies the choice unless one that started later is in force already.
bool apply_choice(std::uint64_t ticket, const Region& region, const RegionView& view) {
  // Built before locking: home_region goes through the mutex of the settings, whose first load may
  // read a file, and readers of the choice should not wait for that.
  auto rewrites = rewrites_for(region);
  std::unique_lock lock(g_choice_mutex);
  // Say settle_region takes ticket 1 and probes while set_region takes 2 and applies it. The probe
  // then arrives with 1 < 2 and is refused, leaving all four members as they were.
  if (ticket < g_choice.ticket) return false;
  g_choice.ticket = ticket;
  g_choice.active = region;
  g_choice.rewrites = std::move(rewrites);
  g_choice.view = view;
  return true;
}

// The view of the choice the caller made, or of the later one that is in force instead.
RegionView settle_choice(std::uint64_t ticket, const Region& region, RegionView view) {
  if (apply_choice(ticket, region, view)) return view;
  // The lock is taken anew after the refusal, so this may be the view of a choice even later than
  // the one that caused it.
  std::shared_lock lock(g_choice_mutex);
  if (g_choice.view) return *g_choice.view;
  return view;
}

struct ProbeOutcome {
  bool ok = false;
  std::int64_t millis = 0;
  std::string failure;  // "{name}: {why}"
};

// Counts the probe's body without keeping it; refuses an answer that is not 2xx.
class ProbeSink final : public http::BodySink {
 public:
  bool on_head(const http::Head& head) override {
    // Stored before the verdict, because probe needs the status of a refused answer for its
    // message.
    status = head.status;
    return head.status >= 200 && head.status <= 299;
  }
  bool on_data(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }

  std::optional<std::uint16_t> status;
  std::uint64_t bytes = 0;
};

runtime::Task<ProbeOutcome> probe(Region region) {
  // With this off, a cancellation does not make the next co_await throw, so a cancelled send comes
  // back as a result and takes the ordinary failure path.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string address = region.api_base + std::string(kProbePath);
  http::Request req;
  req.url = address;
  req.timeout = kProbeLimit;
  req.max_body = bounds::kProbe;
  auto started = std::chrono::steady_clock::now();
  ProbeSink sink;
  auto r = co_await http::send(std::move(req), &sink);
  auto ended = std::chrono::steady_clock::now();
  ProbeOutcome out;
  auto failed = [&](std::string why) {
    out.failure = region.name + ": " + why;
    return out;
  };
  // Judged before r, so that a refused answer is reported by its status, whatever error the send
  // gave for it.
  if (sink.status && (*sink.status < 200 || *sink.status > 299)) {
    co_return failed(fmt::format("ответ {}", http::status_words(*sink.status)));
  }
  if (!r.ok() && r.error().kind == http::FailureKind::TooLarge)
    co_return failed(http::failure_error(address, r.error()).display());
  if (!r.ok()) co_return failed(source_chain_text(r.error().source));
  // A 2xx status alone is not enough: an answer cut off after 1000 bytes loses the race, and the
  // message gives both numbers.
  if (sink.bytes < kProbeBytes) {
    co_return failed(fmt::format("пришло {} байт из {}", sink.bytes, kProbeBytes));
  }
  out.ok = true;
  // Covers the whole send, body included. It goes to the log; the winner is picked without it.
  out.millis = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  co_return out;
}

// The probes of one choice. Everything here runs on one strand.
struct Race {
  std::vector<Region> regions;
  std::vector<asio::cancellation_signal> signals;
  // Empty while a probe runs, and left empty for one that ends after the decision.
  std::vector<std::optional<ProbeOutcome>> results;
  std::size_t running = 0;
  bool decision_posted = false;
  bool decided = false;
  std::optional<std::size_t> winner;
  std::string last_failure;
  runtime::detail::Callback resume;  // the chooser, waiting for every probe to end
};

using Strand = asio::strand<asio::any_io_executor>;

// Resumes the chooser once three things hold: no probe runs, a verdict exists and the chooser
// waits. They can come about in different orders, so each step that may complete the set calls
// this, and the last one resumes.
void finish_if_done(Race& race) {
  if (race.running > 0 || !race.decided || !race.resume) return;
  race.resume();
}

// Runs once per wake-up that brought a success: the probes that have answered by now are
// judged together, in table order, so an earlier region wins a tie.
void decide(Race& race) {
  race.decided = true;
  for (std::size_t i = 0; i < race.results.size(); ++i) {
    if (race.results[i] && race.results[i]->ok) {
      race.winner = i;
      break;
    }
  }
  for (std::size_t i = 0; i < race.signals.size(); ++i) {
    // An empty result means the probe still runs. Cancelling it spares the chooser the rest of its
    // time limit, since the race waits for the losers too.
    if (!race.results[i]) race.signals[i].emit(asio::cancellation_type::terminal);
  }
  finish_if_done(race);
}

void probe_ended(const std::shared_ptr<Race>& race, Strand strand, std::size_t i,
                 ProbeOutcome outcome) {
  --race->running;
  // Outcomes after the decision are dropped, though still counted out of running; cancelled losers
  // thus change neither the results nor last_failure.
  if (!race->decided) {
    if (!outcome.ok) race->last_failure = outcome.failure;
    bool success = outcome.ok;
    race->results[i] = std::move(outcome);
    if (success && !race->decision_posted) {
      race->decision_posted = true;
      // Posted rather than called, so completions already queued on the strand store their results
      // first. If "ru" succeeds and "eu" is queued right behind it, decide sees both and takes
      // "eu".
      asio::post(strand, [race] { decide(*race); });
    } else if (race->running == 0 && !race->decision_posted) {
      race->decided = true;  // every probe failed
    }
  }
  finish_if_done(*race);
}

runtime::Task<std::shared_ptr<Race>> run_race(std::vector<Region> regions, Strand strand) {
  auto race = std::make_shared<Race>();
  race->regions = std::move(regions);
  // Built at full size and moved in, because a cancellation_signal can be neither copied nor
  // moved, which rules out resize. The slots handed out below point into these elements.
  race->signals = std::vector<asio::cancellation_signal>(race->regions.size());
  race->results.resize(race->regions.size());
  // Set before any probe starts, so an early end cannot pass for the last one.
  race->running = race->regions.size();
  for (std::size_t i = 0; i < race->regions.size(); ++i) {
    // Holds the race by shared_ptr, which keeps the signals alive until the probe has ended. An
    // exception leaves the outcome at ok = false and needs just a text.
    auto done = [race, strand, i](std::exception_ptr e, ProbeOutcome outcome) {
      if (e) outcome.failure = race->regions[i].name + ": probe failed";
      probe_ended(race, strand, i, std::move(outcome));
    };
    auto task = probe(race->regions[i]);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                asio::bind_executor(strand, std::move(done))));
  }
  auto wait = [race](auto handler) {
    auto ex = asio::get_associated_executor(handler, runtime::executor());
    // The handler is posted to its own executor, so the chooser does not continue inside
    // finish_if_done.
    race->resume = runtime::detail::Callback(
        [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
    // Covers probes that all ended before resume was set; nothing else would wake the chooser
    // then.
    finish_if_done(*race);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait),
                                                                        asio::use_awaitable);
  co_return race;
}

Region region_by_id(const std::vector<Region>& table, std::string_view id) {
  for (const auto& r : table) {
    if (r.id == id) return r;
  }
  return home_region();
}

runtime::Task<RegionView> choose_with_ticket(std::uint64_t ticket,
                                             std::optional<std::string> route) {
  std::vector<Region> table = region_table();
  if (route && (*route == "eu" || *route == "ru")) {
    Region named = region_by_id(table, *route);
    co_return settle_choice(ticket, named, region_view(named, false, std::nullopt));
  }
  Strand strand = asio::make_strand(runtime::executor());
  auto race_task = run_race(table, strand);
  // The race is set up on the strand its probes use. When it returns no probe is left running, so
  // its members can be read here off the strand.
  std::shared_ptr<Race> race =
      co_await asio::co_spawn(strand, std::move(race_task), asio::use_awaitable);
  if (race->winner) {
    const Region& won = race->regions[*race->winner];
    region_log().info("region {} answered the probe in {} ms", won.id,
                      race->results[*race->winner]->millis);
    co_return settle_choice(ticket, won, region_view(won, true, std::nullopt));
  }
  region_log().warn("no region answered the probe, staying at home: {}", race->last_failure);
  Region home = home_region();
  // Home is applied like a win, ticket included, and the view carries the failure that came last.
  co_return settle_choice(ticket, home, region_view(home, true, race->last_failure));
}

}  // namespace

std::vector<Region> region_table() {
  const BuildSettings& s = build_settings();
  return {
      Region{"eu", "Европа", s.eu_files_base, s.eu_api_base},
      Region{"ru", "Россия", s.ru_files_base, s.ru_api_base},
  };
}

Region home_region() {
  return region_table().front();
}

void apply_region(const Region& region) {
  apply_choice(take_ticket(), region, region_view(region, false, std::nullopt));
}

Region current_region() {
  {
    // Released before home_region, which takes the settings' mutex, so the two locks are not
    // nested.
    std::shared_lock lock(g_choice_mutex);
    if (g_choice.active) return *g_choice.active;
  }
  return home_region();
}

std::string rewrite_url(std::string_view address) {
  std::shared_lock lock(g_choice_mutex);
  for (const auto& [prefix, replacement] : g_choice.rewrites) {
    if (!address.starts_with(prefix)) continue;
    std::string_view rest = address.substr(prefix.size());
    // The prefix must end where the host or path part ends: for prefix "host", "host/x" is
    // rewritten, while "host2/x" leaves "2/x" and goes on to the next pair.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
      continue;
    return replacement + std::string(rest);
  }
  return std::string(address);
}

RegionView region_view(const Region& region, bool automatic, std::optional<std::string> error) {
  RegionView v;
  v.id = region.id;
  v.name = region.name;
  v.automatic = automatic;
  v.error = std::move(error);
  for (const auto& r : region_table())
    v.regions.push_back({r.id, r.name});
  return v;
}

std::string region_view_to_json(const RegionView& view) {
  return json::to_compact(view);
}

runtime::Task<RegionView> choose_region(std::optional<std::string> route) {
  auto view = co_await choose_with_ticket(take_ticket(), std::move(route));
  co_return view;
}

runtime::Task<Result<RegionView>> settle_region(std::filesystem::path data_root) {
  // The ticket comes before the read: a set_region that writes after this read takes a later
  // ticket, so its choice stands even if this probe ends last.
  std::uint64_t ticket = take_ticket();
  auto config = co_await read_config(data_root);
  if (!config.ok()) co_return std::move(config).error();
  std::optional<std::string> route = config->route;
  auto view = co_await choose_with_ticket(ticket, std::move(route));
  co_return view;
}

runtime::Task<Result<RegionView>> set_region(std::filesystem::path data_root,
                                             std::optional<std::string> id) {
  std::uint64_t ticket = 0;
  {
    // Held over read, change and write, so that no other holder's update is lost in between; given
    // up before the probing, which can take seconds.
    auto guard = co_await config_lock().lock();
    auto config = co_await read_config(data_root);
    if (!config.ok()) co_return std::move(config).error();
    Config updated = std::move(config).value();
    updated.route = id;
    auto written = co_await write_config(data_root, updated);
    if (!written.ok()) co_return std::move(written).error();
    // Taken after the write and still under the lock, so tickets follow the order of writes: of
    // two overlapping calls, the one stored last also wins in memory. A failed read or write takes
    // no ticket and leaves the active region alone.
    ticket = take_ticket();
  }
  auto view = co_await choose_with_ticket(ticket, std::move(id));
  co_return view;
}

}  // namespace pellomire::core
