// first_paint X Y RRGGBB [X Y RRGGBB]... [then X Y RRGGBB...] -- COMMAND...
//
// Starts COMMAND in the current X display and reports, from the moment it was started, when its
// top-level window was mapped and when the screen showed the given colours at the given points
// (the program's first paint of its page); with "then", also when the screen showed the second
// set of colours (the page's main frame with what it loads at start). COMMAND runs with
// PELLOMIRE_STARTUP_MARKS naming a file where the launcher notes moments only it can see (its
// own start, the page's document requested, the page's script started); they are reported
// beside the others. Once the program has settled it reports its resident memory: the process
// alone and with its child processes (the web view's helper processes), as RSS and as PSS
// (shared pages split among their users).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Probe {
  int x, y;
  unsigned long colour;
};

unsigned long pixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

// Kilobytes of a field ("VmRSS:" in status, "Pss:" in smaps_rollup).
long field_kb(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return 0;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::vector<int> tree(int root) {
  std::vector<int> all{root};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (parent_of(pid) == all[i]) all.push_back(pid);
    }
  return all;
}

bool shows(Display* d, const std::vector<Probe>& probes) {
  for (const auto& p : probes)
    if (pixel(d, p.x, p.y) != p.colour) return false;
  return true;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The launcher's marks: name, then the monotonic clock in nanoseconds.
std::map<std::string, std::int64_t> read_marks(const std::string& file) {
  std::map<std::string, std::int64_t> marks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    marks.emplace(line.substr(0, space), std::atoll(line.c_str() + space + 1));
  }
  return marks;
}

std::string ms_text(std::optional<std::int64_t> at, std::int64_t start) {
  if (!at) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", static_cast<double>(*at - start) / 1e6);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Probe> painted_probes, loaded_probes;
  int i = 1;
  for (auto* probes = &painted_probes; i < argc && std::string(argv[i]) != "--";) {
    if (std::string(argv[i]) == "then") {
      probes = &loaded_probes;
      ++i;
      continue;
    }
    if (i + 2 >= argc) break;
    probes->push_back(
        {std::atoi(argv[i]), std::atoi(argv[i + 1]), std::strtoul(argv[i + 2], nullptr, 16)});
    i += 3;
  }
  if (i + 1 >= argc || std::string(argv[i]) != "--" || painted_probes.empty()) {
    std::fprintf(stderr,
                 "usage: first_paint X Y RRGGBB [...] [then X Y RRGGBB...] -- COMMAND...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "first_paint: no X display\n");
    return 2;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  std::string marks_file = (std::filesystem::temp_directory_path() / "first-paint-XXXXXX").string();
  int marks_fd = mkstemp(marks_file.data());
  if (marks_fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(marks_fd);
  setenv("PELLOMIRE_STARTUP_MARKS", marks_file.c_str(), 1);

  const std::int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[i + 1], nullptr, nullptr, argv + i + 1, environ) != 0) {
    std::perror("posix_spawnp");
    return 1;
  }
  std::optional<std::int64_t> mapped, painted, loaded;
  const std::int64_t limit = start + std::int64_t(60) * 1000 * 1000 * 1000;
  while (now_ns() < limit) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && !mapped) mapped = now_ns();
    }
    if (!painted && shows(d, painted_probes)) painted = now_ns();
    if (painted && (loaded_probes.empty() || shows(d, loaded_probes))) {
      if (!loaded_probes.empty()) loaded = now_ns();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!painted || (!loaded_probes.empty() && !loaded)) {
    std::fprintf(stderr, "first_paint: the colours never appeared\n");
    kill(pid, SIGKILL);
    std::filesystem::remove(marks_file);
    return 1;
  }
  // Memory once the page is shown and start-up work has finished.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rss_main = field_kb("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
  long rss_all = 0, pss_all = 0;
  auto procs = tree(pid);
  for (int p : procs) {
    rss_all += field_kb("/proc/" + std::to_string(p) + "/status", "VmRSS:");
    pss_all += field_kb("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
  }
  auto marks = read_marks(marks_file);
  std::filesystem::remove(marks_file);
  auto mark = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = marks.find(name);
    if (it == marks.end()) return std::nullopt;
    return it->second;
  };
  std::printf(
      "process start %s, window mapped %s, document requested %s, script started %s, "
      "first paint %s, main frame with packs %s; RSS %.1f MiB (process), %.1f MiB (with %zu "
      "helpers); PSS %.1f MiB (all)\n",
      ms_text(mark("process start"), start).c_str(), ms_text(mapped, start).c_str(),
      ms_text(mark("document requested"), start).c_str(),
      ms_text(mark("script started"), start).c_str(), ms_text(painted, start).c_str(),
      ms_text(loaded, start).c_str(), rss_main / 1024.0, rss_all / 1024.0, procs.size() - 1,
      pss_all / 1024.0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
