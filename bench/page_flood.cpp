// What a flood of game output costs the game and the page: the real launcher, signed in against
// the demo community, starts the demo game through its page («Играть»), and the game prints
// 50,000 and then 1,000,000 log events while the page shows the log screen or the home screen,
// in the launcher's WebKitGTK window under an Xvfb of its own and in a headless Chromium through
// browser mode; and, as the reference, the same launcher in browser mode with no page listening
// (the game started by a call of the bridge). Each case runs in a fresh launcher and game, some
// rounds of every case one after the other, each case right after a floor of its own:
//   - the game's time to print them: from the command file put into its game folder until the
//     game log holds "Printed N events", against the same game with both streams piped into
//     `cat` writing one file (the floor, timed the same way to its file, run just before); the
//     ratio, and how far its median stands above that of the case with no page;
//   - the longest gap between two animation frames of the page from the command until the page
//     shows the last record;
//   - clicks made during the flood, once a tenth, a half and nine tenths of it are in the game
//     log (each once the one before is done): a click on the other screen («Главная» from the log
//     screen, «Логи» from the home screen) and, once it shows, one back; the worst time from a
//     click to its screen shown;
//   - the time from the game log holding the last line (or the log screen coming back after the
//     last click, when that is later) to the page showing it as the last record of the log list;
//     on the home screen the log screen is opened once the flood is in the log, and the time is
//     from that click;
//   - the memory (PSS) of the web process, the window's WebKitWebProcess or Chromium's
//     renderer, before the flood and two seconds after the last record showed.
//   - the processor time of the game, the launcher and the page's processes over the same span.
// Then everything again with busy threads on half the processors the benchmark may use (the
// floors under the same load). Each figure is printed as the min, median and max of its rounds.
// With --against, another build's launcher runs every case as well, taking turns with ours at
// going first, so that a change can be weighed against the build before it in one run;
// --no-clicks leaves the clicks out, to see what the flood alone costs.
// The page is watched by bench/page_probe.js, the same script in both (the window takes it from
// PELLOMIRE_PAGE_PROBE in development builds, Chromium from bench/page_flood_chromium.cjs). Clicks
// are XTest's in the window and playwright's in Chromium; every time is on the realtime clock.
// A case that does not finish in a few minutes says where it timed out and the next one runs.
// Not a test: it asserts nothing.
//
//   build/bench/page_flood [none|webkit|chromium]... [--events N]... [--rounds N] [--quiet]
//                          [--no-clicks] [--against BUILD_DIR]
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <httplib.h>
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

// The file's text; what could be read of it when reading fails (a process of /proc that ends).
std::string read_text(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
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

// The process groups started and not yet stopped, for a benchmark that is itself stopped.
std::atomic<pid_t> g_groups[64];

void remember_group(pid_t pid) {
  for (auto& g : g_groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, pid)) return;
  }
}

void forget_group(pid_t pid) {
  for (auto& g : g_groups) {
    pid_t it = pid;
    if (g.compare_exchange_strong(it, 0)) return;
  }
}

// Ends every group started, then the benchmark: nothing it started outlives it.
extern "C" void stop_everything(int sig) {
  for (auto& g : g_groups)
    if (const pid_t pid = g.load(); pid > 0) ::kill(-pid, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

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
  remember_group(child.pid);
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
  forget_group(child.pid);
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

// What a process under test is, for its processor time: by its command line.
std::string process_label(int pid) {
  const std::string line = cmdline(pid);
  if (line.find("java") != std::string::npos) return "game";
  if (line.find("WebKitWebProcess") != std::string::npos) return "web process";
  if (line.find("WebKitNetworkProcess") != std::string::npos) return "network process";
  if (line.find("Xvfb") != std::string::npos) return "Xvfb";
  if (line.find("node ") != std::string::npos) return "chromium's helper";
  if (line.find("chrom") != std::string::npos) {
    for (const char* type : {"renderer", "gpu-process", "utility", "zygote"})
      if (line.find(std::string("--type=") + type) != std::string::npos)
        return std::string("chromium ") + type;
    return "chromium browser";
  }
  if (line.find("pellomire") != std::string::npos) return "launcher";
  return read_text("/proc/" + std::to_string(pid) + "/comm");
}

struct ThreadTime {
  std::string process;
  std::string thread;
  double ms = 0;
};

// The processor time so far of every thread of `roots` and of what runs under them, by thread.
std::map<int, ThreadTime> thread_times(const std::vector<int>& roots) {
  std::map<int, ThreadTime> out;
  for (int root : roots) {
    if (root <= 0) continue;
    std::vector<int> all = descendants(root);
    all.push_back(root);
    for (int pid : all) {
      const std::string label = process_label(pid);
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const int tid = std::atoi(task.path().filename().c_str());
        std::string comm = read_text(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const double ns = std::atof(read_text(task.path() / "schedstat").c_str());
        out[tid] = ThreadTime{label, comm, ns / 1e6};
      }
    }
  }
  return out;
}

// Tells a `perf record -D -1 --control fifo:FILE` that PAGE_FLOOD_PERF_CONTROL names to record
// (`enable`) or not (`disable`): a profile of the floods alone.
void tell_perf(const char* command) {
  const char* fifo = std::getenv("PAGE_FLOOD_PERF_CONTROL");
  if (fifo == nullptr || *fifo == '\0') return;
  const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = std::string(command) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// What each process (and its busiest threads) ran between two looks, in ms.
struct FloodTimes {
  std::map<std::string, double> processes;
  std::vector<ThreadTime> threads;  // the busiest first
};

FloodTimes flood_times(const std::map<int, ThreadTime>& before,
                       const std::map<int, ThreadTime>& after) {
  FloodTimes out;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const double ms = t.ms - (it != before.end() ? it->second.ms : 0);
    out.processes[t.process] += ms;
    out.threads.push_back(ThreadTime{t.process, t.thread, ms});
  }
  std::sort(out.threads.begin(), out.threads.end(),
            [](const ThreadTime& a, const ThreadTime& b) { return a.ms > b.ms; });
  return out;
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
  // The window's Xvfb, when there is one.
  int xvfb = -1;
  // The launcher under test.
  fs::path launcher = PELLOMIRE_EXE;
  // Whether the player clicks during the flood.
  bool clicks = true;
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
  // Whether a page is attached at all.
  virtual bool attached() const { return true; }
  // «Играть», as the player presses it once the page offers it.
  virtual void play(ProbeLog& probe, const Deadline& deadline) {
    deadline.wait("«Играть» to be enabled", [&] {
      auto play = probe.last("play");
      return play && *play == "enabled Играть" && centre(probe, "play");
    });
    click(*centre(probe, "play"));
  }
  // Clicks at page pixels `p`; the realtime ms of the click.
  virtual double click(Point p) = 0;
  // The web process's PSS in MB, and how many processes that is.
  virtual std::pair<double, int> memory() = 0;
  // The processes whose processor time counts: the launcher (with the game and the web process
  // under it), and whatever else shows the page.
  virtual std::vector<int> roots() const = 0;
};

// Starts the launcher in browser mode into `launcher`; the page's address with its secret.
std::string start_browser_mode(const Paths& paths, const fs::path& dir, const Deadline& deadline,
                               Child& launcher) {
  const fs::path out = dir / "launcher.out";
  launcher = start({paths.launcher.string(), "--browser-mode"}, launcher_env(paths), out);
  std::string url;
  deadline.wait("the launcher's browser mode", [&] {
    if (exited(launcher.pid)) throw std::runtime_error("browser mode failed:\n" + read_text(out));
    const std::string text = read_text(out);
    const auto at = text.find("browser mode: http://");
    if (at == std::string::npos) return false;
    const auto end = text.find('\n', at);
    if (end == std::string::npos) return false;
    url = text.substr(at + 14, end - at - 14);
    return true;
  });
  return url;
}

// The same launcher with no page listening: browser mode that no browser opens. The game is
// started by the call the page's «Играть» makes.
class NoPage final : public Webview {
 public:
  NoPage(const Paths& paths, const fs::path& dir, const Deadline& deadline)
      : url_(start_browser_mode(paths, dir, deadline, launcher_)) {}
  ~NoPage() override { stop(launcher_); }

  bool attached() const override { return false; }
  void play(ProbeLog&, const Deadline&) override {
    // http://127.0.0.1:PORT/index.html?secret=S
    const auto path = url_.find('/', 7);
    const auto secret = url_.find("secret=");
    httplib::Client client(url_.substr(0, path));
    client.set_read_timeout(std::chrono::seconds(120));
    const httplib::Headers headers{{"X-Pellomire-Secret", url_.substr(secret + 7)}};
    auto answer = client.Post("/__bridge/invoke", headers,
                              R"({"name":"play","args":{"defaults":null}})", "application/json");
    if (!answer || answer->status != 200 || answer->body.rfind("{\"ok\"", 0) != 0)
      throw std::runtime_error("play failed: " +
                               (answer ? answer->body : std::string("no answer")));
  }
  double click(Point) override { throw std::logic_error("no page to click"); }
  std::pair<double, int> memory() override { return {0, 0}; }
  std::vector<int> roots() const override { return {launcher_.pid}; }

 private:
  Child launcher_;
  std::string url_;
};

class WindowWebview final : public Webview {
 public:
  WindowWebview(const Paths& paths, const fs::path& dir, const Deadline& deadline)
      : probe_file_(dir / "probe.out"), xvfb_(paths.xvfb) {
    auto env = launcher_env(paths);
    env.push_back("PELLOMIRE_PAGE_PROBE=" + paths.probe_script.string());
    env.push_back("PELLOMIRE_PAGE_PROBE_OUT=" + probe_file_.string());
    launcher_ = start({paths.launcher.string()}, env, dir / "launcher.out");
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
  std::vector<int> roots() const override { return {launcher_.pid, xvfb_}; }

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
  int xvfb_;
  Child launcher_;
  Display* display_ = nullptr;
};

class ChromiumWebview final : public Webview {
 public:
  ChromiumWebview(const Paths& paths, const fs::path& dir, const Deadline& deadline)
      : probe_file_(dir / "probe.out"), probe_(probe_file_) {
    const std::string url = start_browser_mode(paths, dir, deadline, launcher_);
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
  std::vector<int> roots() const override { return {launcher_.pid, helper_.pid}; }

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
  std::string browser;  // none, webkit or chromium
  std::string screen;   // logs or home; none shows no screen
  std::uint64_t events = 0;
  // The launcher, and what to call it when there are two; empty: this build's.
  fs::path launcher;
  std::string build;

  std::string name() const {
    const std::string of = build.empty() ? "" : " [" + build + "]";
    if (browser == "none") return "no page attached" + of;
    return fmt::format("{}, {} screen{}", browser == "webkit" ? "WebKitGTK window" : "Chromium",
                       screen == "logs" ? "log" : "home", of);
  }
};

// What one round of a case measured; a figure it did not get is none.
struct Outcome {
  double floor = 0;
  std::optional<double> game;
  std::optional<double> gap;
  // Each click during the flood to its screen shown, in the order made; none: never shown.
  std::vector<std::optional<double>> clicks;
  // When each round trip began, counted from the command.
  std::vector<double> clicked_at;
  // On the home screen: the click on «Логи» after the flood to its screen.
  std::optional<double> opened;
  std::optional<double> last;
  std::optional<double> memory;
  // Processor time from the command until the last record showed.
  FloodTimes times;
  std::string failure;

  std::optional<double> ratio() const {
    if (!game || floor <= 0) return std::nullopt;
    return *game / floor;
  }
  // The worst click; none when one never showed its screen.
  std::optional<double> worst_click() const {
    double worst = 0;
    for (const auto& c : clicks) {
      if (!c) return std::nullopt;
      worst = std::max(worst, *c);
    }
    return worst;
  }
};

// Where the clicks of a flood are made: a tenth, a half and nine tenths of it in the game log.
constexpr double kClickMarks[] = {0.1, 0.5, 0.9};
// A flood event takes some 190 bytes of the log.
constexpr std::uint64_t kEventBytes = 190;

Outcome run_case(const Paths& shared, const Case& c, double floor) {
  Paths paths = shared;
  if (!c.launcher.empty()) paths.launcher = c.launcher;
  Outcome out;
  out.floor = floor;
  const fs::path dir = paths.tmp / fmt::format("{}-{}-{}{}", c.browser, c.screen, c.events,
                                               c.build.empty() ? "" : "-b");
  fs::remove_all(dir);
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
    else if (c.browser == "chromium")
      view = std::make_unique<ChromiumWebview>(paths, dir, deadline);
    else
      view = std::make_unique<NoPage>(paths, dir, deadline);
    const bool page = view->attached();
    view->play(probe, deadline);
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
    Point to_other, to_shown, to_logs;
    std::pair<double, int> before;
    if (page) {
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
      to_other = *centre(probe, "nav-" + other);
      to_shown = *centre(probe, "nav-" + shown);
      to_logs = *centre(probe, "nav-logs");
      before = view->memory();
    } else {
      std::this_thread::sleep_for(2s);
    }

    const std::uintmax_t base = size_of(log);
    const std::string printed = fmt::format("Printed {} events", c.events);
    const auto times_before = thread_times(view->roots());
    tell_perf("enable");
    give_command(game_dir, "flood", fmt::format("events {}", c.events));
    const double from = now_ms();
    struct Trip {
      std::uintmax_t mark = 0;
      std::optional<double> go, gone, back, returned;
    };
    std::vector<Trip> trips;
    if (page && paths.clicks)
      for (double mark : kClickMarks) {
        Trip t;
        t.mark =
            base + static_cast<std::uintmax_t>(mark * static_cast<double>(c.events * kEventBytes));
        trips.push_back(t);
      }
    std::optional<double> logged, open_click, opened, last_shown;
    std::map<int, ThreadTime> times_after;
    bool timed_out = false;
    try {
      deadline.wait("the flood to be shown", [&] {
        if (!logged && tail_holds(log, printed)) logged = now_ms();
        if (!page) {
          if (logged) times_after = thread_times(view->roots());
          return logged.has_value();
        }
        // One round trip at a time, each once its mark is in the log (or the flood is).
        auto trip =
            std::find_if(trips.begin(), trips.end(), [](const Trip& t) { return !t.returned; });
        if (trip != trips.end()) {
          if (!trip->go && (logged || size_of(log) >= trip->mark)) trip->go = view->click(to_other);
          if (trip->go && !trip->gone) trip->gone = probe.first("screen", other, *trip->go);
          if (trip->gone && !trip->back) trip->back = view->click(to_shown);
          if (trip->back && !trip->returned)
            trip->returned = probe.first("screen", shown, *trip->back);
          return false;
        }
        if (!logged) return false;
        if (shown == "home") {
          if (!open_click) open_click = view->click(to_logs);
          if (!opened) opened = probe.first("screen", "logs", *open_click);
          if (!opened) return false;
          if (!last_shown) last_shown = probe.first("last", printed, *opened);
        } else if (!last_shown) {
          last_shown = probe.first("last", printed, trips.empty() ? from : *trips.back().returned);
        }
        if (last_shown) times_after = thread_times(view->roots());
        return last_shown.has_value();
      });
    } catch (const TimedOut&) {
      // What was seen before the limit is still worth giving.
      timed_out = true;
      out.failure = "timed out during the flood";
    }
    tell_perf("disable");
    if (logged) out.game = *logged - from;
    if (!times_after.empty()) out.times = flood_times(times_before, times_after);
    for (const auto& t : trips) {
      if (!t.go) continue;
      out.clicked_at.push_back(*t.go - from);
      out.clicks.push_back(t.gone ? std::optional(*t.gone - *t.go) : std::nullopt);
      if (t.back)
        out.clicks.push_back(t.returned ? std::optional(*t.returned - *t.back) : std::nullopt);
    }
    if (page) {
      out.gap = probe.longest_gap(from, last_shown ? *last_shown : now_ms());
      if (open_click && opened) out.opened = *opened - *open_click;
      if (last_shown) {
        // From the moment the page could show it: the log held it and its list was back.
        const double since =
            shown == "home" ? *open_click
                            : std::max(*logged, trips.empty() ? *logged : *trips.back().returned);
        out.last = *last_shown - since;
      }
      if (!timed_out) std::this_thread::sleep_for(2s);
      out.memory = view->memory().first - before.first;
    }
    finish_game();
  } catch (const TimedOut& e) {
    out.failure = fmt::format("timed out waiting for {}", e.what());
    finish_game();
  } catch (const std::exception& e) {
    out.failure = fmt::format("failed: {}", e.what());
    finish_game();
  }
  view.reset();
  // A game the launcher left running when it was stopped.
  if (!game_dir.empty())
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "cwd", ec) == game_dir) ::kill(std::stoi(name), SIGKILL);
    }
  return out;
}

// ---- load and figures ---------------------------------------------------------------------

// Threads that keep half the processors this process may use busy, one pinned to each, while
// they live.
class BusyThreads {
 public:
  BusyThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (std::size_t i = 0; i < cpus.size() / 2; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed))
          ++spins;
        sink_ += spins;
      });
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[2 * i + 1], &one);
      ::pthread_setaffinity_np(threads_.back().native_handle(), sizeof one, &one);
      pinned_.push_back(cpus[2 * i + 1]);
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }
  const std::vector<int>& cpus() const { return pinned_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
  std::vector<int> pinned_;
};

// "min / median / max" of the figures there are, with the unit; "none" when there is none.
std::string spread(std::vector<double> v, const char* format, const char* unit) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  const double median =
      v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return fmt::format(fmt::runtime(fmt::format("{0} / {0} / {0}{{}}", format)), v.front(), median,
                     v.back(), unit);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
std::vector<double> figures(const std::vector<Outcome>& rounds, F figure) {
  std::vector<double> out;
  for (const auto& r : rounds)
    if (auto v = figure(r)) out.push_back(*v);
  return out;
}

// One round's line, as it ends.
void print_round(const Case& c, int round, const Outcome& o) {
  std::string line = fmt::format("  round {}, {}: floor {:.0f} ms", round, c.name(), o.floor);
  if (o.game) line += fmt::format(", game {:.0f} ms (ratio {:.2f})", *o.game, *o.ratio());
  if (o.gap) line += fmt::format(", longest gap {:.0f} ms", *o.gap);
  if (!o.clicks.empty()) {
    line += ", clicks";
    for (std::size_t i = 0; i < o.clicks.size(); ++i)
      line += (i % 2 == 0 ? fmt::format(" at {:.0f} ms:", o.clicked_at[i / 2]) : "") +
              fmt::format(" {}", o.clicks[i] ? fmt::format("{:.0f}", *o.clicks[i]) : "never");
  }
  if (o.opened) line += fmt::format(", «Логи» after it {:.0f} ms", *o.opened);
  if (o.last) line += fmt::format(", last record {:.0f} ms", *o.last);
  if (o.memory) line += fmt::format(", PSS {:+.1f} MB", *o.memory);
  if (!o.failure.empty()) line += " (" + o.failure + ")";
  std::printf("%s\n", line.c_str());
  if (!o.times.processes.empty()) {
    std::vector<std::pair<std::string, double>> by_time(o.times.processes.begin(),
                                                        o.times.processes.end());
    std::sort(by_time.begin(), by_time.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    line = "    processor time until then:";
    for (const auto& [process, ms] : by_time)
      if (ms >= 1) line += fmt::format(" {} {:.0f} ms,", process, ms);
    line.back() = ';';
    line += " busiest threads:";
    for (std::size_t i = 0; i < std::min<std::size_t>(8, o.times.threads.size()); ++i)
      line += fmt::format(" {}/{} {:.0f} ms{}", o.times.threads[i].process,
                          o.times.threads[i].thread, o.times.threads[i].ms, i < 7 ? "," : "");
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void print_summary(const std::string& title, const std::vector<Case>& cases,
                   const std::map<std::string, std::vector<Outcome>>& results) {
  std::printf("%s:\n", title.c_str());
  std::vector<double> floors;
  for (const auto& [name, rounds] : results)
    for (const auto& r : rounds)
      floors.push_back(r.floor);
  std::printf("  the floor (the game piped into cat), every round: %s\n",
              spread(floors, "{:.0f}", " ms").c_str());
  // The median ratio with no page attached, of each build.
  std::map<std::string, double> bare;
  for (const auto& c : cases)
    if (c.browser == "none") {
      auto ratios = figures(results.at(c.name()), [](const Outcome& o) { return o.ratio(); });
      if (!ratios.empty()) bare[c.build] = median_of(ratios);
    }
  for (const auto& c : cases) {
    const auto& rounds = results.at(c.name());
    std::printf("  %s (%zu rounds):\n", c.name().c_str(), rounds.size());
    auto ratios = figures(rounds, [](const Outcome& o) { return o.ratio(); });
    std::string against;
    if (c.browser != "none" && bare.contains(c.build) && !ratios.empty())
      against = fmt::format(", the median {:+.1f}% of no page's (goal within {}%)",
                            (median_of(ratios) / bare.at(c.build) - 1) * 100,
                            title.find("busy") != std::string::npos ? 10 : 5);
    std::printf(
        "    the game against the floor: %s%s (the game %s)\n",
        spread(ratios, "{:.2f}", "").c_str(), against.c_str(),
        spread(figures(rounds, [](const Outcome& o) { return o.game; }), "{:.0f}", " ms").c_str());
    int failed = 0;
    for (const auto& r : rounds)
      failed += r.failure.empty() ? 0 : 1;
    if (failed > 0) std::printf("    %d of the rounds did not finish\n", failed);
    if (c.browser == "none") continue;
    std::printf(
        "    longest gap between frames: %s (goal 100)\n",
        spread(figures(rounds, [](const Outcome& o) { return o.gap; }), "{:.0f}", " ms").c_str());
    std::printf(
        "    worst of the clicks during the flood to its screen: %s (goal 200)\n",
        spread(figures(rounds, [](const Outcome& o) { return o.worst_click(); }), "{:.0f}", " ms")
            .c_str());
    if (c.screen == "home")
      std::printf(
          "    «Логи» clicked after the flood to its screen: %s\n",
          spread(figures(rounds, [](const Outcome& o) { return o.opened; }), "{:.0f}", " ms")
              .c_str());
    std::printf(
        "    last record shown after %s: %s%s\n",
        c.screen == "home" ? "that click" : "the game log held it",
        spread(figures(rounds, [](const Outcome& o) { return o.last; }), "{:.0f}", " ms").c_str(),
        c.screen == "logs" ? " (goal 250)" : "");
    std::printf("    web process PSS after the flood against before: %s (goal within 50)\n",
                spread(figures(rounds, [](const Outcome& o) { return o.memory; }), "{:+.1f}", " MB")
                    .c_str());
  }
  std::fflush(stdout);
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::signal(sig, stop_everything);
  Paths paths;
  std::vector<std::string> browsers;
  std::vector<std::uint64_t> counts;
  int rounds = 3;
  bool loaded = true;
  // Another build's folder whose launcher runs every case too, in turn with ours.
  std::optional<fs::path> against;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--events" && i + 1 < argc)
      counts.push_back(std::stoull(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--quiet")
      loaded = false;
    else if (a == "--no-clicks")
      paths.clicks = false;
    else if (a == "--against" && i + 1 < argc)
      against = fs::absolute(argv[++i]);
    else if (a == "none" || a == "webkit" || a == "chromium")
      browsers.push_back(a);
    else {
      std::fprintf(stderr,
                   "usage: page_flood [none|webkit|chromium]... [--events N]... [--rounds N] "
                   "[--quiet] [--no-clicks] [--against BUILD_DIR]\n");
      return 2;
    }
  }
  if (browsers.empty()) browsers = {"none", "webkit", "chromium"};
  if (counts.empty()) counts = {50'000, 1'000'000};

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
    forget_group(login.pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("signing in failed:\n" + read_text(login_out));
    // The player watches the page while the game floods it: the window stays up.
    const fs::path config = paths.tmp / "data" / "PellomireLauncher" / "launcher.json";
    auto settings = nlohmann::json::parse(read_text(config));
    settings["hide_on_launch"] = false;
    std::ofstream(config, std::ios::binary | std::ios::trunc) << settings.dump();
    if (std::find(browsers.begin(), browsers.end(), "webkit") != browsers.end())
      paths.xvfb = (xvfb = start_xvfb(paths.tmp / "xvfb.out")).pid;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    const int processors = CPU_COUNT(&allowed);
    for (const bool busy : {false, true}) {
      if (busy && !loaded) break;
      std::optional<BusyThreads> load;
      std::string title = fmt::format("{} processors", processors);
      if (busy) {
        load.emplace();
        std::string pinned;
        for (int cpu : load->cpus())
          pinned += (pinned.empty() ? "" : ",") + std::to_string(cpu);
        title += fmt::format(", busy threads on processors {}", pinned);
      } else {
        title += ", no load of ours";
      }
      for (auto n : counts) {
        std::vector<Case> cases;
        const fs::path ours = fs::path(PELLOMIRE_EXE).parent_path();
        for (const auto& browser : browsers)
          for (const std::string screen : {"logs", "home"}) {
            if (browser == "none" && screen == "home") continue;
            const std::string shown = browser == "none" ? "none" : screen;
            if (!against) {
              cases.push_back(Case{browser, shown, n, {}, {}});
              continue;
            }
            cases.push_back(Case{browser, shown, n, PELLOMIRE_EXE, ours.string()});
            cases.push_back(Case{browser, shown, n, *against / "pellomire", against->string()});
          }
        const std::string heading = fmt::format("{} events, {}", n, title);
        std::printf("%s:\n", heading.c_str());
        std::fflush(stdout);
        std::map<std::string, std::vector<Outcome>> results;
        for (int round = 1; round <= rounds; ++round)
          for (std::size_t i = 0; i < cases.size(); ++i) {
            // The two builds of a case take turns at going first.
            const std::size_t at = against && round % 2 == 0 ? i ^ 1 : i;
            const Case& c = cases[at];
            const double floor = floor_ms(paths.tmp / "floor", n);
            Outcome o = run_case(paths, c, floor);
            print_round(c, round, o);
            results[c.name()].push_back(std::move(o));
          }
        print_summary(heading, cases, results);
      }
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
