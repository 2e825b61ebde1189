// The Java libraries of a version document or a loader profile: the records, the rule language
// that switches them (and conditional game arguments) on and off for a platform, Maven
// coordinates and their paths under the libraries folder, the download plan with the class
// path, and the native libraries unpacked from legacy natives jars.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/download.hpp"

namespace pellomire::core {

struct Artifact {
  std::string path;  // relative to the libraries folder, "/" between the parts
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

// A loader's own jar is made by its install programs, not fetched: its artifact gives no
// address. It is on the class path all the same, and checked once the loader stage has run.
inline bool made_by_install(const Artifact& a) {
  return a.url.empty();
}

struct LibraryDownloads {
  std::optional<Artifact> artifact;
  std::optional<std::map<std::string, Artifact>> classifiers;
};

enum class RuleAction : std::uint8_t { Allow, Disallow };

struct OsRule {
  std::optional<OsName> name;
  std::optional<Arch> arch;
  std::optional<std::string> version;  // kept, never evaluated
};

struct Rule {
  RuleAction action = RuleAction::Allow;
  std::optional<OsRule> os;
  std::optional<std::map<std::string, nlohmann::json>> features;
};

struct Extract {
  std::vector<std::string> exclude;
};

struct Library {
  std::string name;
  std::optional<LibraryDownloads> downloads;
  std::vector<Rule> rules;
  // A Maven repository's base address, used when `downloads` has no artifact.
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> natives;
  std::optional<Extract> extract;
  // Given beside `url` by the loaders' Maven form: the jar is then checked with them.
  std::optional<std::string> sha1;
  std::optional<std::uint64_t> size;
};

// The rule walk: an empty list allows; a disallowing rule that applies wins wherever it stands;
// otherwise allowed when at least one rule applied. `features` holds the launch features that
// are on (none for libraries).
bool rules_allow(const std::vector<Rule>& rules, const Platform& platform,
                 const std::set<std::string>& features);

// The libraries whose rules allow them here and whose name carries no natives classifier of
// another platform, in list order.
std::vector<const Library*> platform_libraries(const std::vector<Library>& libraries,
                                               const Platform& platform);

// The fourth ":"-separated part of a Maven name when it is a natives classifier (at least 8
// bytes, beginning with "natives-").
std::optional<std::string> name_natives_classifier(std::string_view name);

struct LegacyNatives {
  const Artifact* artifact = nullptr;
  std::vector<std::string> exclude;
};

// The legacy natives jar of a library for the platform ("natives" key, "${arch}" filled in,
// looked up in `downloads.classifiers`), with the library's exclude list.
std::optional<LegacyNatives> legacy_natives_classifier(const Library& library,
                                                       const Platform& platform);

struct MavenCoordinate {
  std::string group;
  std::string artifact;
  std::string version;
  std::optional<std::string> classifier;
  std::string extension = "jar";
};

// group:artifact:version[:classifier][@extension]; the four messages quote the input whole.
Result<MavenCoordinate> parse_coordinate(std::string_view text);
// group/as/folders/artifact/version/artifact-version[-classifier].extension
std::filesystem::path coordinate_path(const MavenCoordinate& c);
// The libraries folder joined with the coordinate's path. Besides the coordinate messages it
// refuses a coordinate whose parts would lead out of the libraries folder.
Result<std::filesystem::path> library_path(const std::filesystem::path& libraries,
                                           std::string_view coordinate);
// A library's artifact `path` (relative, "/" between the parts) under the libraries folder;
// `Other` for one that would lead out of it.
Result<std::filesystem::path> library_artifact_path(const std::filesystem::path& libraries,
                                                    std::string_view relative);
// A short name for progress and log lines: "c 1.0" for "a.b:c:1.0".
std::string library_label(std::string_view name);

struct NativesJar {
  std::filesystem::path jar;
  std::vector<std::string> exclude;
};

struct LibraryPlan {
  // The library jars in class-path order (the client jar is not among them).
  std::vector<std::filesystem::path> class_path;
  std::vector<NativesJar> natives;
};

// Appends a download job for every library jar that applies here (but those made by the
// loader's install) and gives the class path and the legacy natives jars. Fails on a name that is
// no coordinate (for a library fetched from a repository address) and on a path that would leave
// the libraries folder.
Result<LibraryPlan> plan_libraries(const std::vector<Library>& libraries,
                                   const std::filesystem::path& data_root, const Platform& platform,
                                   std::vector<DownloadJob>& jobs);

// Makes the natives folder of the version (with its "java", "lwjgl", "jna" and "netty"
// subfolders) and unpacks the natives jars into it on the blocking pool; gives the folder.
runtime::Task<Result<std::filesystem::path>> prepare_natives(std::vector<NativesJar> jars,
                                                             std::filesystem::path data_root,
                                                             std::string version_id);

// Blocking: every file of the jars, less the excluded prefixes, by its last name component
// straight in the folder, with the four subfolders. A folder that holds all of them already is
// left as it stands; otherwise they are unpacked into a new folder beside it (its name followed
// by ".part"), which replaces the old one whole once every jar is in. A jar that is refused
// half-way, or a kill at any moment, leaves the old folder as it was and no new file behind.
Status extract_natives(const std::vector<NativesJar>& jars, const std::filesystem::path& folder);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<RuleAction> {
  static constexpr std::string_view expecting = "enum RuleAction";
  static constexpr std::array<std::string_view, 2> names{"allow", "disallow"};
};

template <>
struct Record<Artifact> {
  static constexpr std::string_view expecting = "struct Artifact";
  static constexpr auto fields = Fields{
      field("path", &Artifact::path, FieldMode::Required),
      field("sha1", &Artifact::sha1, FieldMode::Required),
      field("size", &Artifact::size, FieldMode::Required),
      field("url", &Artifact::url, FieldMode::Required),
  };
};

template <>
struct Record<LibraryDownloads> {
  static constexpr std::string_view expecting = "struct LibraryDownloads";
  static constexpr auto fields = Fields{
      field("artifact", &LibraryDownloads::artifact),
      field("classifiers", &LibraryDownloads::classifiers),
  };
};

template <>
struct Record<OsRule> {
  static constexpr std::string_view expecting = "struct OsRule";
  static constexpr auto fields = Fields{
      field("name", &OsRule::name),
      field("arch", &OsRule::arch),
      field("version", &OsRule::version),
  };
};

template <>
struct Record<Rule> {
  static constexpr std::string_view expecting = "struct Rule";
  static constexpr auto fields = Fields{
      field("action", &Rule::action, FieldMode::Required),
      field("os", &Rule::os),
      field("features", &Rule::features),
  };
};

template <>
struct Record<Extract> {
  static constexpr std::string_view expecting = "struct Extract";
  static constexpr auto fields = Fields{field("exclude", &Extract::exclude)};
};

template <>
struct Record<Library> {
  static constexpr std::string_view expecting = "struct Library";
  static constexpr auto fields = Fields{
      field("name", &Library::name, FieldMode::Required),
      field("downloads", &Library::downloads),
      field("rules", &Library::rules),
      field("url", &Library::url),
      field("natives", &Library::natives),
      field("extract", &Library::extract),
      field("sha1", &Library::sha1),
      field("size", &Library::size),
  };
};

}  // namespace pellomire::core::json
