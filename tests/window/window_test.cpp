// The launcher as a player meets it: the real program in a real X display (Xvfb), looked at
// through X itself and through screenshots.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Polls an observable condition; the deadline only bounds a broken run.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "pellomire-window-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path data_root() const { return path_ / "data" / "PellomireLauncher"; }
  fs::path log_file() const { return data_root() / "logs" / "launcher.log"; }

 private:
  fs::path path_;
};

// One run of build/pellomire (or another of our programs) with its own data folder.
class Launcher {
 public:
  Launcher(const TempHome& home, const std::string& name, std::vector<std::string> args = {},
           std::vector<std::string> extra_env = {}, const char* exe = PELLOMIRE_EXE) {
    out_ = home.path() / (name + ".out");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      for (const char* drop : {"XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                               "XDG_RUNTIME_DIR=", "HOME=", "PELLOMIRE_SETTINGS=", "NO_COLOR="})
        if (kv.rfind(drop, 0) == 0) kv.clear();
      if (!kv.empty()) env_text.push_back(kv);
    }
    env_text.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
    env_text.push_back("XDG_CACHE_HOME=" + (home.path() / "cache").string());
    env_text.push_back("HOME=" + home.path().string());
    // The single-instance name lives in the runtime folder: each home has its own.
    fs::create_directory(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    env_text.push_back("XDG_RUNTIME_DIR=" + (home.path() / "runtime").string());
    env_text.push_back("NO_COLOR=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_text)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text)
      argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclose(&fa, 0);
    int rc = posix_spawn(&pid_, exe, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Launcher() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_text(out_); }
  // The exit code once it has ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  std::optional<int> exit_code_;
};

class Display {
 public:
  Display() : d_(XOpenDisplay(nullptr)) {
    // Windows come and go while the tests look at them; a vanished one is no failure.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~Display() {
    if (d_) XCloseDisplay(d_);
  }
  ::Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  std::optional<unsigned long> cardinal(Window w, const char* name) {
    auto v = cardinals(w, name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
  std::vector<unsigned long> cardinals(Window w, const char* name, Atom type = XA_CARDINAL) {
    Atom prop = XInternAtom(d_, name, False);
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, prop, 0, 1 << 20, False, AnyPropertyType, &actual, &format, &n,
                           &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        out.assign(longs, longs + n);
      }
      XFree(data);
    }
    (void)type;
    return out;
  }

  // The launcher's mapped top-level window titled "Pellomire".
  std::optional<Window> launcher_window(pid_t pid) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    XSync(d_, False);
    if (!XQueryTree(d_, root(), &root_ret, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      if (cardinal(children[i], "_NET_WM_PID") != static_cast<unsigned long>(pid)) continue;
      char* title = nullptr;
      if (XFetchName(d_, children[i], &title) && title != nullptr) {
        if (std::string(title) == "Pellomire") found = children[i];
        XFree(title);
      }
    }
    if (children) XFree(children);
    return found;
  }

  struct Rect {
    int x, y, width, height;
  };
  Rect geometry(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  // The pixels of a rectangle of the screen, row by row.
  std::vector<unsigned long> pixels(int x, int y, int width, int height) {
    std::vector<unsigned long> out;
    XImage* img = XGetImage(d_, root(), x, y, width, height, AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col)
        out.push_back(XGetPixel(img, col, row) & 0xffffff);
    XDestroyImage(img);
    return out;
  }

  // The mapped top-level windows other than `except` that cover part of `area`: the toolkit's
  // own popups (a tooltip) among them.
  std::vector<Rect> others_over(Window except, Rect area) {
    std::vector<Rect> out;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, root(), &root_ret, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (children[i] == except || !XGetWindowAttributes(d_, children[i], &a) ||
          a.map_state != IsViewable)
        continue;
      Rect r{a.x, a.y, a.width, a.height};
      if (r.x < area.x + area.width && area.x < r.x + r.width && r.y < area.y + area.height &&
          area.y < r.y + r.height)
        out.push_back(r);
    }
    if (children) XFree(children);
    return out;
  }

  // The top-level window (a child of the root) that holds the keyboard focus.
  Window focused_toplevel() {
    Window w;
    int revert;
    XGetInputFocus(d_, &w, &revert);
    while (w != None && w != PointerRoot && w != root()) {
      Window root_ret, parent;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d_, w, &root_ret, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == root()) return w;
      w = parent;
    }
    return None;
  }

  void close_window(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  ::Display* d_;
};

constexpr unsigned long kPanel = 0x14171c;  // the title bar

std::string fmt_hex(unsigned long rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06lx", rgb & 0xffffff);
  return buf;
}

// Waits until the launcher's window is up and shows the page's main frame: the title bar and,
// under it, the navigation column (both in the panel colour).
std::optional<Window> wait_for_page(Display& x, Launcher& l) {
  std::optional<Window> w;
  bool painted = eventually([&] {
    w = x.launcher_window(l.pid());
    if (!w) return false;
    auto g = x.geometry(*w);
    return x.pixel(g.x + g.width / 2, g.y + 24) == kPanel && x.pixel(g.x + 3, g.y + 60) == kPanel;
  });
  if (!painted) return std::nullopt;
  return w;
}

fs::path screenshot(const std::string& name) {
  fs::path dir = PELLOMIRE_E2E_DIR;
  fs::create_directories(dir);
  fs::path file = dir / (name + ".png");
  std::string cmd = "import -window root '" + file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return file;
}

std::size_t colours_in(const fs::path& png) {
  std::string cmd = "identify -format %k '" + png.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return n ? std::stoul(std::string(buf, n)) : 0;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.get() == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
    // Signed in, so the page shows its main frame rather than the sign-in screen; with no
    // account service to reach, the launcher keeps the stored session.
    fs::create_directories(home.data_root());
    std::ofstream(home.data_root() / "launcher.json")
        << R"({"account":{"username":"Steve","uuid":"5627dd98e6be3c21b8a8e92344183641",)"
        << R"("access_token":"token","client_token":"client"}})";
  }
  Display x;
  TempHome home;
};

TEST_F(WindowTest, OpensCentredFramelessWithThePageAndLogsItsStart) {
  Launcher l(home, "first");
  auto w = wait_for_page(x, l);
  ASSERT_TRUE(w) << l.output();

  auto g = x.geometry(*w);
  int sw = DisplayWidth(x.get(), DefaultScreen(x.get()));
  int sh = DisplayHeight(x.get(), DefaultScreen(x.get()));
  EXPECT_EQ(g.width, 1000);
  EXPECT_EQ(g.height, 640);
  EXPECT_EQ(g.x, (sw - 1000) / 2);
  EXPECT_EQ(g.y, (sh - 640) / 2);

  // No system frame: the Motif hints ask for no decorations (flags bit 1, decorations 0).
  auto motif = x.cardinals(*w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2);
  EXPECT_EQ(motif[2], 0u);
  // Resizable down to the minimum, with no largest size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.get(), *w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 900);
  EXPECT_EQ(hints.min_height, 560);
  EXPECT_FALSE(hints.flags & PMaxSize);
  // The icon set: each image is width, height, then its pixels.
  auto icon = x.cardinals(*w, "_NET_WM_ICON");
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  for (std::size_t i = 0; i + 1 < icon.size(); i += 2 + icon[i] * icon[i + 1])
    sizes.emplace_back(icon[i], icon[i + 1]);
  for (unsigned long s : {16ul, 32ul, 48ul, 256ul})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(s, s)), sizes.end()) << s;

  // The logo's accent colour is drawn in the title bar, so the page really rendered.
  bool accent = false;
  for (int dx = 10; dx < 40 && !accent; ++dx)
    for (int dy = 12; dy < 36 && !accent; ++dy) {
      unsigned long p = x.pixel(g.x + dx, g.y + dy);
      accent = ((p >> 16) & 0xff) > 0xb0 && ((p >> 8) & 0xff) > 0x60 && (p & 0xff) < 0x70;
    }
  EXPECT_TRUE(accent);
  auto shot = screenshot("window-start");
  EXPECT_GT(colours_in(shot), 20u);

  auto lines = lines_of(read_text(home.log_file()));
  ASSERT_GE(lines.size(), 3u) << read_text(home.log_file());
  auto after_target = [](const std::string& line) {
    return line.substr(line.find(" pellomire_lib") + 1);
  };
  EXPECT_EQ(after_target(lines[0]), "pellomire_lib: launcher log: " + home.log_file().string());
  EXPECT_EQ(after_target(lines[1]), "pellomire_lib: Pellomire 0.12.0");
  EXPECT_EQ(after_target(lines[2]),
            "pellomire_lib::state: data folder: " + home.data_root().string());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO pellomire_lib: .*)")))
      << lines[0];
  EXPECT_EQ(read_text(home.log_file()).find('\x1b'), std::string::npos);
}

TEST_F(WindowTest, ShowsThePageBackgroundFromTheMomentItIsMapped) {
  Launcher l(home, "background");
  // Looked at as often as X answers, from the moment the window is mapped until the page has
  // drawn its title bar: the toolkit's light grey or the web view's white would show in between.
  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = x.launcher_window(l.pid())).has_value(); }, 60s))
      << l.output();
  auto g = x.geometry(*w);
  const std::vector<std::pair<int, int>> spots{{g.x + 5, g.y + g.height - 5},
                                               {g.x + g.width - 5, g.y + g.height / 2},
                                               {g.x + g.width / 2, g.y + g.height - 30}};
  auto light = [](unsigned long p) {
    unsigned long r = (p >> 16) & 0xff, gr = (p >> 8) & 0xff, b = p & 0xff;
    return (r * 299 + gr * 587 + b * 114) / 1000 > 0x60;
  };
  std::vector<unsigned long> seen;
  std::size_t looks = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  bool drawn = false;
  while (!drawn && std::chrono::steady_clock::now() < end) {
    for (auto [px, py] : spots) {
      unsigned long p = x.pixel(px, py);
      ++looks;
      if (light(p) && seen.size() < 8) seen.push_back(p);
    }
    drawn = x.pixel(g.x + g.width / 2, g.y + 24) == kPanel;
  }
  ASSERT_TRUE(drawn) << l.output();
  std::string colours;
  for (unsigned long p : seen)
    colours += fmt_hex(p) + " ";
  EXPECT_TRUE(seen.empty()) << "light colours before the page's first frame: " << colours << "in "
                            << looks << " looks";
}

TEST_F(WindowTest, SecondStartHandsOverBringsTheWindowForwardAndLogsItInTheRunningLog) {
  Launcher first(home, "first");
  auto w = wait_for_page(x, first);
  ASSERT_TRUE(w) << first.output();

  // Another window takes the focus away from the launcher.
  Window other = XCreateSimpleWindow(x.get(), x.root(), 0, 0, 100, 100, 0, 0, 0);
  XMapRaised(x.get(), other);
  XSync(x.get(), False);
  ASSERT_TRUE(eventually([&] {
    XSetInputFocus(x.get(), other, RevertToParent, CurrentTime);
    XSync(x.get(), False);
    return x.focused_toplevel() == other;
  }));

  // The run has made the log longer than a start would keep.
  { std::ofstream(home.log_file(), std::ios::app) << std::string(2097152, 'x') << "\n"; }
  std::string log_before = read_text(home.log_file());
  Launcher second(home, "second", {"--some-argument", "value"});
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();

  EXPECT_TRUE(eventually([&] { return x.focused_toplevel() == *w; }));
  // The second start's own lines follow in the running launcher's log, which it did not empty.
  std::string log_after = read_text(home.log_file());
  ASSERT_GT(log_after.size(), log_before.size());
  EXPECT_TRUE(log_after.starts_with(log_before));
  auto added = lines_of(log_after.substr(log_before.size()));
  // The running launcher may meanwhile be trying the pack list again (no server is there).
  std::erase_if(added, [](const std::string& line) {
    return line.find(" pellomire_core::http: ") != std::string::npos;
  });
  ASSERT_EQ(added.size(), 2u) << log_after.substr(log_before.size());
  EXPECT_TRUE(added[0].ends_with(" INFO pellomire_lib: launcher log: " + home.log_file().string()))
      << added[0];
  EXPECT_TRUE(added[1].ends_with(
      " INFO pellomire_lib: the launcher is already running; it was asked to come forward"))
      << added[1];
  // Still one launcher, still running.
  EXPECT_FALSE(first.wait(0ms));
  XDestroyWindow(x.get(), other);
}

// A data folder that anyone may write into is refused at start; the console says why, rather
// than that there is no data folder.
TEST_F(WindowTest, ARefusedDataFolderIsLoggedWithItsReason) {
  fs::permissions(home.data_root(), fs::perms::all);
  Launcher l(home, "refused");
  EXPECT_EQ(l.wait(), 1) << l.output();
  std::string out = l.output();
  EXPECT_NE(out.find(" WARN pellomire_lib: data folder " + home.data_root().string() +
                     " is refused, logging to the console only: any user of this computer may "
                     "write into it\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("data folder not found"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to start the application"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home.data_root() / "logs"));
}

TEST_F(WindowTest, GeometryIsRememberedAcrossRuns) {
  {
    Launcher l(home, "first");
    auto w = wait_for_page(x, l);
    ASSERT_TRUE(w) << l.output();
    auto g = x.geometry(*w);
    x.close_window(*w);
    EXPECT_EQ(l.wait(), 0) << l.output();
    auto saved = nlohmann::json::parse(read_text(home.data_root() / ".window-state.json"));
    EXPECT_EQ(saved["width"], 1000);
    EXPECT_EQ(saved["height"], 640);
    EXPECT_EQ(saved["x"], g.x);
    EXPECT_EQ(saved["y"], g.y);
    EXPECT_EQ(saved["maximized"], false);
  }
  struct Case {
    const char* state;
    int x, y, width, height;
  };
  const Case cases[] = {
      {R"({"width":950,"height":600,"x":33,"y":44,"maximized":false})", 33, 44, 950, 600},
      {R"({"width":400,"height":300,"x":20,"y":30,"maximized":false})", 20, 30, 900, 560},
  };
  for (const auto& c : cases) {
    std::ofstream(home.data_root() / ".window-state.json") << c.state;
    Launcher l(home, "again");
    auto w = wait_for_page(x, l);
    ASSERT_TRUE(w) << l.output();
    auto g = x.geometry(*w);
    EXPECT_EQ(g.x, c.x) << c.state;
    EXPECT_EQ(g.y, c.y) << c.state;
    EXPECT_EQ(g.width, c.width) << c.state;
    EXPECT_EQ(g.height, c.height) << c.state;
    x.close_window(*w);
    EXPECT_EQ(l.wait(), 0);
  }
}

constexpr unsigned long kAccent = 0xd98b3a;  // the Play button and the chosen pack's border

// The demo community on loopback with its game server (every route of the demo packs leads to
// it), and the player Steve signed in through the CLI into the home's data folder.
class DemoCommunity {
 public:
  explicit DemoCommunity(TempHome& home)
      : home_(home),
        settings_(home.path() / "settings.json"),
        process_(home, "community",
                 {"--state", (home.path() / "community").string(), "--settings-out",
                  settings_.string(), "--game-server"},
                 {}, PELLOMIRE_COMMUNITY_EXE) {}

  // False (with the output in `why`) when it did not come up or the sign-in failed.
  bool sign_in(std::string& why) {
    if (!eventually([&] { return process_.output().find("ready") != std::string::npos; })) {
      why = process_.output();
      return false;
    }
    control_ = nlohmann::json::parse(read_text(settings_))["control_base"];
    fs::remove(home_.data_root() / "launcher.json");
    Launcher login(home_, "login", {"invoke", "login", R"({"username":"Steve","password":"demo"})"},
                   env(), PELLOMIRE_CLI_EXE);
    if (login.wait() != 0) {
      why = login.output();
      return false;
    }
    return true;
  }
  std::vector<std::string> env() const { return {"PELLOMIRE_SETTINGS=" + settings_.string()}; }

  // The control endpoint's answer to METHOD PATH (with BODY as JSON), parsed; null for none.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    std::vector<std::string> args = {"-s", "-X", method, control_ + path};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    Launcher curl(home_, "control", args, {}, "/usr/bin/curl");
    curl.wait();
    return nlohmann::json::parse(curl.output(), nullptr, false);
  }

 private:
  TempHome& home_;
  fs::path settings_;
  Launcher process_;
  std::string control_;
};

// The home screen of a signed-in player on the demo community, in the real window: the same
// page the browser tests drive, drawn by WebKit with the embedded fonts.
TEST_F(WindowTest, ShowsTheHomeScreenOfASignedInPlayer) {
  DemoCommunity demo(home);
  std::string why;
  ASSERT_TRUE(demo.sign_in(why)) << why;

  Launcher l(home, "home", {}, demo.env());
  auto w = wait_for_page(x, l);
  ASSERT_TRUE(w) << l.output();
  auto g = x.geometry(*w);
  // The pack list has arrived when the footer's pack button carries the accent border.
  ASSERT_TRUE(eventually([&] { return x.pixel(g.x + 246, g.y + 613) == kAccent; })) << l.output();
  EXPECT_EQ(x.pixel(g.x + 30, g.y + 590), kAccent);  // the Play button
  // The server panel's dot turns green once the game server has answered the ping.
  auto green = [](unsigned long p) {
    unsigned long r = (p >> 16) & 0xff, gr = (p >> 8) & 0xff, b = p & 0xff;
    return gr > r + 40 && gr > b + 40;
  };
  EXPECT_TRUE(eventually([&] { return green(x.pixel(g.x + 193, g.y + 132)); })) << l.output();
  auto shot = screenshot("window-home-signed-in");
  EXPECT_GT(colours_in(shot), 64u);

  // The CLI's sign-in reported the computer without monitors; the window's session check
  // reports it again with the screen the window is on.
  nlohmann::json devices;
  ASSERT_TRUE(eventually([&] {
    devices = demo.control("GET", "/control/devices");
    return devices.is_array() && devices.size() >= 2;
  })) << devices.dump();
  EXPECT_EQ(devices[0]["report"]["specs"]["displays"].dump(), "[]");
  const auto& displays = devices.back()["report"]["specs"]["displays"];
  ASSERT_EQ(displays.size(), 1u) << displays.dump();
  EXPECT_EQ(displays[0]["width"], DisplayWidth(x.get(), DefaultScreen(x.get())));
  EXPECT_EQ(displays[0]["height"], DisplayHeight(x.get(), DefaultScreen(x.get())));
  EXPECT_EQ(displays[0]["scale"], 1.0);
}

// Xvfb runs no window manager, so the test takes the manager's part in iconifying (the ICCCM
// protocol): a client asks with the WM_CHANGE_STATE message to the root, the manager unmaps
// the window and marks it Iconic in WM_STATE; a client that maps its window again is Normal.
class IconifyingManager {
 public:
  explicit IconifyingManager(Display& x) : x_(x) {
    XSelectInput(x_.get(), x_.root(), SubstructureNotifyMask);
    XSync(x_.get(), False);
  }
  // Handles what has arrived; gives the number of iconify requests seen so far.
  int pump() {
    ::Display* d = x_.get();
    Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == change_state &&
          e.xclient.data.l[0] == IconicState) {
        ++requests_;
        XUnmapWindow(d, e.xclient.window);
        set_state(e.xclient.window, IconicState);
      } else if (e.type == MapNotify) {
        set_state(e.xmap.window, NormalState);
      }
    }
    XSync(d, False);
    return requests_;
  }
  // WM_STATE's state of the window, or -1 without one.
  long state(Window w) {
    auto v = x_.cardinals(w, "WM_STATE");
    return v.empty() ? -1 : static_cast<long>(v.front());
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(x_.get(), w, &a) && a.map_state == IsViewable;
  }

 private:
  void set_state(Window w, long state) {
    Atom wm_state = XInternAtom(x_.get(), "WM_STATE", False);
    long data[2] = {state, 0};
    XChangeProperty(x_.get(), w, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data), 2);
  }
  Display& x_;
  int requests_ = 0;
};

void click(Display& x, int px, int py) {
  XTestFakeMotionEvent(x.get(), -1, px, py, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  XFlush(x.get());
}

void move_pointer(Display& x, int px, int py) {
  XTestFakeMotionEvent(x.get(), -1, px, py, CurrentTime);
  XFlush(x.get());
}

void press_key(Display& x, KeySym key) {
  KeyCode code = XKeysymToKeycode(x.get(), key);
  XTestFakeKeyEvent(x.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(x.get(), code, False, CurrentTime);
  XFlush(x.get());
}

// Play with "hide on launch": the window goes away while the game runs and comes back, in
// front, with the server's close notice when the game has been closed.
TEST_F(WindowTest, HidesWhileTheGameRunsAndComesBackWithTheCloseNotice) {
  DemoCommunity demo(home);
  std::string why;
  ASSERT_TRUE(demo.sign_in(why)) << why;
  auto config = nlohmann::json::parse(read_text(home.data_root() / "launcher.json"));
  config["hide_on_launch"] = true;
  std::ofstream(home.data_root() / "launcher.json") << config.dump();
  // Heartbeats every 5 s, so that the close order scripted below arrives soon.
  demo.control("POST", "/control/heartbeats/answers",
               R"({"kind":"orders","interval":5,"times":-1})");

  Launcher l(home, "play", {}, demo.env());
  auto w = wait_for_page(x, l);
  ASSERT_TRUE(w) << l.output();
  auto g = x.geometry(*w);
  ASSERT_TRUE(eventually([&] { return x.pixel(g.x + 246, g.y + 613) == kAccent; })) << l.output();
  IconifyingManager wm(x);
  click(x, g.x + 60, g.y + 590);

  fs::path launch_record =
      home.data_root() / "instances" / "main" / "pellomire-demo" / "launch.json";
  ASSERT_TRUE(eventually([&] { return wm.pump() == 1 && fs::exists(launch_record); }, 90s))
      << read_text(home.log_file());
  EXPECT_FALSE(wm.viewable(*w));
  EXPECT_EQ(wm.state(*w), IconicState);

  demo.control("DELETE", "/control/heartbeats/answers");
  demo.control("POST", "/control/heartbeats/answers",
               R"({"kind":"close","message":"Рестарт сервера"})");
  // Viewable as soon as the server maps it; the manager marks it normal once it has read the
  // map's notice, which may be a pump later.
  ASSERT_TRUE(eventually([&] {
    wm.pump();
    return wm.viewable(*w) && wm.state(*w) == NormalState;
  })) << read_text(home.log_file());
  EXPECT_TRUE(eventually([&] { return x.focused_toplevel() == *w; }));
  std::string log = read_text(home.log_file());
  EXPECT_NE(log.find("main: an administrator closed the game"), std::string::npos) << log;
  EXPECT_EQ(wm.pump(), 1);  // no second iconify

  // The notice is drawn: its button (away from its text) in the accent colour over the dimmed
  // page, whose Play button has lost it.
  EXPECT_TRUE(eventually([&] {
    unsigned long p = x.pixel(g.x + 618, g.y + 394);
    auto near = [&](int shift) {
      return std::abs(static_cast<int>((p >> shift) & 0xff) -
                      static_cast<int>((kAccent >> shift) & 0xff)) <= 8;
    };
    return near(16) && near(8) && near(0) && x.pixel(g.x + 30, g.y + 590) != kAccent;
  })) << std::hex
      << x.pixel(g.x + 618, g.y + 394);
  auto shot = screenshot("window-close-notice");
  EXPECT_GT(colours_in(shot), 64u);
}

// The footer after the part picker has gone (the pack «Горизонт» has one part): the band along
// the window's bottom edge is the footer's own colour. What may cover part of it is the
// toolkit's tooltip of the pack button under the resting pointer, a window of its own that goes
// with the pointer; nothing of the picker is left drawn.
TEST_F(WindowTest, LeavesNothingDrawnAtTheFootersEdgeWhenThePartPickerGoes) {
  DemoCommunity demo(home);
  std::string why;
  ASSERT_TRUE(demo.sign_in(why)) << why;
  Launcher l(home, "footer", {}, demo.env());
  auto w = wait_for_page(x, l);
  ASSERT_TRUE(w) << l.output();
  auto g = x.geometry(*w);
  // «Основная» chosen, with its part picker («Полная» chosen, right of the four packs).
  const int main_x = 287, horizon_x = 420, buttons_y = 614, part_x = 634;
  auto chosen = [&](int bx) { return x.pixel(g.x + bx, g.y + 613) == kAccent; };
  ASSERT_TRUE(eventually([&] { return chosen(246) && chosen(part_x); })) << l.output();

  const Display::Rect band{g.x, g.y + g.height - 8, g.width, 8};
  auto stray = [&](const std::vector<Display::Rect>& covered) {
    auto band_pixels = x.pixels(band.x, band.y, band.width, band.height);
    std::size_t n = 0;
    for (int row = 0; row < band.height; ++row)
      for (int col = 0; col < band.width; ++col) {
        if (band_pixels[static_cast<std::size_t>(row) * band.width + col] == kPanel) continue;
        int px = band.x + col, py = band.y + row;
        bool under_other = std::any_of(covered.begin(), covered.end(), [&](const auto& r) {
          return px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height;
        });
        if (!under_other) ++n;
      }
    return n;
  };

  for (int round = 0; round < 2; ++round) {
    click(x, g.x + horizon_x, g.y + buttons_y);
    ASSERT_TRUE(eventually([&] { return chosen(378) && !chosen(part_x); })) << round;
    if (round == 0) {
      // The pointer rests on the button: its tooltip comes, under the pointer and so over the
      // band's middle.
      const Display::Rect screen{0, 0, DisplayWidth(x.get(), DefaultScreen(x.get())),
                                 DisplayHeight(x.get(), DefaultScreen(x.get()))};
      std::vector<Display::Rect> tips;
      ASSERT_TRUE(eventually([&] { return !(tips = x.others_over(*w, screen)).empty(); }));
      screenshot("window-footer-tooltip");
      EXPECT_EQ(stray(tips), 0u);
    }
    move_pointer(x, g.x + 600, g.y + 300);
    EXPECT_TRUE(eventually([&] { return x.others_over(*w, band).empty() && stray({}) == 0; }))
        << round << ": " << stray({}) << " pixels of the band are not the footer's";
    // And back to «Основная», whose part picker returns.
    click(x, g.x + main_x, g.y + buttons_y);
    ASSERT_TRUE(eventually([&] { return chosen(246) && chosen(part_x); })) << round;
    move_pointer(x, g.x + 600, g.y + 300);
  }
  click(x, g.x + horizon_x, g.y + buttons_y);
  ASSERT_TRUE(eventually([&] { return chosen(378) && !chosen(part_x); }));
  move_pointer(x, g.x + 600, g.y + 300);
  EXPECT_TRUE(eventually([&] { return x.others_over(*w, band).empty() && stray({}) == 0; }));
  screenshot("window-footer-horizon");
}

// Lines of the page's state, from a script the window runs in the page (development builds).
class PageWatch {
 public:
  explicit PageWatch(const TempHome& home)
      : script_(home.path() / "watch.js"), out_(home.path() / "watch.out") {}
  void write_script(const std::string& text) const { std::ofstream(script_) << text; }
  std::vector<std::string> env() const {
    return {"PELLOMIRE_PAGE_PROBE=" + script_.string(),
            "PELLOMIRE_PAGE_PROBE_OUT=" + out_.string()};
  }
  // The first line from the `after`th on that `matches`, with its place.
  std::optional<std::pair<std::size_t, std::string>> find(
      const std::function<bool(const std::string&)>& matches, std::size_t after = 0) const {
    auto lines = lines_of(read_text(out_));
    for (std::size_t i = after; i < lines.size(); ++i)
      if (matches(lines[i])) return std::make_pair(i, lines[i]);
    return std::nullopt;
  }
  std::string all() const { return read_text(out_); }

 private:
  fs::path script_;
  fs::path out_;
};

// The value of `key=` in a line of the watch, up to the next " | ".
std::string field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return line.substr(at, line.find(" | ", at) - at);
}

// The log screen of a game that has ended, in WebKit: the player scrolls back from the end with
// the keys while following is on, and records that then arrive (the oldest dropping off the
// front of the 2,000 kept) leave the record being read where it is.
TEST_F(WindowTest, TheLogListLetsThePlayerScrollBackAndKeepsTheRecordBeingRead) {
  PageWatch watch(home);
  // The records come the way the back end sends them: 2,000 once the frame is up, 50 more
  // (the last a warning) once the player has stopped following and the list is still.
  watch.write_script(R"JS(
(() => {
  if (window.top !== window) return;
  const post = (line) => window.webkit.messageHandlers.pellomireProbe.postMessage(line);
  const send = (from, n) => {
    const batch = [];
    for (let i = 0; i < n; i++)
      batch.push({ event: "pellomire://log", payload: { pack: "main", record: {
        time: null, level: from > 0 && i === n - 1 ? "warn" : "info", logger: "a.Game",
        thread: "main", message: "line " + (from + i), throwable: null } } });
    document.dispatchEvent(new CustomEvent("pellomire:events", { detail: JSON.stringify(batch) }));
  };
  let phase = 0, lastTop = -1, still = 0, said = "";
  const frame = () => {
    requestAnimationFrame(frame);
    if (phase === 0 && document.querySelector('[data-testid="nav-logs"]')) { send(0, 2000); phase = 1; }
    const list = document.querySelector('[data-testid="log-list"]');
    const follow = document.querySelector('button[title="Прокручивать к последней записи"]');
    const problems = document.querySelector('button[title^="Только предупреждения"]');
    if (!list || !follow || !problems) return;
    still = list.scrollTop === lastTop ? still + 1 : 0;
    lastTop = list.scrollTop;
    const view = list.getBoundingClientRect();
    const hit = document.elementFromPoint(view.left + 200, view.top + 8);
    const row = hit && hit.closest("[data-key]");
    const following = follow.getAttribute("aria-pressed");
    const line = "follow=" + following + " | still=" + (still >= 10) +
      " | up=" + Math.round(list.scrollHeight - list.clientHeight - list.scrollTop) +
      " | problems=" + problems.textContent + " | phase=" + phase +
      " | row=" + (row ? row.textContent + "@" + Math.round(row.getBoundingClientRect().top - view.top) : "");
    if (line !== said) post(said = line);
    if (phase === 1 && following === "false" && still >= 10) { send(2000, 50); phase = 2; }
  };
  requestAnimationFrame(frame);
})();
)JS");
  Launcher l(home, "log", {}, watch.env());
  auto w = wait_for_page(x, l);
  ASSERT_TRUE(w) << l.output();
  auto g = x.geometry(*w);
  click(x, g.x + 60, g.y + 196);  // «Логи»

  // Following, at the end, the newest record drawn.
  std::optional<std::pair<std::size_t, std::string>> at_end;
  ASSERT_TRUE(eventually([&] {
    return (at_end = watch.find([](const std::string& s) {
             return field(s, "follow") == "true" && field(s, "up") == "0" &&
                    field(s, "still") == "true" &&
                    field(s, "row").find("line 19") != std::string::npos;
           }))
        .has_value();
  })) << watch.all()
      << l.output();

  click(x, g.x + 500, g.y + 400);
  press_key(x, XK_Prior);
  press_key(x, XK_Prior);
  // Following is off, and the list stays where the keys took it.
  std::optional<std::pair<std::size_t, std::string>> read;
  ASSERT_TRUE(eventually([&] {
    return (read = watch.find(
                [](const std::string& s) {
                  return field(s, "follow") == "false" && field(s, "still") == "true" &&
                         field(s, "phase") == "1";
                },
                at_end->first))
        .has_value();
  })) << watch.all();
  EXPECT_GT(std::stoi(field(read->second, "up")), 100) << read->second;

  // The 50 records arrive; the record read stays, at the same height in the view.
  std::optional<std::pair<std::size_t, std::string>> after;
  ASSERT_TRUE(eventually([&] {
    return (after = watch.find(
                [](const std::string& s) {
                  return field(s, "phase") == "2" && field(s, "problems") == "1";
                },
                read->first))
        .has_value();
  })) << watch.all();
  EXPECT_EQ(field(after->second, "row"), field(read->second, "row")) << watch.all();
  EXPECT_EQ(field(after->second, "follow"), "false");
  screenshot("window-log-scrolled-back");
}

}  // namespace
