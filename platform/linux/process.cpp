#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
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

std::string restart_process(const std::filesystem::path& executable,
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
  return std::system_category().message(errno);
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

}  // namespace pellomire::platform
