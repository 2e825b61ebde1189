// A Java runtime of the major version the game needs: the player's own (`java_override`) when
// it runs and fits, else the launcher's own in the data folder's java/{major}, else one fetched
// from the Java runtime service, checked by SHA-256 and unpacked there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/http.hpp"
#include "core/installation/meta.hpp"

namespace pellomire::core {

// A usable Java: handed to the loader's install programs and to the launch.
struct JavaRuntime {
  std::filesystem::path path;  // the executable
  std::string version;         // "17.0.9", "1.8.0_392"
  std::uint32_t major = 0;
};

// The runtime service's answer: a list of these.
struct RuntimePackage {
  std::string link;
  std::string checksum;  // SHA-256, hexadecimal
  std::uint64_t size = 0;
};
struct RuntimeBinary {
  RuntimePackage package;
};
struct RuntimeVersion {
  std::string semver;
};
struct RuntimeAsset {
  std::string release_name;
  RuntimeBinary binary;
  RuntimeVersion version;
};

// How long `java -version` may take before it counts as a Java that does not run.
inline constexpr std::chrono::seconds kJavaProbeLimit{30};

// The major the game's own version document asks for; 8 when it names none.
std::uint32_t needed_java_major(const VersionInfo& game);

// An override naming a folder: its bin/ and the platform's executable; anything else as it is.
std::filesystem::path find_java_executable(const std::filesystem::path& p,
                                           const Platform& platform);

// The major of a version text: 1.8.0_392 -> 8, 17.0.9 -> 17, 9-ea -> 9; 0 when unreadable.
std::uint32_t java_major(std::string_view version);
// Reads the standard error of `java -version`: the quoted version of the first line that
// holds "version".
Result<JavaRuntime> read_java_version(const std::filesystem::path& executable,
                                      std::string_view stderr_text);
// Runs `executable -version` (through the process runner, with kJavaProbeLimit) and reads it.
runtime::Task<Result<JavaRuntime>> java_major_of(std::filesystem::path executable);

// The runtime in `folder` when its executable runs and reports `need`; warnings otherwise.
runtime::Task<std::optional<JavaRuntime>> find_installed_java(std::filesystem::path folder,
                                                              Platform platform,
                                                              std::uint32_t need);

// The runtime service's query for a major and platform.
std::string runtime_query_url(std::string_view base, std::uint32_t major,
                              const RuntimePlatform& platform);

// Blocking: unpacks a runtime archive into `folder`, leaving out its top folder. An entry
// named outside the folder (an absolute name, a ".." part), a hard link, a symbolic link that
// is absolute or points out of the folder, and anything that would be written through a
// symbolic link fail the whole archive with `Archive` before it is placed.
Status unpack_java(const std::filesystem::path& archive, const std::filesystem::path& folder,
                   ArchiveKind kind);

// The record of an installed runtime's files (each with its size), inside its folder.
inline constexpr std::string_view kRuntimeRecord = "pellomire-files.json";
// Blocking: records every regular file below the runtime folder with its size, through a
// temporary file renamed into place. Written once the unpacked runtime is in its place.
Status write_runtime_record(const std::filesystem::path& folder);
// Blocking: none when the folder holds its record and every file listed there at its size;
// otherwise what is wrong, as a log line says it.
std::optional<std::string> runtime_flaw(const std::filesystem::path& folder);

// The Java stage of a preparation.
runtime::Task<Result<JavaRuntime>> ensure_java(std::filesystem::path data_root,
                                               std::optional<std::filesystem::path> java_override,
                                               std::uint32_t need,
                                               std::shared_ptr<ProgressSink> sink,
                                               Platform platform);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<JavaRuntime> {
  static constexpr std::string_view expecting = "struct JavaRuntime";
  static constexpr auto fields = Fields{
      field("path", &JavaRuntime::path, FieldMode::Required),
      field("version", &JavaRuntime::version, FieldMode::Required),
      field("major", &JavaRuntime::major, FieldMode::Required),
  };
};

template <>
struct Record<RuntimePackage> {
  static constexpr std::string_view expecting = "struct Package";
  static constexpr auto fields = Fields{
      field("link", &RuntimePackage::link, FieldMode::Required),
      field("checksum", &RuntimePackage::checksum, FieldMode::Required),
      field("size", &RuntimePackage::size, FieldMode::Required),
  };
};

template <>
struct Record<RuntimeBinary> {
  static constexpr std::string_view expecting = "struct Binary";
  static constexpr auto fields =
      Fields{field("package", &RuntimeBinary::package, FieldMode::Required)};
};

template <>
struct Record<RuntimeVersion> {
  static constexpr std::string_view expecting = "struct AssetVersion";
  static constexpr auto fields =
      Fields{field("semver", &RuntimeVersion::semver, FieldMode::Required)};
};

template <>
struct Record<RuntimeAsset> {
  static constexpr std::string_view expecting = "struct Asset";
  static constexpr auto fields = Fields{
      field("release_name", &RuntimeAsset::release_name, FieldMode::Required),
      field("binary", &RuntimeAsset::binary, FieldMode::Required),
      field("version", &RuntimeAsset::version, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
