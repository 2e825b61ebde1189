#include "core/installation/libraries.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/archive.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& libraries_log() {
  return log::target("pellomire_core::install");
}

bool rule_applies(const Rule& rule, const Platform& platform,
                  const std::set<std::string>& features) {
  if (rule.os) {
    if (rule.os->name && *rule.os->name != platform.os) return false;
    if (rule.os->arch && *rule.os->arch != platform.arch) return false;
  }
  if (rule.features) {
    for (const auto& [name, value] : *rule.features) {
      bool wanted = value.is_boolean() && value.get<bool>();
      if (wanted != features.contains(name)) return false;
    }
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t cut = text.find(sep, start);
    parts.push_back(text.substr(start, cut - start));
    if (cut == std::string_view::npos) return parts;
    start = cut + 1;
  }
}

// A relative path of the libraries folder, or the refusal of one that would leave it.
Result<fs::path> under_libraries(const fs::path& libraries, std::string_view relative) {
  auto rel = safe_relative_path(relative);
  if (!rel) {
    return CoreError::other(
        fmt::format("путь библиотеки «{}» выходит за пределы папки библиотек", relative));
  }
  return libraries / *rel;
}

}  // namespace

bool rules_allow(const std::vector<Rule>& rules, const Platform& platform,
                 const std::set<std::string>& features) {
  if (rules.empty()) return true;
  bool allowed = false;
  for (const Rule& rule : rules) {
    if (!rule_applies(rule, platform, features)) continue;
    if (rule.action == RuleAction::Disallow) return false;
    allowed = true;
  }
  return allowed;
}

std::vector<const Library*> platform_libraries(const std::vector<Library>& libraries,
                                               const Platform& platform) {
  static const std::set<std::string> kNoFeatures;
  std::string classifier = platform.natives_classifier();
  std::vector<const Library*> out;
  for (const Library& lib : libraries) {
    if (!rules_allow(lib.rules, platform, kNoFeatures)) continue;
    auto natives = name_natives_classifier(lib.name);
    if (natives && *natives != classifier) continue;
    out.push_back(&lib);
  }
  return out;
}

std::optional<std::string> name_natives_classifier(std::string_view name) {
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = name.find(':', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  std::string_view part = name.substr(pos, name.find(':', pos) - pos);
  if (part.size() < 8 || !part.starts_with("natives-")) return std::nullopt;
  return std::string(part);
}

std::optional<LegacyNatives> legacy_natives_classifier(const Library& library,
                                                       const Platform& platform) {
  if (!library.natives) return std::nullopt;
  auto it = library.natives->find(std::string(platform.natives_key()));
  if (it == library.natives->end()) return std::nullopt;
  std::string classifier = it->second;
  for (std::size_t at = classifier.find("${arch}"); at != std::string::npos;
       at = classifier.find("${arch}", at)) {
    classifier.replace(at, 7, platform.natives_arch_bits());
    at += platform.natives_arch_bits().size();
  }
  if (!library.downloads || !library.downloads->classifiers) return std::nullopt;
  auto found = library.downloads->classifiers->find(classifier);
  if (found == library.downloads->classifiers->end()) return std::nullopt;
  LegacyNatives out;
  out.artifact = &found->second;
  if (library.extract) out.exclude = library.extract->exclude;
  return out;
}

Result<MavenCoordinate> parse_coordinate(std::string_view text) {
  MavenCoordinate c;
  std::string_view coordinate = text;
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    coordinate = text.substr(0, at);
    c.extension = std::string(text.substr(at + 1));
  }
  std::vector<std::string_view> fields = split(coordinate, ':');
  if (fields[0].empty()) return CoreError::other(fmt::format("в координате нет группы: {}", text));
  if (fields.size() < 2 || fields[1].empty()) {
    return CoreError::other(fmt::format("в координате нет артефакта: {}", text));
  }
  if (fields.size() < 3 || fields[2].empty()) {
    return CoreError::other(fmt::format("в координате нет версии: {}", text));
  }
  if (fields.size() > 4) {
    return CoreError::other(fmt::format("лишние части в координате: {}", text));
  }
  c.group = std::string(fields[0]);
  c.artifact = std::string(fields[1]);
  c.version = std::string(fields[2]);
  if (fields.size() == 4 && !fields[3].empty()) c.classifier = std::string(fields[3]);
  return c;
}

namespace {

// The relative path with "/" between its parts, the form the folder check reads.
std::string coordinate_text_path(const MavenCoordinate& c) {
  std::string out;
  for (std::string_view part : split(c.group, '.'))
    out += fmt::format("{}/", part);
  out += fmt::format("{}/{}/{}-{}", c.artifact, c.version, c.artifact, c.version);
  if (c.classifier) out += fmt::format("-{}", *c.classifier);
  out += fmt::format(".{}", c.extension);
  return out;
}

}  // namespace

fs::path coordinate_path(const MavenCoordinate& c) {
  return utf8_path(coordinate_text_path(c)).make_preferred();
}

Result<fs::path> library_path(const fs::path& libraries, std::string_view coordinate) {
  PM_TRY(MavenCoordinate c, parse_coordinate(coordinate));
  return under_libraries(libraries, coordinate_text_path(c));
}

Result<fs::path> library_artifact_path(const fs::path& libraries, std::string_view relative) {
  return under_libraries(libraries, relative);
}

std::string library_label(std::string_view name) {
  std::vector<std::string_view> parts = split(name, ':');
  if (parts.size() == 1) return std::string(name);
  if (parts.size() == 2) return std::string(parts[1]);
  return fmt::format("{} {}", parts[1], parts[2]);
}

Result<LibraryPlan> plan_libraries(const std::vector<Library>& libraries, const fs::path& data_root,
                                   const Platform& platform, std::vector<DownloadJob>& jobs) {
  const fs::path libs = libraries_dir(data_root);
  LibraryPlan plan;
  std::unordered_set<std::string> planned;
  auto first_time = [&planned](const fs::path& target) {
    return planned.insert(path_utf8(target, true)).second;
  };
  for (const Library* lib : platform_libraries(libraries, platform)) {
    if (auto natives = legacy_natives_classifier(*lib, platform)) {
      const Artifact& a = *natives->artifact;
      PM_TRY(fs::path target, under_libraries(libs, a.path));
      if (first_time(target)) jobs.push_back({a.url, target, a.sha1, a.size});
      plan.natives.push_back({target, std::move(natives->exclude)});
    }
    if (lib->downloads && lib->downloads->artifact) {
      const Artifact& a = *lib->downloads->artifact;
      PM_TRY(fs::path target, under_libraries(libs, a.path));
      if (first_time(target)) {
        jobs.push_back({a.url, target, a.sha1, a.size});
        plan.class_path.push_back(target);
      }
    } else if (lib->url) {
      PM_TRY(MavenCoordinate c, parse_coordinate(lib->name));
      std::string relative = coordinate_text_path(c);
      PM_TRY(fs::path target, under_libraries(libs, relative));
      std::string_view base = *lib->url;
      while (base.ends_with('/'))
        base.remove_suffix(1);
      jobs.push_back(
          {fmt::format("{}/{}", base, relative), target, lib->sha1, lib->size.value_or(0)});
      plan.class_path.push_back(target);
    } else {
      libraries_log().debug("library {} has no source, skipping", lib->name);
    }
  }
  return plan;
}

namespace {

// Streams the current entry into `target` through a temporary file beside it. A file that is
// already there with the same bytes is left as it stands (a library the game has loaded may be
// replaced only when it changed).
Status extract_entry(ArchiveReader& reader, const fs::path& target) {
  fs::path temp = target;
  temp += ".part";
  std::ifstream present;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(target, ec))) present.open(target, std::ios::binary);
  bool same = present.is_open();
  std::string theirs;
  platform::OutputFile out;
  if (auto werr = out.open(temp)) return CoreError::io(temp, werr);
  std::error_code write_error;
  Status read = reader.read_chunks(target, [&](std::string_view piece) {
    if (same) {
      theirs.resize(piece.size());
      present.read(theirs.data(), static_cast<std::streamsize>(piece.size()));
      same = static_cast<std::size_t>(present.gcount()) == piece.size() && theirs == piece;
    }
    write_error = out.write(piece);
    return !write_error;
  });
  std::error_code close_error = out.close();
  same = same && present.peek() == std::ifstream::traits_type::eof();
  present.close();
  auto drop = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (!read.ok() || write_error || close_error || same) drop();
  if (!read.ok()) return std::move(read).error();
  if (write_error) return CoreError::io(temp, write_error);
  if (close_error) return CoreError::io(temp, close_error);
  if (same) return {};
  if (auto rerr = platform::replace_file(temp, target)) {
    drop();
    return CoreError::io(target, rerr);
  }
  return {};
}

}  // namespace

Status extract_natives(const std::vector<NativesJar>& jars, const fs::path& folder) {
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return CoreError::io(folder, made);
  for (const NativesJar& jar : jars) {
    PM_TRY(auto reader, ArchiveReader::open(jar.jar, ArchiveKind::Zip,
                                            {.entry = bounds::kNativesEntry,
                                             .whole = bounds::kNativesJar,
                                             .entries = bounds::kNativesEntries}));
    for (;;) {
      PM_TRY(auto entry, reader->next());
      if (!entry) break;
      std::string name = entry->name;
      if (name.empty() || name.ends_with('/') || name.ends_with('\\')) continue;
      if (entry->type != ArchiveEntry::Type::File) continue;
      std::replace(name.begin(), name.end(), '\\', '/');
      bool excluded = false;
      for (const auto& prefix : jar.exclude)
        excluded = excluded || name.starts_with(prefix);
      if (excluded) continue;
      std::string file = name.substr(name.rfind('/') + 1);
      // Nothing without a plain last name is written: it could not stay in the folder.
      if (!is_plain_component(file)) continue;
      PM_TRY_VOID(extract_entry(*reader, folder / file));
    }
  }
  return {};
}

runtime::Task<Result<fs::path>> prepare_natives(std::vector<NativesJar> jars, fs::path data_root,
                                                std::string version_id) {
  PM_CO_TRY_VOID(require_file_name(version_id, "id версии"));
  fs::path folder = natives_dir(data_root, version_id);
  for (const char* sub : {"java", "lwjgl", "jna", "netty"}) {
    fs::path dir = folder / sub;
    auto make = [dir] {
      std::error_code ec;
      fs::create_directories(dir, ec);
      return ec;
    };
    if (std::error_code ec = co_await runtime::blocking(std::move(make))) {
      co_return CoreError::io(dir, ec);
    }
  }
  if (jars.empty()) co_return folder;
  libraries_log().info("unpacking {} native jars into {}", jars.size(), path_text(folder));
  auto work = [jars = std::move(jars), folder]() -> Status {
    try {
      return extract_natives(jars, folder);
    } catch (const std::exception& e) {
      return CoreError::other(
          fmt::format("задача распаковки нативных библиотек упала: {}", e.what()));
    }
  };
  Status done = co_await runtime::blocking(std::move(work));
  if (!done.ok()) co_return std::move(done).error();
  co_return folder;
}

}  // namespace pellomire::core
