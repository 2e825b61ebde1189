#include "core/catalogue/manifest.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/platform.hpp"
#include "core/catalogue/pack.hpp"

namespace pellomire::core {

namespace json {

bool Codec<FilePolicy>::decode(Cursor& c, FilePolicy& out) {
  constexpr auto& names = EnumNames<FilePolicy>::names;
  std::size_t index = 0;
  if (!detail::decode_unit_variant(c, names.data(), names.size(), EnumNames<FilePolicy>::expecting,
                                   index))
    return false;
  out = static_cast<FilePolicy>(index);
  return true;
}

}  // namespace json

namespace {

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_upper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_upper(s[i]) != upper[i]) return false;
  }
  return true;
}

// Windows opens the device, not a file, for these names, whatever extension follows them (and
// with blanks before the extension).
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_upper(base, name)) return true;
  }
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!equals_upper(stem, "COM") && !equals_upper(stem, "LPT")) return false;
  std::string_view tail = base.substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // Superscript one, two and three count as digits here.
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

bool is_safe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  return !is_device_name(c);
}

// A folder may be written with a "/" after it ("mods/"): the same folder. Only what is left
// counts, so "/" alone (the game folder itself) stays refused.
std::string_view folder_path(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/')
    dir.remove_suffix(1);
  return dir;
}

// The first path of the manifest that breaks the rule, with the text naming it.
std::optional<std::string> first_unsafe_path(const Manifest& m) {
  auto file_error = [&](const std::string& path) {
    return fmt::format("в манифесте сборки «{}» недопустимый путь файла «{}»", m.id, path);
  };
  for (const FileEntry& f : m.files) {
    if (!is_safe_pack_path(f.path)) return file_error(f.path);
  }
  for (const Part& part : m.parts) {
    for (const FileEntry& f : part.files) {
      if (!is_safe_pack_path(f.path)) return file_error(f.path);
    }
  }
  for (const std::string& dir : m.managed_dirs) {
    if (!is_safe_pack_path(folder_path(dir))) {
      return fmt::format("в манифесте сборки «{}» недопустимая папка «{}»", m.id, dir);
    }
  }
  return std::nullopt;
}

// Two paths of one file set that a game folder cannot hold side by side: equal but for letter
// case (one file on Windows), or a file that another path needs as its folder. Names are
// compared as Windows compares them, on every system, so that a pack installs alike everywhere.
std::optional<std::string> first_clash(const Manifest& m,
                                       const std::vector<const FileEntry*>& set) {
  const Platform windows = Platform::windows_x64();
  std::vector<std::string> keys;
  keys.reserve(set.size());
  std::unordered_map<std::string_view, const std::string*> by_key;
  by_key.reserve(set.size());
  for (const FileEntry* f : set)
    keys.push_back(windows.name_key(f->path));
  for (std::size_t i = 0; i < set.size(); ++i) {
    auto [at, fresh] = by_key.emplace(keys[i], &set[i]->path);
    if (!fresh && *at->second != set[i]->path) {
      return fmt::format(
          "в манифесте сборки «{}» пути файлов «{}» и «{}» различаются только регистром букв, а "
          "в Windows это один файл",
          m.id, *at->second, set[i]->path);
    }
  }
  // A "/" stays itself in a key, so the key's folders are the keys of the path's folders.
  for (std::size_t i = 0; i < set.size(); ++i) {
    std::string_view key = keys[i];
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      auto file = by_key.find(key.substr(0, slash));
      if (file != by_key.end()) {
        return fmt::format("в манифесте сборки «{}» путь «{}» назван и файлом, и папкой файла «{}»",
                           m.id, *file->second, set[i]->path);
      }
    }
  }
  return std::nullopt;
}

// The file sets a preparation can install: the manifest's files alone, and with each part
// merged in (a part's file takes the place of the manifest's file of the same path).
std::optional<std::string> first_clash(const Manifest& m) {
  std::vector<const FileEntry*> set;
  set.reserve(m.files.size());
  for (const FileEntry& f : m.files)
    set.push_back(&f);
  if (auto clash = first_clash(m, set)) return clash;
  for (const Part& part : m.parts) {
    if (part.files.empty()) continue;
    std::unordered_set<std::string_view> own;
    for (const FileEntry& f : part.files)
      own.insert(f.path);
    set.clear();
    for (const FileEntry& f : m.files) {
      if (own.count(f.path) == 0) set.push_back(&f);
    }
    for (const FileEntry& f : part.files)
      set.push_back(&f);
    if (auto clash = first_clash(m, set)) return clash;
  }
  return std::nullopt;
}

}  // namespace

bool is_safe_pack_path(std::string_view path) {
  for (char c : path) {
    // Windows refuses these in a name (":" would also name a drive or a stream), and control
    // characters with them.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    if (std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  for (;;) {
    std::size_t slash = path.find('/');
    if (!is_safe_component(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<Manifest> read_manifest(std::string_view body, const std::string& context) {
  auto parsed = json::from_text<Manifest>(body);
  if (!parsed.ok())
    return json::to_core_error(json::document_context(context, kManifestKind.name), parsed.error());
  Manifest m = std::move(parsed).value();
  if (m.schema != 1) {
    return CoreError::other(
        fmt::format("манифест сборки версии {} не поддерживается, ожидалась 1", m.schema));
  }
  if (auto unsafe = first_unsafe_path(m)) return CoreError::other(std::move(*unsafe));
  if (auto clash = first_clash(m)) return CoreError::other(std::move(*clash));
  // The synchronisation tells folders apart by their text.
  for (std::string& dir : m.managed_dirs)
    dir.resize(folder_path(dir).size());
  return m;
}

runtime::Task<Result<Manifest>> fetch_manifest(std::string address) {
  auto body = co_await fetch_signed(address, bounds::kPackManifest, kManifestKind);
  if (!body.ok()) co_return std::move(body).error();
  co_return read_manifest(*body, address);
}

}  // namespace pellomire::core
