/*
 * Chooses the libraries a game version needs on this platform, works out where each lies below the
 * libraries folder, and fills the folder of native files. plan_libraries drops what the rules or
 * the platform exclude, queues the downloads, and returns the class path with the list of natives
 * jars; prepare_natives takes such a list once the jars are on the disk and unpacks them through
 * NativesUnpacking. Paths that plan_libraries takes from a version document pass under_libraries
 * first, so none of them leaves the libraries folder.
 */
#include "core/installation/libraries.hpp"

#include <algorithm>
#include <array>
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

// Every condition the rule states must hold; one without os and features fits everywhere.
bool rule_applies(const Rule& rule, const Platform& platform,
                  const std::set<std::string>& features) {
  if (rule.os) {
    if (rule.os->name && *rule.os->name != platform.os) return false;
    if (rule.os->arch && *rule.os->arch != platform.arch) return false;
  }
  if (rule.features) {
    for (const auto& [name, value] : *rule.features) {
      // Only a JSON true asks for a feature; false, or a value that is no boolean, asks for its
      // absence. So {"demo": true} fits only when features holds "demo", and {"demo": false} only
      // when it does not.
      bool wanted = value.is_boolean() && value.get<bool>();
      if (wanted != features.contains(name)) return false;
    }
  }
  return true;
}

// The parts are views into text, which must outlive them. Empty parts are kept: "a::b" gives "a",
// "" and "b", and an empty text gives one empty part, so callers may read the first part without a
// test.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t cut = text.find(sep, start);
    // For the last part cut is npos, and the length is then at least that of the rest; substr
    // stops at the end.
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
  // No rules at all means allowed, but once there is a rule the default turns to refused: a list
  // in which none fits gives false.
  if (rules.empty()) return true;
  bool allowed = false;
  for (const Rule& rule : rules) {
    if (!rule_applies(rule, platform, features)) continue;
    // A fitting disallow decides at once, wherever it stands, so an allow before or after it
    // changes nothing.
    if (rule.action == RuleAction::Disallow) return false;
    allowed = true;
  }
  return allowed;
}

std::vector<const Library*> platform_libraries(const std::vector<Library>& libraries,
                                               const Platform& platform) {
  // Libraries are judged with no features set, so an allow rule that asks for one does not count
  // here.
  static const std::set<std::string> kNoFeatures;
  std::string classifier = platform.natives_classifier();
  std::vector<const Library*> out;
  for (const Library& lib : libraries) {
    if (!rules_allow(lib.rules, platform, kNoFeatures)) continue;
    // Natives may be listed as libraries of their own, one for each platform, with the classifier
    // in the name. Only this platform's stay; a name without such a classifier passes.
    auto natives = name_natives_classifier(lib.name);
    if (natives && *natives != classifier) continue;
    // The result points into libraries, which must outlive it and stay unchanged.
    out.push_back(&lib);
  }
  return out;
}

std::optional<std::string> name_natives_classifier(std::string_view name) {
  std::size_t pos = 0;
  // After three colons pos stands at the fourth field: in "g:a:1:natives-linux" that is
  // "natives-linux". A name with fewer fields has no classifier.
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
  // Two lookups in a row: the platform's key gives a classifier, and the classifier names the
  // artifact among the downloads. A library lacking either simply has no natives for this
  // platform.
  auto it = library.natives->find(std::string(platform.natives_key()));
  if (it == library.natives->end()) return std::nullopt;
  std::string classifier = it->second;
  // 7 is the length of "${arch}". With "64" for the bits, "natives-windows-${arch}" becomes
  // "natives-windows-64". The search goes on behind the inserted text, so that text is not
  // searched itself.
  for (std::size_t at = classifier.find("${arch}"); at != std::string::npos;
       at = classifier.find("${arch}", at)) {
    classifier.replace(at, 7, platform.natives_arch_bits());
    at += platform.natives_arch_bits().size();
  }
  if (!library.downloads || !library.downloads->classifiers) return std::nullopt;
  auto found = library.downloads->classifiers->find(classifier);
  if (found == library.downloads->classifiers->end()) return std::nullopt;
  LegacyNatives out;
  // Points into the library's own map, so the library must outlive the result.
  out.artifact = &found->second;
  if (library.extract) out.exclude = library.extract->exclude;
  return out;
}

Result<MavenCoordinate> parse_coordinate(std::string_view text) {
  MavenCoordinate c;
  std::string_view coordinate = text;
  // The extension is cut off first, or it would end up in the version or classifier: "g:a:1:c@zip"
  // gives the classifier "c" and the extension "zip". Without "@" the extension keeps the default
  // of MavenCoordinate.
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    coordinate = text.substr(0, at);
    c.extension = std::string(text.substr(at + 1));
  }
  std::vector<std::string_view> fields = split(coordinate, ':');
  // split returns at least one part, so this first field exists even for an empty text.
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
  // An empty fourth field, as in "g:a:1:", counts as no classifier.
  if (fields.size() == 4 && !fields[3].empty()) c.classifier = std::string(fields[3]);
  return c;
}

namespace {

// The relative path with "/" between its parts, the form the folder check reads.
std::string coordinate_text_path(const MavenCoordinate& c) {
  // Only the dots of the group become folders; those in the artifact and version stay. With the
  // extension "jar", "org.ex:lib:1.2:natives-linux" becomes
  // org/ex/lib/1.2/lib-1.2-natives-linux.jar.
  std::string out;
  for (std::string_view part : split(c.group, '.'))
    out += fmt::format("{}/", part);
  out += fmt::format("{}/{}/{}-{}", c.artifact, c.version, c.artifact, c.version);
  if (c.classifier) out += fmt::format("-{}", *c.classifier);
  out += fmt::format(".{}", c.extension);
  return out;
}

}  // namespace

// The result is relative and not checked for leaving a folder; library_path does that check when
// it joins the same text to the libraries folder.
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

// "g:a:1" becomes "a 1", "g:a" becomes "a", and a name without a colon stays as it is. Fields
// after the version are left out.
std::string library_label(std::string_view name) {
  std::vector<std::string_view> parts = split(name, ':');
  if (parts.size() == 1) return std::string(name);
  if (parts.size() == 2) return std::string(parts[1]);
  return fmt::format("{} {}", parts[1], parts[2]);
}

// Adds to jobs without clearing it. When a path is refused, the jobs added before it remain, so a
// caller must not take the list for complete after an error.
Result<LibraryPlan> plan_libraries(const std::vector<Library>& libraries, const fs::path& data_root,
                                   const Platform& platform, std::vector<DownloadJob>& jobs) {
  const fs::path libs = libraries_dir(data_root);
  LibraryPlan plan;
  std::unordered_set<std::string> planned;
  // True for the first library that leads to a path. Paths are compared as "/"-separated text, in
  // one set for natives jars and ordinary artifacts alike.
  auto first_time = [&planned](const fs::path& target) {
    return planned.insert(path_utf8(target, true)).second;
  };
  for (const Library* lib : platform_libraries(libraries, platform)) {
    if (auto natives = legacy_natives_classifier(*lib, platform)) {
      const Artifact& a = *natives->artifact;
      PM_TRY(fs::path target, under_libraries(libs, a.path));
      if (first_time(target)) jobs.push_back({a.url, target, a.sha1, a.size});
      // Outside the first_time test: a jar already queued is still unpacked for this library,
      // which may bring exclusions of its own.
      plan.natives.push_back({target, std::move(natives->exclude)});
    }
    // Not an else to the natives above, since one library may carry both a natives jar and an
    // ordinary artifact.
    if (lib->downloads && lib->downloads->artifact) {
      const Artifact& a = *lib->downloads->artifact;
      PM_TRY(fs::path target, under_libraries(libs, a.path));
      if (first_time(target)) {
        // An artifact that made_by_install picks out gets no download job but still belongs on the
        // class path.
        if (!made_by_install(a)) jobs.push_back({a.url, target, a.sha1, a.size});
        plan.class_path.push_back(target);
      }
    } else if (lib->url) {
      PM_TRY(MavenCoordinate c, parse_coordinate(lib->name));
      // With no path given, it is worked out from the coordinate. The same text serves twice,
      // below the libraries folder and below the base address.
      std::string relative = coordinate_text_path(c);
      PM_TRY(fs::path target, under_libraries(libs, relative));
      // Slashes at the end go, as one is put in when joining: the base "repo//" and "g/a" give
      // "repo/g/a".
      std::string_view base = *lib->url;
      while (base.ends_with('/'))
        base.remove_suffix(1);
      jobs.push_back(
          {fmt::format("{}/{}", base, relative), target, lib->sha1, lib->size.value_or(0)});
      plan.class_path.push_back(target);
    } else {
      // A library that has only a natives jar comes here too, after that jar was planned above.
      libraries_log().debug("library {} has no source, skipping", lib->name);
    }
  }
  return plan;
}

namespace {

// Every natives folder gets these, whether jars were unpacked into it or not.
constexpr std::array<const char*, 4> kNativesSubfolders{"java", "lwjgl", "jna", "netty"};

Status make_subfolders(const fs::path& folder) {
  for (const char* sub : kNativesSubfolders) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
    if (ec) return CoreError::io(folder / sub, ec);
  }
  return {};
}

// Copies the first `count` bytes of `from` into the open output.
Status copy_prefix(const fs::path& from, std::uint64_t count, platform::OutputFile& out,
                   const fs::path& target) {
  // Nothing to copy, as when the very first piece of an entry differs or a matched file is empty.
  if (count == 0) return {};
  std::ifstream in(from, std::ios::binary);
  std::string buffer(std::min<std::uint64_t>(count, 65536), '\0');
  while (count > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(count, buffer.size()));
    in.read(buffer.data(), want);
    // The count was taken earlier, so exactly that many bytes must come. Fewer mean that the file
    // has shrunk since or could not be opened or read.
    if (in.gcount() != want)
      return CoreError::io(from, SourceError::plain("файл изменился, пока его читали"));
    if (auto ec = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(want))))
      return CoreError::io(target, ec);
    count -= static_cast<std::uint64_t>(want);
  }
  return {};
}

// One unpacking of the natives jars into a version's folder. As long as every entry holds the
// bytes of the file of its name already there, nothing is written: a folder that is right stays
// as it is, and a library a running game has loaded is never replaced for nothing. From the first
// entry that differs on, the files go into a folder of their own beside it (those found right so
// far copied over), which takes the old folder's place in one step once every jar is in: a jar
// refused half-way, or a kill at any moment, leaves the old folder whole.
class NativesUnpacking {
 public:
  // staging_ is built from folder_, not from the argument just moved from; this needs folder_ to
  // stay declared before it.
  explicit NativesUnpacking(fs::path folder)
      : folder_(std::move(folder)), staging_(folder_.string() + ".part") {}
  // The destructor deletes the staging folder, so a copy would delete it while the other object
  // still writes there.
  NativesUnpacking(const NativesUnpacking&) = delete;
  NativesUnpacking& operator=(const NativesUnpacking&) = delete;
  ~NativesUnpacking() {
    std::error_code ignored;
    // Reached with the flag set when something failed after stage() created the folder; the old
    // natives folder is not touched.
    if (staging_left_) fs::remove_all(staging_, ignored);
  }

  // What an earlier unpacking, cut short, left beside the folder.
  Status begin() {
    std::error_code ec;
    const bool stale = fs::exists(fs::symlink_status(staging_, ec));
    // Looking up a missing path may leave an error in ec, which would be taken for a failed
    // removal below.
    ec.clear();
    if (stale) fs::remove_all(staging_, ec);
    if (ec) return CoreError::io(staging_, ec);
    // stage() creates a single level, so the parent has to exist by then.
    fs::create_directories(folder_.parent_path(), ec);
    if (ec) return CoreError::io(folder_.parent_path(), ec);
    return {};
  }

  // The reader's current entry, as the file `name` of the folder.
  Status entry(ArchiveReader& reader, const std::string& name) {
    // Compares while staged_ is false and writes once it is true. The change can come before the
    // first piece, between pieces, or after the last one.
    const fs::path present = folder_ / name;
    std::ifstream old;
    if (!staged_) {
      std::error_code ec;
      // A link, a folder or a missing file counts as different and starts the staging at once.
      if (fs::is_regular_file(fs::symlink_status(present, ec))) old.open(present, std::ios::binary);
      if (!old.is_open()) PM_TRY_VOID(stage());
    }
    platform::OutputFile out;
    const fs::path target = staging_ / name;
    // When still comparing, out stays closed until start_writing opens it at the first difference.
    if (staged_) {
      if (auto ec = out.open(target)) return CoreError::io(target, ec);
    }
    std::uint64_t same = 0;  // bytes found equal to the old file's
    std::string theirs;
    Status failed;
    Status read = reader.read_chunks(present, [&](std::string_view piece) {
      if (!staged_) {
        // Reads as many bytes of the old file as the piece holds, so both stay at the same offset.
        // An old file that ends early gives a short count and so differs.
        theirs.resize(piece.size());
        old.read(theirs.data(), static_cast<std::streamsize>(piece.size()));
        if (static_cast<std::size_t>(old.gcount()) == piece.size() && theirs == piece) {
          same += piece.size();
          return true;
        }
        // The pieces that matched were not kept, so start_writing takes their bytes from the old
        // file. With pieces of 100 bytes and a difference in the third, same is 200; the third
        // piece is then written below, and later ones go straight there.
        failed = start_writing(present, same, out, target);
        if (!failed.ok()) return false;
      }
      if (auto ec = out.write(piece)) {
        failed = CoreError::io(target, ec);
        return false;
      }
      return true;
    });
    if (!read.ok()) return read;
    if (!failed.ok()) return failed;
    if (!staged_) {
      // Every byte matched: the old file is this entry unless it goes on past it.
      if (old.peek() == std::ifstream::traits_type::eof()) {
        // Remembered because a later entry may still differ, and stage() must then copy this file
        // into the new folder.
        matched_.insert(name);
        return {};
      }
      // The entry matched but the old file is longer, say 10 bytes against 12. Copying the first
      // 10 gives the whole entry.
      PM_TRY_VOID(start_writing(present, same, out, target));
    }
    if (auto ec = out.close()) return CoreError::io(target, ec);
    return {};
  }

  // Puts the new folder in place when anything differed; the folder has its subfolders either
  // way.
  Status finish() {
    // Nothing differed, so files that no jar names stay as well. A folder that was rebuilt holds
    // only what the jars gave.
    if (!staged_) return make_subfolders(folder_);
    // Made before the exchange, so the new folder is complete when it takes its place.
    PM_TRY_VOID(make_subfolders(staging_));
    if (auto ec = platform::exchange_folder(staging_, folder_)) return CoreError::io(folder_, ec);
    // The old folder now stands at the staging name.
    std::error_code ec;
    // The new natives are in place already, so failing to remove the old ones is only a warning;
    // begin() clears them next time.
    fs::remove_all(staging_, ec);
    if (ec) {
      libraries_log().warn("could not remove the former natives {}: {}", path_text(staging_),
                           ec.message());
    }
    // Cleared even if the removal failed, so the destructor does not try it again.
    staging_left_ = false;
    return {};
  }

 private:
  // The first difference: the new folder, with what was found right so far.
  Status stage() {
    std::error_code ec;
    fs::create_directory(staging_, ec);
    if (ec) return CoreError::io(staging_, ec);
    staged_ = true;
    // Set before the copying, so a failure there still has the folder removed by the destructor.
    staging_left_ = true;
    // Copied through our own writer: the library's copy takes a short write on a full disk
    // for an input/output error, and the player would read of a broken disk.
    for (const std::string& name : matched_) {
      const fs::path from = folder_ / name;
      const fs::path to = staging_ / name;
      const std::uint64_t size = fs::file_size(from, ec);
      if (ec) return CoreError::io(from, ec);
      platform::OutputFile out;
      if (auto failed = out.open(to)) return CoreError::io(to, failed);
      PM_TRY_VOID(copy_prefix(from, size, out, to));
      if (auto failed = out.close()) return CoreError::io(to, failed);
    }
    matched_.clear();
    return {};
  }

  // An entry that differs after its first `same` bytes, which the old file holds too.
  Status start_writing(const fs::path& present, std::uint64_t same, platform::OutputFile& out,
                       const fs::path& target) {
    // stage() has to come first: it creates the folder in which target is opened.
    PM_TRY_VOID(stage());
    if (auto ec = out.open(target)) return CoreError::io(target, ec);
    // out stays open, for the caller still has to write the rest of the entry.
    return copy_prefix(present, same, out, target);
  }

  fs::path folder_;
  fs::path staging_;
  // Whether entries are written to staging_ or only compared; once set, it stays set.
  bool staged_ = false;
  // Whether the destructor has a staging folder to remove. Unlike staged_, it is cleared by
  // finish().
  bool staging_left_ = false;
  // Names found equal so far, used only until stage() has copied them.
  std::set<std::string> matched_;
};

}  // namespace

// Folders inside the jars are dropped: "a/x.dll" and "b/x.dll" both go to the file x.dll. An error
// in any jar returns before finish(), so the old folder stays in use.
Status extract_natives(const std::vector<NativesJar>& jars, const fs::path& folder) {
  NativesUnpacking unpacking(folder);
  PM_TRY_VOID(unpacking.begin());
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
      // Done before the exclusions are tested, so a prefix written with "/" also fits names stored
      // with backslashes.
      std::replace(name.begin(), name.end(), '\\', '/');
      // Prefixes are compared with the full name, before it is cut to its last part: "META-INF/"
      // leaves out everything below that folder.
      bool excluded = false;
      for (const auto& prefix : jar.exclude)
        excluded = excluded || name.starts_with(prefix);
      if (excluded) continue;
      // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is taken.
      std::string file = name.substr(name.rfind('/') + 1);
      // Nothing without a plain last name is written: it could not stay in the folder.
      if (!is_plain_component(file)) continue;
      PM_TRY_VOID(unpacking.entry(*reader, file));
    }
  }
  return unpacking.finish();
}

runtime::Task<Result<fs::path>> prepare_natives(std::vector<NativesJar> jars, fs::path data_root,
                                                std::string version_id) {
  // The id becomes a folder name, so it is checked before the path is built.
  PM_CO_TRY_VOID(require_file_name(version_id, "id версии"));
  fs::path folder = natives_dir(data_root, version_id);
  // Without jars nothing is compared or replaced: files already in the folder stay, and only the
  // subfolders are made.
  if (jars.empty()) {
    for (const char* sub : kNativesSubfolders) {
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
    co_return folder;
  }
  // Logged before the jars are moved into the task, after which their count would be gone.
  libraries_log().info("unpacking {} native jars into {}", jars.size(), path_text(folder));
  auto work = [jars = std::move(jars), folder]() -> Status {
    // An exception from the unpacking is turned into an error here, so the caller meets one kind
    // of failure; the staging folder is removed as the stack unwinds.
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
