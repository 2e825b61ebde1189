// first_paint X Y RRGGBB [X2 Y2 RRGGBB] -- COMMAND...
//
// Starts COMMAND in the current X display and reports how long it took until the screen shows
// the given colours at the given points (the program's first paint of its page), then, once the
// program has settled, its resident memory: the process alone and with its child processes (the
// web view's helper processes), as RSS and as PSS (shared pages split among their users).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<Probe> probes;
  int i = 1;
  for (; i + 2 < argc && std::string(argv[i]) != "--"; i += 3)
    probes.push_back(
        {std::atoi(argv[i]), std::atoi(argv[i + 1]), std::strtoul(argv[i + 2], nullptr, 16)});
  if (i >= argc || std::string(argv[i]) != "--" || probes.empty()) {
    std::fprintf(stderr, "usage: first_paint X Y RRGGBB [...] -- COMMAND...\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "first_paint: no X display\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[i + 1], nullptr, nullptr, argv + i + 1, environ) != 0) {
    std::perror("posix_spawnp");
    return 1;
  }
  bool painted = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    painted = true;
    for (const auto& p : probes)
      painted = painted && pixel(d, p.x, p.y) == p.colour;
    if (painted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!painted) {
    std::fprintf(stderr, "first_paint: the colours never appeared\n");
    kill(pid, SIGKILL);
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
  std::printf(
      "first paint %.0f ms; RSS %.1f MiB (process), %.1f MiB (with %zu helpers); "
      "PSS %.1f MiB (all)\n",
      ms.count(), rss_main / 1024.0, rss_all / 1024.0, procs.size() - 1, pss_all / 1024.0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
