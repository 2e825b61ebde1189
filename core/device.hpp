// What the launcher knows of the computer it runs on.
#pragma once

#include <cstdint>

namespace pellomire::core {

// The most memory, in MiB, worth giving the game: physical memory minus 2048 MiB, at least
// 1024 (also when the memory cannot be asked).
std::uint32_t max_sensible_memory();
std::uint32_t memory_ceiling(std::uint64_t total_bytes);

}  // namespace pellomire::core
