// What a flood of game output costs the game and the page: the real launcher, signed in against
// the demo community, starts the demo game through its page («Играть»), and the game prints
// 50,000 and then 1,000,000 log events while the page shows the log screen or the home screen,
// in the launcher's WebKitGTK window under an Xvfb of its own and in a headless Chromium through
// browser mode. For each case:
//   - the game's time to print them: from the command file put into its game folder until the
//     game log holds "Printed N events", against the same game with both streams piped into
//     `cat` writing one file (the floor, timed the same way to its file); the ratio;
//   - the longest gap between two animation frames of the page from the command until the page
//     shows the last record;
//   - the time from a click on another screen made during the flood (once a tenth of the flood
//     is in the game log) to that screen shown; on the log screen the click goes to «Главная»
//     and, once it shows, a second one back to «Логи»; on the home screen it goes to «Логи»;
//   - the time from the game log holding the last line to the page showing it as the last
//     record of the log list;
//   - the memory (PSS) of the web process, the window's WebKitWebProcess or Chromium's
//     renderer, before the flood and two seconds after the last record showed.
// The page is watched by bench/page_probe.js, the same script in both (the window takes it from
// PELLOMIRE_PAGE_PROBE in development builds, Chromium from bench/page_flood_chromium.cjs). Clicks
// are XTest's in the window and playwright's in Chromium; every time is on the realtime clock.
// Each case runs in a fresh launcher and game and ends after a few minutes at most: one that
// does not finish says where it timed out and the next one runs. Not a test: it asserts nothing.
//
//   build/bench/page_flood [webkit|chromium]... [--events N]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/demo_game.hpp"

// Last: its macros (Bool, None, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace pellomire;
using namespace std::chrono_literals;

namespace {

// Milliseconds on the realtime clock, the clock the page's performance.timeOrigin is on.
double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct TimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A case's time limit: every wait inside it gives up at the same moment.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  void check(const std::string& what) const {
    if (std::chrono::steady_clock::now() > end_) throw TimedOut(what);
  }
  // Polls `done` every millisecond until it holds.
  void wait(const std::string& what, const std::function<bool()>& done) const {
    while (!done()) {
      check(what);
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Whether the last 64 KiB of `p` hold `needle`: the end of a log that grows to hundreds of MB.
bool tail_holds(const fs::path& p, const std::string& needle) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const off_t from = end > (64 << 10) ? end - (64 << 10) : 0;
  std::string buf(static_cast<std::size_t>(end - from), '\0');
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), from);
  ::close(fd);
  return n > 0 && buf.find(needle, 0) != std::string::npos;
}

// Puts `text` into the demo game's command folder whole, as its reader asks.
void give_command(const fs::path& game_dir, const std::string& name, const std::string& text) {
  const fs::path inbox = game_dir / "pellomire-demo" / "commands";
  fs::create_directories(inbox);
  const fs::path partial = inbox / ("." + name);
  std::ofstream(partial, std::ios::binary) << text << "\n";
  fs::rename(partial, inbox / name);
}

// ---- processes ----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int input = -1;  // the write end of its standard input, when asked for
};

// Starts `argv` with `env` added to ours, its output into `out`.
Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out, bool with_input = false) {
  // Ours without what `env` sets: the first of two is the one a program sees.
  std::vector<std::string> all_env = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto key = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& v) { return v.starts_with(key); }))
      all_env.emplace_back(entry);
  }
  std::vector<char*> envp = bench::exec_pointers(all_env);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = bench::exec_pointers(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input[2] = {-1, -1};
  if (with_input) {
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Its own process group, so that stopping it reaches what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  Child child;
  const int rc = posix_spawnp(&child.pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (with_input) {
    ::close(input[0]);
    child.input = input[1];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return child;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks the child's process group to end, then makes it after ten seconds.
void stop(Child& child) {
  if (child.input >= 0) ::close(child.input);
  child.input = -1;
  if (child.pid <= 0) return;
  ::kill(-child.pid, SIGTERM);
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!exited(child.pid)) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(-child.pid, SIGKILL);
      int status = 0;
      ::waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-child.pid, SIGKILL);  // what it left behind in its group
  child.pid = -1;
}

std::string cmdline(int pid) {
  std::string s = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Every process under `root`, as /proc shows them now.
std::vector<int> descendants(int root) {
  std::multimap<int, int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<int> all;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      all.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return all;
}

// PSS in MB of the processes under `root` whose command line holds `marker` and none of
// `unless`, and how many.
std::pair<double, int> pss_mb(int root, const std::string& marker,
                              const std::vector<std::string>& unless = {}) {
  long kb = 0;
  int count = 0;
  for (int p : descendants(root)) {
    const std::string line = cmdline(p);
    if (line.find(marker) == std::string::npos ||
        std::any_of(unless.begin(), unless.end(),
                    [&](const std::string& u) { return line.find(u) != std::string::npos; }))
      continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string field; std::getline(in, field);)
      if (field.rfind("Pss:", 0) == 0) kb += std::atol(field.c_str() + 4);
    ++count;
  }
  return {static_cast<double>(kb) / 1024.0, count};
}

// ---- the probe's lines --------------------------------------------------------------------

struct ProbeLine {
  std::string kind;
  double at = 0;
  std::string rest;
};

// The results file the probe's lines go to, read as it grows.
class ProbeLog {
 public:
  explicit ProbeLog(fs::path file) : file_(std::move(file)) {}

  void update() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    offset_ += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    for (std::string line; std::getline(lines, line);) {
      ProbeLine l;
      std::istringstream words(line);
      words >> l.kind >> l.at;
      std::getline(words >> std::ws, l.rest);
      lines_.push_back(std::move(l));
    }
  }

  // The first line of `kind` at or after `after` whose rest begins with `rest`.
  std::optional<double> first(const std::string& kind, const std::string& rest, double after) {
    update();
    for (const auto& l : lines_)
      if (l.kind == kind && l.at >= after && l.rest.rfind(rest, 0) == 0) return l.at;
    return std::nullopt;
  }

  // The rest of the last line of `kind` whose rest begins with `rest`.
  std::optional<std::string> last(const std::string& kind, const std::string& rest = "") {
    update();
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->kind == kind && it->rest.rfind(rest, 0) == 0) return it->rest;
    return std::nullopt;
  }

  // The longest gap between frames that ended in [from, to], in ms; 0 when none was of 20 ms.
  double longest_gap(double from, double to) {
    update();
    double longest = 0;
    for (const auto& l : lines_)
      if (l.kind == "gap" && l.at >= from && l.at <= to)
        longest = std::max(longest, std::stod(l.rest));
    return longest;
  }

 private:
  fs::path file_;
  std::size_t offset_ = 0;
  std::vector<ProbeLine> lines_;
};

struct Point {
  double x = 0, y = 0;
};

// The middle of an element the probe placed, in page pixels.
std::optional<Point> centre(ProbeLog& probe, const std::string& id) {
  auto rect = probe.last("rect", id + " ");
  if (!rect) return std::nullopt;
  std::istringstream words(*rect);
  std::string name;
  double x, y, w, h;
  words >> name >> x >> y >> w >> h;
  if (w <= 0 || h <= 0) return std::nullopt;
  return Point{x + w / 2, y + h / 2};
}

// ---- the two webviews ---------------------------------------------------------------------

struct Paths {
  fs::path tmp;
  fs::path settings;
  fs::path probe_script;
};

// The launcher's environment: the demo community and one data folder for every case.
std::vector<std::string> launcher_env(const Paths& paths) {
  return {"PELLOMIRE_SETTINGS=" + paths.settings.string(),
          "XDG_DATA_HOME=" + (paths.tmp / "data").string(),
          "XDG_CONFIG_HOME=" + (paths.tmp / "config").string(),
          "XDG_CACHE_HOME=" + (paths.tmp / "cache").string(),
          "XDG_RUNTIME_DIR=" + (paths.tmp / "runtime").string(),
          "HOME=" + (paths.tmp / "home").string(),
          "NO_COLOR=1"};
}

// One page under test: the launcher showing it, and how to click it and weigh it.
class Webview {
 public:
  virtual ~Webview() = default;
  // Clicks at page pixels `p`; the realtime ms of the click.
  virtual double click(Point p) = 0;
  // The web process's PSS in MB, and how many processes that is.
  virtual std::pair<double, int> memory() = 0;
};

class WindowWebview final : public Webview {
 public:
  WindowWebview(const Paths& paths, const fs::path& dir, Deadline& deadline)
      : probe_file_(dir / "probe.out") {
    auto env = launcher_env(paths);
    env.push_back("PELLOMIRE_PAGE_PROBE=" + paths.probe_script.string());
    env.push_back("PELLOMIRE_PAGE_PROBE_OUT=" + probe_file_.string());
    launcher_ = start({PELLOMIRE_EXE}, env, dir / "launcher.out");
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("no X display");
    // Windows come and go while we look at them; a vanished one is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    deadline.wait("the launcher's window to map", [&] { return window().has_value(); });
  }
  ~WindowWebview() override {
    stop(launcher_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  double click(Point p) override {
    auto w = window();
    if (!w) throw std::runtime_error("the launcher's window is gone");
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, *w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    const double at = now_ms();
    XTestFakeMotionEvent(display_, -1, x + static_cast<int>(p.x), y + static_cast<int>(p.y),
                         CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    return at;
  }

  std::pair<double, int> memory() override { return pss_mb(launcher_.pid, "WebKitWebProcess"); }

 private:
  // The launcher's mapped top-level window.
  std::optional<Window> window() {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    XSync(display_, False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_ret, &parent, &children, &n))
      return found;
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr) {
        if (items == 1 &&
            *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(launcher_.pid))
          found = children[i];
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

  fs::path probe_file_;
  Child launcher_;
  Display* display_ = nullptr;
};

class ChromiumWebview final : public Webview {
 public:
  ChromiumWebview(const Paths& paths, const fs::path& dir, Deadline& deadline)
      : probe_file_(dir / "probe.out"), probe_(probe_file_) {
    const fs::path out = dir / "launcher.out";
    launcher_ = start({PELLOMIRE_EXE, "--browser-mode"}, launcher_env(paths), out);
    std::string url;
    deadline.wait("the launcher's browser mode", [&] {
      const std::string text = read_text(out);
      const auto at = text.find("browser mode: http://");
      if (at == std::string::npos) return false;
      const auto end = text.find('\n', at);
      if (end == std::string::npos) return false;
      url = text.substr(at + 14, end - at - 14);
      return true;
    });
    const fs::path helper_out = dir / "chromium.out";
    helper_ = start({"node", PELLOMIRE_CHROMIUM_HELPER, url, paths.probe_script.string(),
                     probe_file_.string(), (dir / "profile").string()},
                    {"NODE_PATH=" PELLOMIRE_UI_NODE_MODULES}, helper_out, true);
    deadline.wait("Chromium to open the page", [&] {
      if (exited(helper_.pid))
        throw std::runtime_error("Chromium failed:\n" + read_text(helper_out));
      return read_text(helper_out).find("ready\n") != std::string::npos;
    });
  }
  ~ChromiumWebview() override {
    if (helper_.input >= 0) {
      const std::string quit = "quit\n";
      (void)!::write(helper_.input, quit.data(), quit.size());
      auto limit = std::chrono::steady_clock::now() + 10s;
      while (!exited(helper_.pid) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    }
    stop(helper_);
    stop(launcher_);
  }

  double click(Point p) override {
    const double asked = now_ms();
    const std::string line =
        fmt::format("click {} {}\n", static_cast<int>(p.x), static_cast<int>(p.y));
    if (::write(helper_.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("Chromium's helper is gone");
    // The helper notes the moment it sends the click; it comes at once, whatever the page does.
    for (int i = 0; i < 5000; ++i) {
      if (auto at = probe_.first("click", "", asked)) return *at;
      std::this_thread::sleep_for(1ms);
    }
    throw std::runtime_error("Chromium's helper did not click");
  }

  // The page's renderer under the helper's Chromium: not the one of the browser's own web UI.
  std::pair<double, int> memory() override {
    return pss_mb(helper_.pid, "--type=renderer", {"--top-chrome-webui", "--extension-process"});
  }

 private:
  fs::path probe_file_;
  ProbeLog probe_;
  Child launcher_;
  Child helper_;
};

// ---- the floor ----------------------------------------------------------------------------

// The demo game as game_output_bench starts it, both streams into one pipe of our pipes' size
// that `cat` empties into one file; the time from its command to "Printed N events" in that
// file, timed as our side is.
double floor_ms(const fs::path& dir, std::uint64_t events) {
  fs::remove_all(dir);
  const core::LaunchCommand c = bench::demo_game(dir, "");
  const fs::path file = dir / "floor.log";
  bench::CatPipe pipe(file);
  const pid_t game =
      bench::spawn_game(c, [&](posix_spawn_file_actions_t& actions) { pipe.wire(actions); });
  pipe.close_writer();
  double ms = 0;
  try {
    Deadline deadline(120s);
    deadline.wait("the floor's game to start", [&] { return tail_holds(file, "Demo game ready"); });
    give_command(c.working_dir, "flood", fmt::format("events {}", events));
    const double from = now_ms();
    const std::string printed = fmt::format("Printed {} events", events);
    deadline.wait("the floor's flood", [&] { return tail_holds(file, printed); });
    ms = now_ms() - from;
    give_command(c.working_dir, "exit", "exit 0");
  } catch (...) {
    ::kill(game, SIGKILL);
    bench::wait_for(game);
    throw;
  }
  bench::wait_for(game);
  pipe.wait();
  fs::remove_all(dir);
  return ms;
}

// ---- one case -----------------------------------------------------------------------------

struct Case {
  std::string browser;  // webkit or chromium
  std::string screen;   // logs or home
  std::uint64_t events = 0;
};

void run_case(const Paths& paths, const Case& c, double floor) {
  const fs::path dir = paths.tmp / fmt::format("{}-{}-{}", c.browser, c.screen, c.events);
  fs::create_directories(dir);
  const fs::path root = paths.tmp / "data" / "PellomireLauncher";
  // A log of the case before would be taken for this game's.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "logs", ec))
    if (entry.path().filename().string().rfind("game-", 0) == 0) fs::remove(entry.path(), ec);

  Deadline deadline(300s);
  std::unique_ptr<Webview> view;
  ProbeLog probe(dir / "probe.out");
  fs::path game_dir, log;
  // The game asked to end, and given the time to, so that the launcher sees it end.
  auto finish_game = [&] {
    if (game_dir.empty()) return;
    give_command(game_dir, "zz-exit", "exit 0");
    for (int i = 0; i < 3000 && !tail_holds(log, "Exiting with code 0"); ++i)
      std::this_thread::sleep_for(10ms);
  };
  try {
    if (c.browser == "webkit")
      view = std::make_unique<WindowWebview>(paths, dir, deadline);
    else
      view = std::make_unique<ChromiumWebview>(paths, dir, deadline);
    // Play, from the page.
    deadline.wait("«Играть» to be enabled", [&] {
      auto play = probe.last("play");
      return play && *play == "enabled Играть" && centre(probe, "play");
    });
    view->click(*centre(probe, "play"));
    deadline.wait("the game to be ready", [&] {
      for (const auto& entry : fs::directory_iterator(root / "logs", ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind("game-", 0) == 0 && tail_holds(entry.path(), "Demo game ready")) {
          log = entry.path();
          game_dir = root / "instances" / name.substr(5, name.size() - 9);
          return true;
        }
      }
      return false;
    });
    const std::string shown = c.screen;
    const std::string other = c.screen == "logs" ? "home" : "logs";
    if (shown == "logs") {
      deadline.wait("the log screen's button",
                    [&] { return centre(probe, "nav-logs").has_value(); });
      const double at = view->click(*centre(probe, "nav-logs"));
      deadline.wait("the log screen",
                    [&] { return probe.first("screen", "logs", at).has_value(); });
    }
    // The start-up's records settle, and the page with them.
    std::this_thread::sleep_for(2s);
    deadline.wait("the other screen's button",
                  [&] { return centre(probe, "nav-" + other).has_value(); });
    const Point to_other = *centre(probe, "nav-" + other);
    const Point to_logs = *centre(probe, "nav-logs");
    const auto before = view->memory();

    const std::uintmax_t base = size_of(log);
    const std::string printed = fmt::format("Printed {} events", c.events);
    give_command(game_dir, "flood", fmt::format("events {}", c.events));
    const double from = now_ms();
    // A flood event takes some 190 bytes of the log: a tenth of the flood is in it then.
    const std::uintmax_t tenth = base + c.events * 19;
    std::optional<double> logged, clicked, other_shown, back, back_shown, last_shown;
    bool timed_out = false;
    try {
      deadline.wait("the flood to be shown", [&] {
        if (!logged && tail_holds(log, printed)) logged = now_ms();
        if (!clicked && (logged || size_of(log) >= tenth)) clicked = view->click(to_other);
        if (clicked && !other_shown) other_shown = probe.first("screen", other, *clicked);
        if (shown == "logs" && other_shown && !back) back = view->click(to_logs);
        if (back && !back_shown) back_shown = probe.first("screen", "logs", *back);
        const std::optional<double> logs_at = shown == "logs" ? back_shown : other_shown;
        if (logs_at && !last_shown) last_shown = probe.first("last", printed, *logs_at);
        return logged && last_shown;
      });
    } catch (const TimedOut&) {
      // What was seen before the limit is still worth printing.
      timed_out = true;
    }
    const double gap = probe.longest_gap(from, last_shown ? *last_shown : now_ms());
    if (!timed_out) std::this_thread::sleep_for(2s);
    const auto after = view->memory();
    finish_game();

    // A span in ms, or what it waited for when the limit came first.
    auto span = [](std::optional<double> from, std::optional<double> to) {
      return from && to ? fmt::format("{:.0f} ms", *to - *from) : std::string("timed out");
    };
    std::printf("%s, %s screen, %llu events%s:\n",
                c.browser == "webkit" ? "WebKitGTK window" : "Chromium",
                shown == "logs" ? "log" : "home", static_cast<unsigned long long>(c.events),
                timed_out ? " (timed out)" : "");
    if (logged)
      std::printf(
          "  the game printed them in %.0f ms, the floor in %.0f ms: ratio %.2f (goal 1.2)\n",
          *logged - from, floor, (*logged - from) / floor);
    else
      std::printf("  the game did not print them in time (the floor: %.0f ms)\n", floor);
    std::printf("  longest gap between frames: %.0f ms%s (goal 100)\n", gap,
                last_shown ? "" : " until the limit");
    const std::string at = clicked ? fmt::format("{:.0f} ms", *clicked - from) : "never";
    if (shown == "logs")
      std::printf(
          "  click on «Главная» at %s to the home screen: %s; back on «Логи»: %s (goal 200)\n",
          at.c_str(), span(clicked, other_shown).c_str(), span(back, back_shown).c_str());
    else
      std::printf("  click on «Логи» at %s to the log screen: %s (goal 200)\n", at.c_str(),
                  span(clicked, other_shown).c_str());
    std::printf("  last record shown after the game log held it: %s (goal 250)\n",
                span(logged, last_shown).c_str());
    std::printf(
        "  web process PSS: %.1f MB before, %.1f MB after (%+.1f MB, goal within 50; %d and %d "
        "processes)\n",
        before.first, after.first, after.first - before.first, before.second, after.second);
  } catch (const TimedOut& e) {
    std::printf("%s, %s screen, %llu events: timed out waiting for %s\n", c.browser.c_str(),
                c.screen.c_str(), static_cast<unsigned long long>(c.events), e.what());
    finish_game();
  } catch (const std::exception& e) {
    std::printf("%s, %s screen, %llu events: failed: %s\n", c.browser.c_str(), c.screen.c_str(),
                static_cast<unsigned long long>(c.events), e.what());
    finish_game();
  }
  std::fflush(stdout);
  view.reset();
  // A game the launcher left running when it was stopped.
  if (!game_dir.empty())
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "cwd", ec) == game_dir) ::kill(std::stoi(name), SIGKILL);
    }
}

// An Xvfb of our own for the window: its display goes into DISPLAY.
Child start_xvfb(const fs::path& out) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
  Child xvfb = start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                      "-nolisten", "tcp"},
                     {}, out);
  ::close(fds[1]);
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n')
    number += ch;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start:\n" + read_text(out));
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return xvfb;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> browsers;
  std::vector<std::uint64_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--events" && i + 1 < argc)
      counts.push_back(std::stoull(argv[++i]));
    else if (a == "webkit" || a == "chromium")
      browsers.push_back(a);
    else {
      std::fprintf(stderr, "usage: page_flood [webkit|chromium]... [--events N]...\n");
      return 2;
    }
  }
  if (browsers.empty()) browsers = {"webkit", "chromium"};
  if (counts.empty()) counts = {50'000, 1'000'000};

  Paths paths;
  paths.tmp = fs::temp_directory_path() / fmt::format("pellomire-page-flood-{}", getpid());
  paths.settings = paths.tmp / "settings.json";
  paths.probe_script = PELLOMIRE_PAGE_PROBE_JS;
  Child community, xvfb;
  int rc = 0;
  try {
    fs::create_directories(paths.tmp / "runtime");
    fs::permissions(paths.tmp / "runtime", fs::perms::owner_all);
    fs::create_directories(paths.tmp / "home");
    Deadline deadline(120s);
    const fs::path community_out = paths.tmp / "community.out";
    community = start({PELLOMIRE_COMMUNITY_EXE, "--state", (paths.tmp / "community").string(),
                       "--settings-out", paths.settings.string(), "--game-server"},
                      {}, community_out);
    deadline.wait("the demo community", [&] {
      if (exited(community.pid))
        throw std::runtime_error("the demo community failed:\n" + read_text(community_out));
      return read_text(community_out).find("ready") != std::string::npos;
    });
    // Signed in as Steve through the CLI, into the data folder every case uses.
    const fs::path login_out = paths.tmp / "login.out";
    Child login =
        start({PELLOMIRE_CLI, "invoke", "login", R"({"username":"Steve","password":"demo"})"},
              launcher_env(paths), login_out);
    int status = 0;
    ::waitpid(login.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("signing in failed:\n" + read_text(login_out));
    // The player watches the page while the game floods it: the window stays up.
    const fs::path config = paths.tmp / "data" / "PellomireLauncher" / "launcher.json";
    auto settings = nlohmann::json::parse(read_text(config));
    settings["hide_on_launch"] = false;
    std::ofstream(config, std::ios::binary | std::ios::trunc) << settings.dump();

    std::map<std::uint64_t, double> floors;
    for (auto n : counts) {
      floors[n] = floor_ms(paths.tmp / "floor", n);
      std::printf("floor: the demo game piped into cat printed %llu events in %.0f ms\n",
                  static_cast<unsigned long long>(n), floors[n]);
      std::fflush(stdout);
    }
    for (const auto& browser : browsers) {
      if (browser == "webkit" && xvfb.pid < 0) xvfb = start_xvfb(paths.tmp / "xvfb.out");
      for (const std::string screen : {"logs", "home"})
        for (auto n : counts)
          run_case(paths, Case{browser, screen, n}, floors[n]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_flood: %s\n", e.what());
    rc = 1;
  }
  stop(xvfb);
  stop(community);
  std::error_code ec;
  fs::remove_all(paths.tmp, ec);
  return rc;
}
