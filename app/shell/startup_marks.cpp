/*
 * Appends a name and a steady-clock time in nanoseconds to a file, once per name in a run, so only
 * differences between marks have meaning.
 */
#include "app/shell/startup_marks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "core/base/build_info.hpp"

namespace pellomire::app {

void startup_mark(std::string_view name) {
  if (!core::build_info::kDevelopment) return;
  static const char* const file = std::getenv("PELLOMIRE_STARTUP_MARKS");
  if (file == nullptr || *file == '\0') return;
  // The time is read before the lock, so waiting for another thread's mark does not add to it.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  static std::mutex m;
  static std::set<std::string, std::less<>> written;
  std::lock_guard lock(m);
  if (written.contains(name)) return;
  written.emplace(name);
  if (std::FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%.*s %lld\n", static_cast<int>(name.size()), name.data(),
                 static_cast<long long>(now));
    std::fclose(out);
  }
}

}  // namespace pellomire::app
