// The pure rules behind the computer facts: how the systems' raw answers (registry values, mount
// tables, texts) become facts. No system call here, so every system's rules are tested anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomire::platform {

// How a system writes its paths: Windows also separates them with "\\".
enum class PathStyle : std::uint8_t { Windows, Posix };

// Which of `mount_paths` holds `folder`: of those that are a path prefix of it, compared
// component by component ("C:\" holds "C:\Users", "C:\Us" does not), the longest text; on equal
// length the one listed later. None when no mount path holds it.
std::optional<std::size_t> choose_mount(PathStyle style, std::string_view folder,
                                        const std::vector<std::string>& mount_paths);

namespace windows {

// Registry value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

// A value as the registry stores it: its type and its data bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;
};

// The text of a REG_SZ or REG_EXPAND_SZ value (not expanded): its UTF-16LE data as UTF-8 with
// the trailing NUL characters removed. `lossy` replaces invalid sequences by U+FFFD; without it a
// value that is not valid UTF-16 gives none, as does every other type.
std::optional<std::string> registry_text(const RegistryValue& value, bool lossy);

// UTF-16 as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf16_lossy(std::u16string_view text);

// A number as the registry writes build numbers and dates: an optional "+", then one or more
// ASCII digits and nothing else; none when it does not fit 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text);

// The product name with "Windows 10 " made "Windows 11 " everywhere when the build number text
// reads as 22000 or more (the registry kept the old name for the newer system).
std::string product_name(std::string name, std::optional<std::string_view> build_number);

// The processor architecture's name for the code the system reports.
std::string_view architecture_name(std::uint16_t code);

// One value of the video device map: its name and its value.
struct NamedValue {
  std::u16string name;
  RegistryValue value;
};

// The adapters' keys (under the local machine, in their stored letter case) that the video
// device map names, one per adapter in the map's order: only "\Device\Video..." values holding
// text that starts "\Registry\Machine\" (any case) and points below "\Control\Video\{";
// several outputs of one adapter give its first.
std::vector<std::string> video_adapter_keys(const std::vector<NamedValue>& values);

// The driver date "6-21-2024" (month-day-year) as "2024-06-21"; none for any other form.
std::optional<std::string> driver_date(std::string_view text);

// The adapter's memory in bytes from "HardwareInformation.qwMemorySize" (a QWORD of 8 bytes or a
// DWORD of 4), else from the first four bytes of "HardwareInformation.MemorySize"; none without
// either. `qw_size` is none when its query failed, also for data longer than 8 bytes.
std::optional<std::uint64_t> video_memory_bytes(const std::optional<RegistryValue>& qw_size,
                                                const std::optional<RegistryValue>& size);

// The computer's MachineGuid as the device id's source: its text (not expanded, valid UTF-16)
// trimmed, ASCII letters in lower case; none when it is missing, no text or blank.
std::optional<std::string> machine_guid_source(const std::optional<RegistryValue>& value);

}  // namespace windows

}  // namespace pellomire::platform
