// How much the launcher slows a game that floods its log: the demo game prints 1,000,000 log
// events (about 190 MB of log4j XML) and exits; ours is the time from its start until the
// launcher has read every line of both pipes, written the game log, parsed the events and sent
// each record to the page as its JSON event; the floor is the same game with its output going
// to /dev/null. Both include the start of the JVM and of the game. Rounds alternate; medians are
// printed with the ratio. Beside them, for reference, the same game writing into two pipes that a
// reader only empties: what the pipes alone cost, before anything is done with the lines. Not a
// test: it asserts nothing about time.
//
//   build/bench/game_output_bench [events] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "bench/bench_support.hpp"
#include "community/mirror.hpp"
#include "core/base/runtime.hpp"
#include "core/launch/launch.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace pellomire;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

// The page's side of the events: every record arrives as its JSON text, counted.
class CountingHandle : public app::AppHandle {
 public:
  void emit(std::string_view, std::string payload) override {
    events.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const fs::path&) override { return std::nullopt; }
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
};

fs::path demo_java() {
  for (const auto& entry : fs::directory_iterator(PELLOMIRE_DEMO_JAVA_UNPACKED_DIR)) {
    fs::path java = entry.path() / "bin" / "java";
    if (fs::exists(java)) return java;
  }
  throw std::runtime_error("no java in " PELLOMIRE_DEMO_JAVA_UNPACKED_DIR);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The game started with its output as `wire` sets it up, timed until `drain` has returned and
// the game has exited.
double spawn_round(const core::LaunchCommand& c,
                   const std::function<void(posix_spawn_file_actions_t&)>& wire,
                   const std::function<void()>& drain) {
  std::vector<std::string> argv = {c.program.string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::vector<char*> argp;
  for (auto& a : argv)
    argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  wire(actions);
  posix_spawn_file_actions_addchdir_np(&actions, c.working_dir.c_str());
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the game");
  drain();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the game failed");
  return t;
}

// The floor: the game on its own, its output thrown away by the system.
double floor_round(const core::LaunchCommand& c) {
  return spawn_round(
      c,
      [](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      },
      [] {});
}

// The reference: both streams into pipes of the size ours are given, emptied and thrown away.
double pipe_round(const core::LaunchCommand& c) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make the pipes");
  for (int fd : {out[0], err[0]})
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  auto empty = [](int fd) {
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  };
  return spawn_round(
      c,
      [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      },
      [&] {
        // Only the game holds the writing ends now, so the reads end when it does.
        ::close(out[1]);
        ::close(err[1]);
        std::thread err_reader(empty, err[0]);
        empty(out[0]);
        err_reader.join();
      });
}

// Ours: the launcher's start of the game, until the last record has gone to the page.
double our_round(const core::LaunchCommand& c, const fs::path& root, std::uint64_t events) {
  CountingHandle page;
  auto start = Clock::now();
  auto game = core::runtime::block_on(
      core::start_game(c, root, "main", 17, "", app::log_record_sink(page, "main")));
  if (!game.ok()) throw std::runtime_error(game.error().display());
  auto code = core::runtime::block_on(core::wait_for_game(*game->process));
  core::runtime::block_on(game->output_done->receive());
  double t = seconds_since(start);
  core::remove_argument_file(*game);
  if (!code.ok() || *code != 0) throw std::runtime_error("the game failed");
  // The start-up's events come on top of the flood.
  if (page.events < events)
    throw std::runtime_error(fmt::format("only {} events", page.events.load()));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t events = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  try {
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("pellomire-game-bench-{}", getpid());
    fs::create_directories(dir);
    auto doc = nlohmann::ordered_json::parse(
        read_text(fs::path(PELLOMIRE_GAME_DATA_DIR) / "versions/1.20.1.json"));
    const fs::path jar = dir / "client.jar";
    {
      std::ofstream out(jar, std::ios::binary);
      out << community::demo_client_jar(doc);
    }
    core::LaunchCommand c;
    c.program = demo_java();
    c.working_dir = dir / "game";
    fs::create_directories(c.working_dir);
    c.args = {"-Xmx512M", fmt::format("-Dpellomire.demo.commands=events {};exit 0", events), "-cp",
              jar.string()};
    c.main_class = c.args.size();
    c.args.push_back("net.minecraft.client.main.Main");

    std::vector<double> ours, floor, piped;
    // One of each first, not counted: the page cache holds the runtime and the jar afterwards.
    floor_round(c);
    our_round(c, dir / "data", events);
    for (int i = 0; i < rounds; ++i) {
      floor.push_back(floor_round(c));
      ours.push_back(our_round(c, dir / "data", events));
      piped.push_back(pipe_round(c));
    }
    const std::uintmax_t log_size = fs::file_size(dir / "data" / "logs" / "game-main.log");
    fs::remove_all(dir);
    double o = bench::median(ours);
    double f = bench::median(floor);
    double p = bench::median(piped);
    std::printf("game output: %llu events, %.1f MB of log\n",
                static_cast<unsigned long long>(events), static_cast<double>(log_size) / 1e6);
    std::printf("  the game to /dev/null (floor): %.3f s (median of %d)\n", f, rounds);
    std::printf("  read, parsed, forwarded (ours): %.3f s (median of %d)\n", o, rounds);
    std::printf("  ratio: %.3f (goal: at most 1.10)\n", o / f);
    std::printf("  for reference, into pipes only emptied: %.3f s (%.3f of the floor)\n", p, p / f);
    for (int i = 0; i < rounds; ++i)
      std::printf("  round %d: floor %.3f s, ours %.3f s, pipes %.3f s\n", i + 1, floor[i], ours[i],
                  piped[i]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "game_output_bench: %s\n", e.what());
    return 1;
  }
}
