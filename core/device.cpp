/*
 * Turns a memory size in bytes into a MiB cap without wrapping: 8 GiB is 8192 and gives 6144, 2
 * GiB or less gives 1024.
 */
#include "core/device.hpp"

#include <algorithm>

#include "platform/system_info.hpp"

namespace pellomire::core {

std::uint32_t memory_ceiling(std::uint64_t total_bytes) {
  auto mib = static_cast<std::uint32_t>(std::min<std::uint64_t>(total_bytes >> 20, UINT32_MAX));
  std::uint32_t rest = mib > 2048 ? mib - 2048 : 0;
  return std::max<std::uint32_t>(rest, 1024);
}

std::uint32_t max_sensible_memory() { return memory_ceiling(platform::total_physical_memory()); }

}  // namespace pellomire::core
