/*
 * Takes a pack from the page's "play" to a running game. play reads the choice and claims the
 * pack, launch_pack prepares it under the preparation lock, and launch_prepared builds the command
 * line, starts the process and hands it to a game session. PackStateGuard stands for the pack's
 * entry in the shared map: while the entry exists, the same pack cannot be claimed again. Until
 * the hand-over each handled failure goes through LaunchRun::end_early, which gives up the lock
 * and the claim; afterwards the session owns the guard and frees the pack.
 */
#include "app/commands/play_commands.hpp"
#include "app/commands/commands_log.hpp"

#include <fmt/format.h>

#include "app/commands/catalogue_commands.hpp"
#include "app/commands/device_report.hpp"
#include "app/commands/game_session.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/platform.hpp"
#include "core/catalogue/pack.hpp"
#include "core/diagnostics/tuning.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/region.hpp"
#include "core/installation/prepare.hpp"
#include "core/launch/game_process.hpp"
#include "core/launch/status.hpp"

namespace pellomire::core::json {

// Writes an object with "kind" first, which tells the page whether "summary" or "files" follows.
// Whatever is not Started has to be AskDefaults, since std::get throws on another alternative.
void Codec<app::PlayOutcome>::encode(Writer& w, const app::PlayOutcome& o) {
  w.begin_object();
  if (const auto* started = std::get_if<app::PlayOutcome::Started>(&o.v)) {
    w.key("kind");
    w.string("started");
    w.key("summary");
    json::encode(w, started->summary);
  } else {
    w.key("kind");
    w.string("askDefaults");
    w.key("files");
    json::encode(w, std::get<app::PlayOutcome::AskDefaults>(o.v).files);
  }
  w.end_object();
}

}  // namespace pellomire::core::json

namespace pellomire::app {

namespace fs = std::filesystem;
using core::runtime::Task;

namespace {

// Used both as the path looked up in the manifest and as the file name under the game folder, so
// the agent has to lie at the root of the pack.
constexpr std::string_view kAgentJar = "authlib-injector.jar";

spdlog::logger& pack_log() {
  return core::log::target("pellomire_core::pack");
}

std::string missing_agent_text() {
  return fmt::format(
      "Сборка требует авторизации, но в ней нет файла {}. Его нужно добавить в сборку и "
      "пересобрать манифест.",
      kAgentJar);
}

void report_launch(ProgressReporter& progress, std::optional<std::string> detail) {
  progress.report(core::ProgressPayload{core::ProgressStage::Launch, 0, 1,
                                        core::ProgressUnit::Items, std::move(detail)});
}

LaunchSummary make_summary(const core::PreparedPack& in) {
  LaunchSummary s;
  s.id = in.manifest.id;
  s.name = in.manifest.name;
  s.minecraft = in.manifest.minecraft;
  s.loader = in.manifest.loader.type;
  s.loader_version = in.manifest.loader.version;
  s.java_version = in.java.version;
  s.libraries = static_cast<std::uint32_t>(in.game.classpath.size());
  s.content_files = static_cast<std::uint32_t>(in.manifest.files.size());
  // The manifest's own server is only the first value; launch_prepared replaces it when a route
  // was chosen.
  if (in.manifest.server)
    s.server = fmt::format("{}:{}", in.manifest.server->host, in.manifest.server->port);
  if (in.part) s.part = in.part->id;
  return s;
}

// The agent with the metadata the game would otherwise fetch on its first start.
Task<core::Result<core::LaunchSettings, std::string>> with_auth_agent(
    core::LaunchSettings settings, const core::Manifest& manifest, fs::path game_dir) {
  // A pack without auth needs neither the agent nor the network, and its settings go back
  // unchanged. Otherwise the local file is checked first, so a pack lacking its agent fails before
  // any request is made.
  if (!manifest.auth) co_return settings;
  auto agent = co_await checked_auth_agent(manifest, game_dir);
  if (!agent.ok()) co_return std::move(agent).error();
  const std::string base = core::authlib_api_base(manifest);
  // The fetch tries again itself on what is transient; a second round would only double it.
  auto metadata = co_await core::auth::prefetch_metadata(base);
  if (!metadata.ok()) {
    pack_log().warn("could not prefetch the API metadata: {}", metadata.error());
    // A refusal is an answer: it says what to do, and waiting a minute would not help.
    if (metadata.error().kind() == core::ErrorKind::Auth) co_return metadata.error().display();
    co_return fmt::format("Сервер авторизации не отвечает. Попробуйте через минуту. Причина: {}",
                          metadata.error().display());
  }
  settings.auth_agent = std::move(*agent);
  settings.prefetched = std::move(*metadata);
  co_return settings;
}

}  // namespace

// ---- the pack's entry -------------------------------------------------------------------------

PackStateGuard& PackStateGuard::operator=(PackStateGuard&& o) noexcept {
  // The old claim is released before the new one is taken over; otherwise its entry would stay in
  // the map with no guard to remove it, and that pack could not be claimed again. Without the
  // self-check, assigning a guard to itself would drop its own claim.
  if (this != &o) {
    release();
    pack_ = std::move(o.pack_);
    states_ = std::move(o.states_);
  }
  return *this;
}

void PackStateGuard::set(PackState state) {
  // A guard that was released or moved from has no map and does nothing. The state is changed only
  // in an entry that exists; none is added here.
  if (!states_) return;
  std::lock_guard lock(states_->first);
  if (auto it = states_->second.find(pack_); it != states_->second.end()) it->second = state;
}

void PackStateGuard::release() {
  // Moving the pointer out first makes a second release do nothing, so it cannot erase an entry
  // that a later claim has made for the same pack. The local copy also keeps the mutex alive until
  // the lock below is gone.
  auto states = std::move(states_);
  if (!states) return;
  std::lock_guard lock(states->first);
  states->second.erase(pack_);
}

std::optional<PackStateGuard> claim_pack(const std::shared_ptr<PackStates>& states,
                                         const std::string& pack) {
  std::lock_guard lock(states->first);
  // emplace leaves an existing entry alone and reports false, so looking and claiming are one step
  // under the lock: of two simultaneous clicks on one pack, one gets the guard and the other
  // nothing.
  if (!states->second.emplace(pack, PackState::Preparing).second) return std::nullopt;
  return PackStateGuard(pack, states);
}

bool any_game_running(PackStates& states) {
  std::lock_guard lock(states.first);
  for (const auto& [pack, state] : states.second)
    if (state == PackState::Running) return true;
  return false;
}

core::Result<core::DefaultsAnswer, std::string> read_defaults_answer(
    const std::optional<std::string>& text) {
  // No answer means the same as "ask". An unknown word is an error and not a default, since
  // "replace" and "keep" decide about the player's files.
  if (!text || *text == "ask") return core::DefaultsAnswer::Ask;
  if (*text == "replace") return core::DefaultsAnswer::Replace;
  if (*text == "keep") return core::DefaultsAnswer::Keep;
  return fmt::format("неизвестный ответ про файлы настроек: «{}»", *text);
}

bool wait_until_none_open(OpenTasks& tasks, std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks.mutex);
  // Blocks the calling thread. With nothing open it returns true at once; false means the limit
  // passed while tasks were still open.
  return tasks.ended.wait_for(lock, limit, [&] { return tasks.open == 0; });
}

namespace {

// The count is a parameter without a name because nothing reads it: it sits in the coroutine's
// frame and is let go with it, whether the task returns or throws.
Task<void> counted(Task<void> task, OpenCount) {
  co_await std::move(task);
}

}  // namespace

void spawn_counted(std::shared_ptr<OpenTasks> tasks, Task<void> task) {
  // The count is made here, as an argument, and not when the task first runs, so a caller that
  // waits right after spawning already finds the task counted.
  core::runtime::spawn(counted(std::move(task), OpenCount(std::move(tasks))));
}

void LaunchRun::end_early() {
  // The claim goes last: once the pack can be started again, this run no longer holds the
  // preparation lock. No "idle" is sent from here; play does that once the launch has returned.
  prepare_lock.release();
  // The pings go on by themselves; their answer is not wanted any more.
  routes.reset();
  progress.reset();
  guard.release();
}

// ---- the launch ---------------------------------------------------------------------------------

core::LaunchSettings launch_settings(const core::Account& account, const core::Config& config,
                                     const core::Manifest& manifest) {
  core::LaunchSettings s = core::offline_settings(account.username);
  s.uuid = account.uuid;
  s.access_token = account.access_token;
  s.width = config.window.width;
  s.height = config.window.height;
  s.memory_mb = config.memory_mb;
  s.extra_jvm_args = manifest.jvm_args;
  // The player's arguments come after the pack's. The JVM goes by the last of a repeated option,
  // so with -Xss1m from the pack and -Xss2m from the player, 2m holds.
  s.extra_jvm_args.insert(s.extra_jvm_args.end(), config.extra_jvm_args.begin(),
                          config.extra_jvm_args.end());
  return s;
}

Task<core::Result<core::AuthAgent, std::string>> checked_auth_agent(const core::Manifest& manifest,
                                                                    fs::path game_dir) {
  const core::FileEntry* entry = nullptr;
  for (const auto& f : manifest.files)
    if (f.path == kAgentJar) entry = &f;
  const fs::path jar = game_dir / kAgentJar;
  if (entry == nullptr) {
    pack_log().warn("{}: the manifest does not list {}", manifest.id, kAgentJar);
    co_return missing_agent_text();
  }
  auto sha1 = co_await core::sha1_file(jar);
  // A file that cannot be read and one with another digest get the same text, as the remedy is the
  // same; only the second is logged here. The comparison keeps a replaced jar from being loaded
  // into the game as its agent.
  if (!sha1.ok() || !core::digest_equal(*sha1, entry->sha1)) {
    if (sha1.ok())
      pack_log().warn("{}: {} is not the pack's own", manifest.id, core::path_text(jar));
    co_return missing_agent_text();
  }
  co_return core::AuthAgent{jar, core::rewrite_url(manifest.auth ? manifest.auth->api : "")};
}

Task<core::Result<PlayOutcome, std::string>> launch_prepared(LaunchRun run, core::PreparedPack in) {
  AppHandle& app = *run.app;
  AppState& state = *run.state;
  const fs::path root = state.data_root;
  const std::string pack = run.pack.id;
  // For failures before the hand-over only. Past it the game is running, and releasing the claim
  // would let the same pack be started a second time.
  auto fail = [&run](std::string text) -> core::Result<PlayOutcome, std::string> {
    run.end_early();
    return text;
  };

  const std::map<std::string, bool>* choices = nullptr;
  if (auto it = run.config.optional.find(pack); it != run.config.optional.end())
    choices = &it->second;
  std::set<std::string> enabled = core::enabled_optional_mods(run.pack.optional, choices);
  // Writing the chosen level's settings is not essential: an error is logged and the launch goes
  // on. An empty result means there was nothing to write.
  auto tier = co_await core::apply_pending_tier(root, pack, in.game_dir, in.game.client_jar,
                                                std::move(enabled));
  if (!tier.ok()) {
    logger().warn("{}: could not write the game settings of the chosen level: {}", pack,
                  tier.error());
  } else if (*tier) {
    logger().info("{}: wrote the game settings of the {} level", pack, core::tier_log_name(**tier));
  }

  LaunchSummary summary = make_summary(in);
  core::LaunchSettings settings = launch_settings(run.account, run.config, in.manifest);

  report_launch(*run.progress, "связь с сервером авторизации");
  auto with_agent = co_await with_auth_agent(std::move(settings), in.manifest, in.game_dir);
  if (!with_agent.ok()) co_return fail(std::move(with_agent).error());
  settings = std::move(*with_agent);

  std::optional<core::RoutePing> route;
  if (run.routes) {
    // The pings were started in launch_pack and ran beside the preparation, so usually little is
    // left to wait for here.
    route = co_await run.routes->join();
    run.routes.reset();
  }
  if (route) {
    // A chosen route is used even if it did not answer; only the log tells the difference. Without
    // a route the summary keeps the server of the manifest.
    const std::string address = fmt::format("{}:{}", route->route.host, route->route.port);
    logger().info("joining through {} ({}), {}", route->route.id, address,
                  route->status.online ? "it answered" : "it did not answer");
    summary.server = address;
    settings.server = address;
  }

  auto command = core::build_command_line(root, in.game_dir, in.version, in.game, in.java.path,
                                          settings, core::host_platform());
  if (!command.ok()) co_return fail(command.error().display());
  // A placeholder left in the arguments would reach the game as literal text, so the launch stops
  // here and names each one, in brackets and parted by commas.
  if (auto left = core::unresolved_placeholders(command->args); !left.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (i > 0) list += ", ";
      list += core::debug_quote(left[i]);
    }
    list += "]";
    co_return fail("В команде запуска остались нераскрытые подстановки: " + list);
  }
  report_launch(*run.progress, std::nullopt);
  co_await core::forget_measurement(in.game_dir);

  auto game = co_await core::start_game(std::move(*command), root, pack, in.java.major,
                                        run.account.access_token, log_record_sink(*run.app, pack));
  if (!game.ok()) co_return fail(game.error().display());

  // The lambda captures nothing and takes the signal as a parameter: the lambda object is gone
  // after this statement, while a parameter lives on in the coroutine's frame. The task stays
  // counted in game_outputs until the signal arrives.
  spawn_counted(state.game_outputs,
                [](std::shared_ptr<core::runtime::OneShot<bool>> done) -> Task<void> {
                  co_await done->receive();
                }(game->output_done));

  // The hand-over: from here on the game belongs to its session.
  CloseSignal::Receiver close = state.close_signal->subscribe();
  // Preparation is over, so another pack can be prepared while this game runs.
  run.prepare_lock.release();
  run.guard.set(PackState::Running);
  emit_pack_state(app, pack, PackState::Running);
  {
    // A bug report hides this game's tokens even after the player signs in anew.
    std::lock_guard lock(state.game_accounts->mutex);
    state.game_accounts->by_pack[pack] = run.account;
  }
  if (run.config.hide_on_launch) app.minimize_main_window();
  core::Presence presence = core::new_presence(pack);
  presence.device = co_await core::lookup_device_id_task(root);

  GameSession session;
  session.app = run.app;
  session.state = run.state;
  session.data_root = root;
  session.auth_url = run.config.auth_url;
  session.account = run.account;
  session.presence = std::move(presence);
  session.game = std::move(*game);
  session.close.emplace(std::move(close));
  session.pack = pack;
  session.game_dir = in.game_dir;
  // The claim moves to the session, so the end of this run no longer frees the pack; watch_game
  // does that when the game is over.
  session.guard = std::move(run.guard);
  session.hide_on_launch = run.config.hide_on_launch;
  start_game_session(std::move(session));
  run.progress.reset();
  co_return PlayOutcome{PlayOutcome::Started{std::move(summary)}};
}

}  // namespace pellomire::app

namespace pellomire::app {

Task<core::Result<PlayOutcome, std::string>> launch_pack(PackStateGuard guard, AppHandle& app,
                                                         AppState& state, core::Config config,
                                                         core::Account account,
                                                         core::PackEntry pack,
                                                         core::DefaultsAnswer defaults) {
  LaunchRun run;
  run.app = &app;
  run.state = &state;
  run.progress = new_progress_reporter(app);
  // Started before the wait for the lock, so the servers are measured while another preparation
  // finishes and this one runs.
  run.routes.emplace(core::ping_routes_task(pack.routes, config.route));
  run.guard = std::move(guard);
  // One preparation at a time in this process: a second pack waits here, already claimed and shown
  // as preparing.
  run.prepare_lock = co_await state.prepare_lock.lock();

  std::optional<std::string> wanted;
  if (auto it = config.parts.find(pack.id); it != config.parts.end()) wanted = it->second;
  auto part = co_await core::choose_part(pack, wanted, config.auth_url, account);
  if (!part.ok()) {
    run.end_early();
    co_return std::move(part).error();
  }
  // Empty when the player has never chosen for this pack, which is not the same as a map with
  // everything switched off.
  std::optional<std::map<std::string, bool>> choices;
  if (auto it = config.optional.find(pack.id); it != config.optional.end()) choices = it->second;
  auto prepared = co_await core::prepare_pack(state.data_root, pack, config.java_override,
                                              run.progress, *part, std::move(choices), defaults);
  if (!prepared.ok()) {
    run.end_early();
    co_return prepared.error().display();
  }
  // Not a failure: the preparation needs an answer about the listed files. The claim is given up,
  // so the page can call play again with "replace" or "keep".
  if (auto* ask = std::get_if<core::PrepareAsk>(&*prepared)) {
    run.end_early();
    co_return PlayOutcome{PlayOutcome::AskDefaults{std::move(ask->paths)}};
  }
  // Moved only now, because the steps above still read the local values.
  run.config = std::move(config);
  run.account = std::move(account);
  run.pack = std::move(pack);
  co_return co_await launch_prepared(std::move(run),
                                     std::move(std::get<core::PreparedPack>(*prepared)));
}

namespace {

Task<CommandResult> play(Context& ctx) {
  PM_CO_TRY(AppState * state, ctx.state());
  PM_CO_TRY(std::optional<std::string> defaults_text, ctx.optional_text("defaults"));
  auto defaults = read_defaults_answer(defaults_text);
  if (!defaults.ok()) co_return error_answer(defaults.error());
  auto chosen = co_await read_chosen_pack(state->data_root, true);
  if (!chosen.ok()) co_return error_answer(chosen.error());
  core::PackEntry pack = std::move(chosen->list.chosen);
  // Claimed before anything is announced: a refused second start must not send "preparing" for a
  // pack that may already be running.
  auto guard = claim_pack(state->pack_states, pack.id);
  if (!guard) co_return error_answer(fmt::format("Сборка «{}» уже запущена", pack.name));
  core::Config config = std::move(chosen->config);
  core::Account account = *config.account;
  report_device_once(ctx.app(), *state, config, account, false);
  emit_pack_state(ctx.app(), pack.id, PackState::Preparing);
  // Copied because the pack is moved into launch_pack, and the id is needed afterwards.
  const std::string id = pack.id;
  auto outcome = co_await launch_pack(std::move(*guard), ctx.app(), *state, std::move(config),
                                      std::move(account), std::move(pack), *defaults);
  // Both outcomes mean that no game was handed over and the claim is already released, so "idle"
  // is sent here. After a start, watch_game sends it when the game ends.
  if (!outcome.ok() || std::holds_alternative<PlayOutcome::AskDefaults>(outcome->v))
    emit_pack_state(ctx.app(), id, PackState::Idle);
  if (!outcome.ok()) co_return error_answer(outcome.error());
  co_return json_answer(core::json::to_compact(*outcome));
}

}  // namespace

void register_play_commands(Dispatcher& d) {
  d.add_task("play", play);
}

}  // namespace pellomire::app
