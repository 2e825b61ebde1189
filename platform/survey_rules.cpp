/*
 * Turns raw paths, registry data and device-map entries into facts, with no system call and no
 * state kept between calls. Registry strings go through one UTF-16 decoder that reports damage yet
 * still writes replacement text, so a strict caller can refuse what a lossy caller keeps. The
 * adapter keys and the machine identifier use the strict form, while build numbers and driver
 * dates share one number parser. Binary values are read as little-endian bytes.
 */
#include "platform/survey_rules.hpp"

#include <cstdio>
#include <set>

#include "platform/text.hpp"

namespace pellomire::platform {

namespace {

// Empty parts are dropped, so repeated and trailing separators do not matter: "C:\" gives just
// "C:", and "/" gives no component at all. The views point into `path`, which must outlive them.
std::vector<std::string_view> components(PathStyle style, std::string_view path) {
  std::vector<std::string_view> out;
  auto separator = [style](char c) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
  };
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && separator(path[i]))
      ++i;
    std::size_t start = i;
    while (i < path.size() && !separator(path[i]))
      ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

// Does not check for surrogates or values above 0x10FFFF; utf16_to_utf8 passes neither. For
// example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// UTF-16 as UTF-8; false when it held an unpaired surrogate (replaced by U+FFFD).
bool utf16_to_utf8(std::u16string_view text, std::string& out) {
  bool valid = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step then skips the low half, which would otherwise count as unpaired.
      append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (text[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      valid = false;
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return valid;
}

// Starts from the last byte, the most significant one: 2A 01 gives 0x012A, or 298. The result has
// room for eight bytes, and the callers pass no more.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i > 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return v;
}

}  // namespace

std::optional<std::size_t> choose_mount(PathStyle style, std::string_view folder,
                                        const std::vector<std::string>& mount_paths) {
  const auto inside = components(style, folder);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mount_paths.size(); ++i) {
    const auto mount = components(style, mount_paths[i]);
    // Also keeps inside[k] below within bounds.
    if (mount.size() > inside.size()) continue;
    bool prefix = true;
    for (std::size_t k = 0; k < mount.size() && prefix; ++k)
      prefix = mount[k] == inside[k];
    if (!prefix) continue;
    // A mount without components, such as "/", matches every folder, so length decides: for
    // "/home/ann", "/home" beats "/". Using >= lets the later of two equally long paths win.
    if (!best || mount_paths[i].size() >= mount_paths[*best].size()) best = i;
  }
  return best;
}

namespace windows {

std::string utf16_lossy(std::u16string_view text) {
  std::string out;
  utf16_to_utf8(text, out);
  return out;
}

std::optional<std::string> registry_text(const RegistryValue& value, bool lossy) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return std::nullopt;
  std::u16string units;
  // Stops before a lone last byte, which is dealt with after the decoding.
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
    units += static_cast<char16_t>(little_endian(std::string_view(value.data).substr(i, 2)));
  std::string out;
  bool valid = utf16_to_utf8(units, out);
  if (value.data.size() % 2 != 0) {
    // Half a code unit at the end.
    valid = false;
    append_utf8(out, 0xfffd);
  }
  if (!valid && !lossy) return std::nullopt;
  // Only NULs at the end go; one in the middle stays in the text.
  while (!out.empty() && out.back() == '\0')
    out.pop_back();
  return out;
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` cannot wrap however long the text is: 4294967295 passes,
    // 4294967296 gives none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string product_name(std::string name, std::optional<std::string_view> build_number) {
  auto build = build_number ? parse_number(*build_number) : std::nullopt;
  // A missing or unreadable build number leaves the name as it is.
  if (!build || *build < 22000) return name;
  constexpr std::string_view from = "Windows 10 ";
  constexpr std::string_view to = "Windows 11 ";
  // The trailing space is part of the match: "Windows 10 Pro" changes, a bare "Windows 10" does
  // not. The search goes on behind each replacement.
  for (std::size_t at = name.find(from); at != std::string::npos;
       at = name.find(from, at + to.size()))
    name.replace(at, from.size(), to);
  return name;
}

std::string_view architecture_name(std::uint16_t code) {
  switch (code) {
    case 0:
      return "x86";
    case 1:
      return "mips";
    case 2:
      return "alpha";
    case 3:
      return "powerpc";
    case 5:
      return "arm";
    case 6:
      return "ia64";
    case 7:
      return "alpha64";
    case 10:
      return "ia32";
    case 12:
      return "arm64";
    case 13:
      return "arm";
    case 14:
      return "ia32";
    // Every code without a case of its own ends up here.
    default:
      return "x86_64";
  }
}

std::vector<std::string> video_adapter_keys(const std::vector<NamedValue>& values) {
  constexpr std::string_view kMachine = "\\registry\\machine\\";
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& v : values) {
    // The device name is matched with its letter case, unlike the key path below.
    if (utf16_lossy(v.name).rfind("\\Device\\Video", 0) != 0) continue;
    auto text = registry_text(v.value, false);
    if (!text) continue;
    std::string lower = ascii_lower(*text);
    if (lower.rfind(kMachine, 0) != 0) continue;
    // Lower-casing ASCII keeps every byte where it was, so both texts share their offsets.
    std::string rest_lower = lower.substr(kMachine.size());
    std::size_t last = rest_lower.rfind('\\');
    if (last == std::string::npos) continue;
    // Cuts off the output number: "system\x\control\video\{a}\0000" becomes
    // "system\x\control\video\{a}", the same for all outputs of that adapter.
    std::string class_key = rest_lower.substr(0, last);
    if (class_key.find("\\control\\video\\{") == std::string::npos) continue;
    // The outputs 0000, 0001, ... of one adapter share its class key: the first stands for it.
    if (!seen.insert(class_key).second) continue;
    keys.push_back(text->substr(kMachine.size()));
  }
  return keys;
}

std::optional<std::string> driver_date(std::string_view text) {
  text = trim_white_space(text);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t dash = text.find('-', start);
    // Without another dash the count is npos, which takes the rest of the text. An empty piece is
    // kept, so "6--2024" has three pieces and fails at the day.
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  auto month = parse_number(pieces[0]);
  auto day = parse_number(pieces[1]);
  auto year = parse_number(pieces[2]);
  if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  // Even a ten-digit year needs only 16 characters and the terminator.
  char out[32];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u", *year, *month, *day);
  return std::string(out);
}

std::optional<std::uint64_t> video_memory_bytes(const std::optional<RegistryValue>& qw_size,
                                                const std::optional<RegistryValue>& size) {
  // A value of another type or length is not an answer; it falls through to the older field below.
  if (qw_size) {
    if (qw_size->type == kRegQword && qw_size->data.size() == 8)
      return little_endian(qw_size->data);
    if (qw_size->type == kRegDword && qw_size->data.size() == 4)
      return little_endian(qw_size->data);
  }
  // Here only the length counts, not the type. The bytes 00 00 00 80 give 2147483648, or 2 GiB.
  if (size && size->data.size() >= 4)
    return little_endian(std::string_view(size->data).substr(0, 4));
  return std::nullopt;
}

std::optional<std::string> machine_guid_source(const std::optional<RegistryValue>& value) {
  if (!value) return std::nullopt;
  // Read strictly, since replacement characters could make different damaged values look the same.
  auto text = registry_text(*value, false);
  if (!text) return std::nullopt;
  std::string source = ascii_lower(trim_white_space(*text));
  if (source.empty()) return std::nullopt;
  return source;
}

}  // namespace windows

}  // namespace pellomire::platform
