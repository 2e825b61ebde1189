#include <sys/sysinfo.h>

#include "platform/system_info.hpp"

namespace pellomire::platform {

std::uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace pellomire::platform
