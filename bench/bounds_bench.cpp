// How much memory the launcher takes when a server's answer grows without end: a cold
// `pellomire-cli prepare` of the demo pack (a sign-in first, a fresh data folder each time)
// against the demo community with one kind of answer at a time grown to gigabytes or sent
// without end: the version manifest, a version document, the asset index, the pack index and the
// pack's manifest with their signatures, the loader's profile, a library, an asset, the Java
// runtime service's answer; the sign-in answer (on the sign-in itself) and a heartbeat answer (on a
// `pellomire-cli invoke play` whose game the next heartbeat closes); and a natives jar of a legacy
// version made an archive bomb (some 3 MB inflating to 3 GiB, on a `pellomire-cli install-version
// 1.7.10`, which must refuse it as an archive past its bound). For each it prints the
// launcher's peak resident memory, read from /proc as the process exits (the programs it starts,
// Java among them, are not counted), and whether it failed with the text of a body past its
// bound. A clean cold preparation comes first, as the reference. Then valid documents grown to
// their bounds (the largest asset index, version manifest, version document and pack manifest the
// launcher takes), each read by the launcher's record reader in a process of its own: the peak
// of that process with the document's text. Not a test: it asserts nothing; the goal is under
// 300 MB for every kind.
//
//   build/bench/bounds_bench [case name...]
#include <malloc.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "community/accounts.hpp"
#include "community/community.hpp"
#include "community/faults.hpp"
#include "community/heartbeats.hpp"
#include "community/mirror.hpp"
#include "core/base/hash.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/manifest.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/file_host.hpp"
#include "core/installation/meta.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;
using community::FaultRule;

namespace {

constexpr double kGoalMb = 300.0;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A grown answer in its three shapes.
FaultRule announced(std::uint64_t bytes) {
  return FaultRule{.times = -1, .status = 200, .generated_bytes = bytes};
}
FaultRule untold(std::uint64_t bytes) {
  return FaultRule{.times = -1, .status = 200, .generated_bytes = bytes, .hide_length = true};
}
FaultRule endless() {
  return FaultRule{.times = -1, .status = 200, .endless = true};
}

enum class Road : std::uint8_t {
  SignIn,   // the fault meets the sign-in
  Prepare,  // ... the preparation after a clean sign-in
  Play,     // ... the game's heartbeats, after a clean preparation
  Install,  // ... a legacy version's installation, after a clean sign-in
};

struct Case {
  std::string name;
  Road road = Road::Prepare;
  std::string host;
  std::string path;  // exact, or a prefix ending in "*"
  FaultRule shape;
  // What the failure must say: the address it names, or a part of it.
  std::string address;
  // The text the failure begins with.
  std::string refusal = "слишком большой ответ от ";
};

struct Run {
  int status = -1;  // as waitpid gives it
  double peak_mb = 0;
  double seconds = 0;
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The high-water mark of the process's resident memory, in MB; 0 when unreadable.
double peak_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Runs the launcher's CLI with `args` under ptrace, only to stop it as it exits: its memory is
// still there to be read then, the peak exact. The programs it starts are not traced.
Run run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& logs) {
  fs::path out = logs.string() + ".out";
  fs::path err = logs.string() + ".err";
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* o = std::freopen(out.c_str(), "w", stdout);
    std::FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) _exit(126);
    for (const auto& kv : env)
      putenv(const_cast<char*>(kv.c_str()));
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PELLOMIRE_CLI));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PELLOMIRE_CLI, argv.data());
    _exit(127);
  }
  Run r;
  int st = 0;
  waitpid(pid, &st, 0);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &st, 0) < 0) break;
    if (WIFEXITED(st) || WIFSIGNALED(st)) break;
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    if (sig == SIGTRAP && (st >> 16) == PTRACE_EVENT_EXIT) {
      r.peak_mb = peak_of(pid);
      sig = 0;
    } else if (sig == SIGTRAP) {
      sig = 0;  // the stop after execv
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  r.status = st;
  r.seconds = seconds_since(t0);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// The last line of the CLI's standard output.
std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  auto at = s.rfind('\n');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Whether the CLI ended with an answer, not an error.
bool answered(const Run& r) {
  return last_line(r.out).rfind(R"({"ok":)", 0) == 0;
}

std::string exit_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("killed by signal {}", WTERMSIG(st));
  return "?";
}

struct Bench {
  std::unique_ptr<community::Community> community;
  fs::path work;
  fs::path settings_file;
  int counter = 0;

  // One player's machine: a data folder, a home and a configuration folder of its own.
  struct Player {
    fs::path home;
    std::vector<std::string> env;
  };

  Player fresh_player(const std::string& name) {
    Player p;
    p.home = work / fmt::format("{:02}-{}", ++counter, name);
    fs::create_directories(p.home / "data");
    fs::create_directories(p.home / "config");
    p.env = {"PELLOMIRE_SETTINGS=" + settings_file.string(),
             "XDG_DATA_HOME=" + (p.home / "data").string(),
             "XDG_CONFIG_HOME=" + (p.home / "config").string(), "HOME=" + p.home.string(),
             "NO_COLOR=1"};
    return p;
  }

  Run sign_in(const Player& p) {
    return run_cli({"invoke", "login",
                    fmt::format(R"({{"username":"{}","password":"{}"}})", community::kDemoPlayer,
                                community::kDemoPassword)},
                   p.env, p.home / "login");
  }

  Run prepare(const Player& p) {
    return run_cli({"prepare", "--defaults", "keep"}, p.env, p.home / "prepare");
  }

  Run install_legacy(const Player& p) {
    return run_cli({"install-version", "1.7.10"}, p.env, p.home / "install");
  }

  Run play(const Player& p) {
    return run_cli({"invoke", "play", R"({"defaults":"keep"})"}, p.env, p.home / "play");
  }

  void add_fault(const std::string& host, const std::string& path, FaultRule rule) {
    rule.host = host;
    rule.path = path;
    community->faults().add(rule);
  }
};

void print_row(const std::string& name, const Run& r, const std::string& verdict) {
  std::printf("%-26s %9.1f MB %7.1f s  %-6s %s\n", name.c_str(), r.peak_mb, r.seconds,
              r.peak_mb > 0 && r.peak_mb < kGoalMb ? "under" : "OVER", verdict.c_str());
  std::fflush(stdout);
}

// Whether the run failed with the refusal's text, naming `address`.
std::string verdict(const Run& r, const std::string& text_source, const std::string& expected,
                    const std::string& address) {
  std::size_t at = text_source.find(expected);
  if (at == std::string::npos) {
    return fmt::format("NOT REFUSED AS TOO LARGE ({}): {}", exit_text(r.status),
                       last_line(r.out).substr(0, 300));
  }
  std::string text = text_source.substr(at);
  text = text.substr(0, text.find_first_of("\"\n"));
  if (text.find(address) == std::string::npos)
    return fmt::format("refused, but not naming {}: {}", address, text);
  return "refused: " + text;
}

// ---- valid documents at their bounds ----------------------------------------------------------

using Ordered = nlohmann::ordered_json;

// The document with the list (or map) at `grow` filled by `make(i)` until its published text
// would pass `bound`: the longest document of that shape the launcher takes.
template <class Make>
std::string grown(Ordered doc, const Ordered::json_pointer& grow, std::uint64_t bound, Make make,
                  std::size_t& count) {
  const std::string empty = community::json_as_published(doc);
  // The text an entry adds: itself and its separator; a sample with the longest number any
  // entry gets tells the most it can be.
  Ordered sample = doc;
  make(sample[grow], 9'999'999);
  const std::size_t per = community::json_as_published(sample).size() - empty.size() + 2;
  std::size_t n = (bound - empty.size()) / per;
  Ordered& list = doc[grow];
  for (std::size_t i = 0; i < n; ++i)
    make(list, i);
  std::string text = community::json_as_published(doc);
  while (text.size() > bound && n > 0) {  // entries differ a little in length
    if (list.is_array()) {
      list.erase(list.size() - 1);
    } else {
      list.erase(std::prev(list.end()).key());
    }
    --n;
    text = community::json_as_published(doc);
  }
  count = n;
  return text;
}

std::string hex_of(std::size_t i) {
  return core::sha1_hex(std::to_string(i));
}

struct ValidDocument {
  std::string name;
  std::string what;  // how many of what it holds
  std::string text;
  // Reads the text as the launcher reads that kind of document; the error's text on failure.
  std::function<std::optional<std::string>(std::string_view)> read;
};

template <class T>
std::function<std::optional<std::string>(std::string_view)> reader() {
  return [](std::string_view text) -> std::optional<std::string> {
    auto r = core::json::from_text<T>(text);
    if (!r.ok()) return r.error().text();
    return std::nullopt;
  };
}

std::vector<ValidDocument> valid_documents(const std::string& pack_manifest) {
  namespace bounds = core::bounds;
  using Ptr = Ordered::json_pointer;
  std::vector<ValidDocument> out;
  std::size_t n = 0;

  // The asset index with the most objects that fit: short names, as a hostile but valid mirror
  // would choose them. Written as the mirror writes, by hand: a map this long is slow to build.
  std::string text = R"({"objects": {)";
  for (std::size_t i = 0;; ++i) {
    std::string object = fmt::format(R"({}"{:x}": {{"hash": "{}", "size": {}}})",
                                     i == 0 ? "" : ", ", i, hex_of(i), i % 100000);
    if (text.size() + object.size() + 2 > bounds::kAssetIndex) {
      n = i;
      break;
    }
    text += object;
  }
  text += "}}";
  out.push_back({"valid asset index", fmt::format("{} objects", n), std::move(text),
                 reader<core::AssetIndex>()});

  // The others: a real document's list grown with copies of its first entry, each told apart.
  auto grown_list = [&n](Ordered doc, const char* list, std::uint64_t bound, auto edit) {
    const Ordered first = doc[list][0];
    doc[list] = Ordered::array();
    return grown(
        doc, Ptr(std::string("/") + list), bound,
        [&](Ordered& entries, std::size_t i) {
          Ordered e = first;
          edit(e, i);
          entries.push_back(std::move(e));
        },
        n);
  };
  text = grown_list(
      Ordered::parse(read_text(fs::path(PELLOMIRE_GAME_DATA) / "version_manifest_v2.json")),
      "versions", bounds::kVersionManifest, [](Ordered& e, std::size_t i) {
        e["id"] = fmt::format("1.{}", i);
        e["sha1"] = hex_of(i);
      });
  out.push_back({"valid version manifest", fmt::format("{} versions", n), std::move(text),
                 reader<core::VersionManifest>()});

  text = grown_list(
      community::published_version_document("1.20.1"), "libraries", bounds::kVersionDocument,
      [](Ordered& e, std::size_t i) { e["name"] = fmt::format("org.example:library{}:1.0", i); });
  out.push_back({"valid version document", fmt::format("{} libraries", n), std::move(text),
                 reader<core::VersionInfo>()});

  Ordered pack = Ordered::parse(pack_manifest);
  pack.erase("parts");
  text = grown_list(pack, "files", bounds::kPackManifest, [](Ordered& e, std::size_t i) {
    e["path"] = fmt::format("mods/mod-{}.jar", i);
    e["sha1"] = hex_of(i);
  });
  out.push_back({"valid pack manifest", fmt::format("{} files", n), std::move(text),
                 reader<core::Manifest>()});
  return out;
}

// The peak resident memory of a process of its own that reads the document, with the text, in
// MB; the reader's error, if it failed, in `failure`.
double reading_peak(const ValidDocument& d, std::string& failure) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 0;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    auto status_mb = [](const char* field) {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
      }
      return 0.0;
    };
    // What the process holds of its parent is not the reader's: only the growth counts, the
    // text added; the parent's freed memory goes back first, so that none of it is taken again
    // unseen.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mb("VmRSS:");
    auto error = d.read(d.text);
    const double peak = status_mb("VmHWM:") - before + static_cast<double>(d.text.size()) / 1e6;
    std::string report = fmt::format("{}\n{}", peak, error.value_or(""));
    if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t got; (got = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  auto line = report.find('\n');
  if (line == std::string::npos) {
    failure = "the reading process ended without a word: " + exit_text(st);
    return 0;
  }
  failure = report.substr(line + 1);
  return std::strtod(report.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only(argv + 1, argv + argc);
  Bench b;
  b.work =
      fs::temp_directory_path() / fmt::format("pellomire-bounds-bench-{}", std::random_device{}());
  fs::create_directories(b.work);
  core::BuildSettings settings;
  try {
    b.community = community::Community::start({.state_dir = b.work / "community"});
    settings = bench::settings_from_json(b.community->settings_json());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  core::override_build_settings(settings);
  b.settings_file = b.work / "settings.json";
  std::ofstream(b.settings_file) << b.community->settings_json();

  // The addresses of one library, one asset and the documents behind them, as the mirror serves
  // them to this build.
  fs::path scratch = b.work / "scratch";
  auto info = core::runtime::block_on(core::load_version_info(scratch, "1.20.1"));
  if (!info.ok() || !info->asset_index) {
    std::fprintf(stderr, "the version document: %s\n",
                 info.ok() ? "no asset index" : info.error().display().c_str());
    return 1;
  }
  auto index = core::runtime::block_on(core::load_asset_index(scratch, *info->asset_index));
  if (!index.ok() || index->objects.empty()) {
    std::fprintf(stderr, "the asset index: %s\n",
                 index.ok() ? "no objects" : index.error().display().c_str());
    return 1;
  }
  const std::string mirror = settings.game_meta_base;
  auto path_of = [&mirror](const std::string& url) { return url.substr(mirror.size()); };
  const std::string asset_hash = index->objects.begin()->second.hash;
  const std::string asset_path = fmt::format("/{}/{}", asset_hash.substr(0, 2), asset_hash);
  const std::string files = settings.eu_files_base;

  const std::vector<Case> cases = {
      {"version manifest", Road::Prepare, "mirror", "/mc/game/version_manifest_v2.json",
       announced(4 * kGiB), "/mc/game/version_manifest_v2.json"},
      {"version document", Road::Prepare, "mirror", "/v1/packages/*", endless(), "/1.20.1.json"},
      {"asset index", Road::Prepare, "mirror", path_of(info->asset_index->url), untold(2 * kGiB),
       path_of(info->asset_index->url)},
      {"pack index", Road::Prepare, "eu-files", "/packs.json", endless(), files + "/packs.json"},
      {"pack index signature", Road::Prepare, "eu-files", "/packs.json.sig", announced(2 * kGiB),
       files + "/packs.json.sig"},
      {"pack manifest", Road::Prepare, "eu-files", "/packs/main/manifest.json", untold(4 * kGiB),
       "/packs/main/manifest.json"},
      {"pack manifest signature", Road::Prepare, "eu-files", "/packs/main/manifest.json.sig",
       endless(), "/packs/main/manifest.json.sig"},
      {"loader profile", Road::Prepare, "eu-files", "/loaders/*", endless(), "/loaders/"},
      {"library", Road::Prepare, "mirror", "/libraries/*", endless(), "/libraries/"},
      {"asset", Road::Prepare, "mirror", asset_path, announced(5 << 20), asset_path},
      {"java service answer", Road::Prepare, "java", "/v3/assets/latest/*", endless(),
       "/v3/assets/latest/17/hotspot"},
      {"sign-in answer", Road::SignIn, "eu-api", "/api/yggdrasil/authserver/authenticate",
       announced(2 * kGiB), "/api/yggdrasil/authserver/authenticate"},
      {"heartbeat answer", Road::Play, "eu-api", "/api/launcher/heartbeat", endless(),
       "/api/launcher/heartbeat"},
      {"natives bomb", Road::Install, "mirror", "/mc/game/version_manifest_v2.json",
       FaultRule{.times = -1, .variant = "natives-bomb"},
       "-natives-linux.jar: запись «liblwjgl64.so» распаковывается больше чем в 64.0 МБ",
       "архив повреждён: "},
  };

  std::printf("cold preparations of the demo pack \"main\"; goal: under %.0f MB each\n", kGoalMb);
  std::printf("%-26s %12s %9s\n", "answer grown", "peak", "time");

  if (only.empty() || only.count("reference")) {
    auto player = b.fresh_player("reference");
    Run login = b.sign_in(player);
    Run r = b.prepare(player);
    print_row("none (reference)", r,
              answered(r) ? "prepared" : "FAILED: " + last_line(login.out + r.out).substr(0, 300));
  }

  for (const Case& k : cases) {
    if (!only.empty() && !only.count(k.name)) continue;
    b.community->faults().clear();
    auto player = b.fresh_player(k.name);
    // The steps that bring the player to the one the grown answer meets go without it.
    using Step = Run (Bench::*)(const Bench::Player&);
    std::vector<std::pair<const char*, Step>> steps = {{"sign-in", &Bench::sign_in}};
    if (k.road != Road::SignIn) steps.emplace_back("preparation", &Bench::prepare);
    if (k.road == Road::Play) steps.emplace_back("game", &Bench::play);
    if (k.road == Road::Install) steps = {{"installation", &Bench::install_legacy}};
    bool ready = true;
    for (std::size_t i = 0; ready && i + 1 < steps.size(); ++i) {
      Run r = (b.*steps[i].second)(player);
      ready = answered(r);
      if (!ready)
        print_row(k.name, r, fmt::format("the {} failed: {}", steps[i].first, last_line(r.out)));
    }
    if (!ready) continue;
    FaultRule rule = k.shape;
    if (k.road == Road::Play) {
      // The first heartbeat meets the grown answer; the next, 20 s on, closes the game.
      rule.times = 1;
      community::heartbeats(*b.community)
          .script({.kind = community::HeartbeatAnswer::Kind::Close, .message = "bench"});
    }
    b.add_fault(k.host, k.path, rule);
    Run r = (b.*steps.back().second)(player);
    // A game's heartbeats only log their failures.
    print_row(k.name, r, verdict(r, k.road == Road::Play ? r.err : r.out, k.refusal, k.address));
    community::heartbeats(*b.community).clear_script();
  }
  b.community->faults().clear();

  auto pack_manifest = core::runtime::block_on(
      core::get_bytes(files + "/packs/main/manifest.json", core::bounds::kPackManifest));
  if (!pack_manifest.ok()) {
    std::fprintf(stderr, "the pack manifest: %s\n", pack_manifest.error().display().c_str());
    return 1;
  }
  std::printf("\nvalid documents at their bounds, each read by the record reader alone\n");
  std::printf("%-26s %12s %9s\n", "document", "peak", "size");
  for (const ValidDocument& d : valid_documents(*pack_manifest)) {
    if (!only.empty() && !only.count(d.name)) continue;
    std::string failure;
    const double peak = reading_peak(d, failure);
    std::printf("%-26s %9.1f MB %6.1f MB  %-6s %s\n", d.name.c_str(), peak,
                static_cast<double>(d.text.size()) / 1e6,
                peak > 0 && peak < kGoalMb ? "under" : "OVER",
                failure.empty() ? ("read: " + d.what).c_str()
                                : ("NOT READ: " + failure.substr(0, 200)).c_str());
    std::fflush(stdout);
  }

  std::error_code ec;
  fs::remove_all(b.work, ec);
  return 0;
}
