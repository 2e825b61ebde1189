// How much the launcher slows a game that floods its log: the demo game prints 1,000,000 log
// events (about 190 MB of log4j XML) and exits; ours is the time from its start until the
// launcher has read every line of both pipes, written the game log, parsed the events and sent
// each record the page keeps (its last 2,000) to the page as its JSON event. The floor is the least
// any launcher that keeps the log has to do: the same game with both streams piped into `cat`
// writing one file (the pipe as large as ours). All include the start of the JVM and of the game.
// Rounds alternate; medians are printed with the ratio. Beside them, for reference, the same game
// with its output going to /dev/null, and writing into two pipes that a reader only empties: what
// the pipes alone cost, before anything is done with the lines. Last, the launcher's own processor
// time (user and system, the game's not counted) per million events, the median of its rounds.
// First, without the game, what cutting one line of the bound costs when it comes 8 KiB a read,
// against the same bytes in lines of 100 bytes. Not a test: it asserts nothing about time.
//
//   build/bench/game_output_bench [events] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/shell/page_events.hpp"
#include "bench/bench_support.hpp"
#include "bench/demo_game.hpp"
#include "core/base/runtime.hpp"
#include "core/launch/game_output.hpp"
#include "core/launch/game_process.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace pellomire;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

// The page's side of the events: the records it keeps arrive as their JSON texts, counted, and
// the last of the flood is looked for.
class CountingHandle : public app::AppHandle {
 public:
  explicit CountingHandle(std::string last) : last_(std::move(last)) {}
  void emit(std::string_view, std::string payload) override {
    events.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    if (payload.find(last_) != std::string::npos) got_last = true;
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::size_t kept_log_records() const override { return app::kPageLogRecords; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> open_folder(const fs::path&) override { return std::nullopt; }
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> got_last{false};

 private:
  const std::string last_;
};

// The game started with its output as `wire` sets it up, timed until `drain` has returned and
// the game has exited.
double spawn_round(const core::LaunchCommand& c,
                   const std::function<void(posix_spawn_file_actions_t&)>& wire,
                   const std::function<void()>& drain) {
  auto start = Clock::now();
  const pid_t pid = bench::spawn_game(c, wire);
  drain();
  int status = bench::wait_for(pid);
  double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the game failed");
  return t;
}

// The reference: the game on its own, its output thrown away by the system.
double null_round(const core::LaunchCommand& c) {
  return spawn_round(
      c,
      [](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      },
      [] {});
}

// The floor: both streams into one pipe of the size ours are given, which `cat` empties into
// `file`, as `game 2>&1 | cat > file` would; timed until both have ended.
double cat_round(const core::LaunchCommand& c, const fs::path& file) {
  bench::CatPipe pipe(file);
  return spawn_round(
      c, [&](posix_spawn_file_actions_t& actions) { pipe.wire(actions); }, [&] { pipe.wait(); });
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

// This process's processor time so far, user and system: the launcher's, for the game is a child
// and counts only for the children.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor time of this thread so far.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Cuts the bytes as a pipe read `read` bytes at a time would bring them: the processor time.
double cut_seconds(const std::string& bytes, std::size_t read) {
  core::OutputCutter cutter;
  const double start = thread_cpu_seconds();
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::span<char> room = cutter.room();
    const std::size_t n = std::min({read, rest.size(), room.size()});
    std::memcpy(room.data(), rest.data(), n);
    (void)cutter.cut(n);
    rest.remove_prefix(n);
  }
  (void)cutter.room();
  (void)cutter.cut(0);
  return thread_cpu_seconds() - start;
}

struct OurRound {
  double seconds = 0;
  double cpu = 0;
};

// Ours: the launcher's start of the game, until the last record has gone to the page.
OurRound our_round(const core::LaunchCommand& c, const fs::path& root, std::uint64_t events) {
  CountingHandle page(fmt::format("\"Demo event {} of {}\"", events, events));
  const double cpu = own_cpu_seconds();
  auto start = Clock::now();
  auto game = core::runtime::block_on(
      core::start_game(c, root, "main", 17, "", app::log_record_sink(page, "main")));
  if (!game.ok()) throw std::runtime_error(game.error().display());
  auto code = core::runtime::block_on(core::wait_for_game(*game->process));
  core::runtime::block_on(game->output_done->receive());
  OurRound round{seconds_since(start), own_cpu_seconds() - cpu};
  core::remove_argument_file(*game);
  if (!code.ok() || *code != 0) throw std::runtime_error("the game failed");
  // The page keeps the last records of the flood: those it must have.
  if (page.events < std::min<std::uint64_t>(events, app::kPageLogRecords) || !page.got_last)
    throw std::runtime_error(fmt::format("only {} events, the last of the flood {}",
                                         page.events.load(), page.got_last ? "among them" : "not"));
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t events = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  try {
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("pellomire-game-bench-{}", getpid());
    fs::create_directories(dir);
    const core::LaunchCommand c = bench::demo_game(dir, fmt::format("events {};exit 0", events));

    {
      const std::string long_line = std::string(core::kMaxGameLineBytes, 'x') + "\n";
      std::string short_lines;
      while (short_lines.size() < long_line.size())
        short_lines += std::string(99, 's') + "\n";
      std::vector<double> long_cut, short_cut;
      for (int i = 0; i < rounds; ++i) {
        long_cut.push_back(cut_seconds(long_line, 8 << 10));
        short_cut.push_back(cut_seconds(short_lines, 8 << 10));
      }
      const double l = bench::median(long_cut);
      const double sh = bench::median(short_cut);
      std::printf(
          "cutting a line of %zu bytes read 8 KiB at a time: %.4f s of processor time, the same "
          "bytes in lines of 100 bytes: %.4f s (%.2f times)\n",
          long_line.size() - 1, l, sh, l / sh);
    }

    std::vector<double> ours, cpu, floor, null, piped;
    // One of each first, not counted: the page cache holds the runtime and the jar afterwards.
    cat_round(c, dir / "floor.log");
    null_round(c);
    our_round(c, dir / "data", events);
    pipe_round(c);
    for (int i = 0; i < rounds; ++i) {
      floor.push_back(cat_round(c, dir / "floor.log"));
      const OurRound our = our_round(c, dir / "data", events);
      ours.push_back(our.seconds);
      cpu.push_back(our.cpu);
      null.push_back(null_round(c));
      piped.push_back(pipe_round(c));
    }
    const std::uintmax_t log_size = fs::file_size(dir / "data" / "logs" / "game-main.log");
    const std::uintmax_t floor_size = fs::file_size(dir / "floor.log");
    fs::remove_all(dir);
    const double o = bench::median(ours);
    const double f = bench::median(floor);
    const double n = bench::median(null);
    const double p = bench::median(piped);
    const double per_million = bench::median(cpu) * 1e6 / static_cast<double>(events);
    // Those this process may run on (taskset narrows them), as the launcher counts them.
    const unsigned cpus = core::runtime::processors();
    std::printf("game output: %llu events, %.1f MB of log (%.1f MB through cat), %u processors\n",
                static_cast<unsigned long long>(events), static_cast<double>(log_size) / 1e6,
                static_cast<double>(floor_size) / 1e6, cpus);
    std::printf("  the game piped into cat writing one file (floor): %.3f s (median of %d)\n", f,
                rounds);
    std::printf("  read, logged, parsed, forwarded (ours): %.3f s (median of %d)\n", o, rounds);
    std::printf("  ratio: %.3f (goal: at most %s)\n", o / f,
                cpus <= 2 ? "1.30 on 2 processors" : "1.15");
    std::printf("  the launcher's processor time: %.3f s per million events (goal: at most 1.0)\n",
                per_million);
    std::printf(
        "  for reference, the game to /dev/null: %.3f s (ours %.3f of it, the floor %.3f)\n", n,
        o / n, f / n);
    std::printf("  for reference, into pipes only emptied: %.3f s (%.3f of the floor)\n", p, p / f);
    for (int i = 0; i < rounds; ++i)
      std::printf(
          "  round %d: floor %.3f s, ours %.3f s (processor %.3f s), /dev/null %.3f s, pipes %.3f "
          "s\n",
          i + 1, floor[i], ours[i], cpu[i], null[i], piped[i]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "game_output_bench: %s\n", e.what());
    return 1;
  }
}
