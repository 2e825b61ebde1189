// Facts about the computer.
#pragma once

#include <cstdint>

namespace pellomire::platform {

// Total physical memory in bytes; 0 when the system cannot say.
std::uint64_t total_physical_memory();

}  // namespace pellomire::platform
