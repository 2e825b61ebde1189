// Which operating system a rule is for. Pure functions whose answer differs between systems take
// it as an argument, so tests check every system's values on any of them.
#pragma once

#include <cstdint>

namespace pellomire::platform {

enum class Platform : std::uint8_t { Windows, Linux };

#ifdef _WIN32
inline constexpr Platform kPlatform = Platform::Windows;
#else
inline constexpr Platform kPlatform = Platform::Linux;
#endif

}  // namespace pellomire::platform
