#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/process.hpp"

namespace pellomire::platform {

namespace {

std::filesystem::path read_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Taken before main runs, while the file still is the one this process runs.
const std::filesystem::path g_executable = read_executable();

// When the process started, in clock ticks after the system's start (the 22nd field of its
// stat); none when no such process runs (a zombie, ended already, counts as none).
std::optional<std::string> start_time(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the fields after it are plain.
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t i = at + 1;
  while (i < stat.size() && fields.size() < 20) {
    while (i < stat.size() && stat[i] == ' ')
      ++i;
    std::size_t end = stat.find(' ', i);
    if (end == std::string::npos) end = stat.size();
    if (end > i) fields.push_back(stat.substr(i, end - i));
    i = end;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields[19];
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

struct ThreadCall {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  try {
    (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

const std::filesystem::path& current_executable() {
  return g_executable;
}

const std::string& process_mark() {
  static const std::string mark = [] {
    std::string pid = std::to_string(::getpid());
    return pid + "." + start_time(pid).value_or("0");
  }();
  return mark;
}

bool process_running(std::string_view mark) {
  std::size_t dot = mark.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view pid = mark.substr(0, dot);
  std::string_view started = mark.substr(dot + 1);
  if (!all_digits(pid) || !all_digits(started)) return false;
  auto now = start_time(std::string(pid));
  return now && *now == started;
}

std::error_code restart_process(const std::filesystem::path& executable,
                                const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(executable.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  ::execv(storage[0].c_str(), argv.data());
  return {errno, std::generic_category()};
}

std::optional<std::string> run_on_thread_with_stack(std::size_t stack_size, const std::string& name,
                                                    const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::strerror(e);
  int e = pthread_attr_setstacksize(&attr, stack_size);
  ThreadCall call{&fn, nullptr};
  pthread_t thread;
  if (e == 0) e = pthread_create(&thread, &attr, &thread_main, &call);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::strerror(e);
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return std::nullopt;
}

void return_freed_memory() {
  // Setting the two bounds stops the allocator from raising them: a freed block larger than the
  // lower one would otherwise raise both, up to 32 and 64 MiB. Blocks up to the largest size it
  // would learn still come from its heaps, as they would after a while, and those heaps give
  // back what lies free at their end past 128 KiB, as they do at start.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

void release_free_memory() {
  ::malloc_trim(0);
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace pellomire::platform
