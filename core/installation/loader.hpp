// The pack's mod loader: its signed profile (the loader's own version document, which the
// preparation lays over the game's, and an install part), the jars and data files its install
// programs need, and the install programs themselves, Java programs run one after the other
// that write the loader's files (above all the patched client) from the game's.
//
// The profile decides which programs run on the player's computer, so it is verified like the
// manifests: its detached signature at its address followed by ".sig", checked against the
// build's pack key before a byte of it is read.
//
// The install programs run again unless there is proof that their work is done and whole:
// every listed output of every selected program is there with its listed SHA-1, and, where a
// program lists none, a completion mark written after the last program succeeded names this
// profile. A file half-written by a program that was killed is never taken for its output.
//
// A loader's own jars may come with no address at all: made by its install, not fetched (a real
// loader's installer unpacks them from itself). They are never downloaded; they are part of
// that proof, and missing or different after the install programs they fail the stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/installation/libraries.hpp"
#include "core/installation/meta.hpp"
#include "core/installation/sync.hpp"

namespace pellomire::core {

// A named value of the install programs' arguments: a file to download, a library path, or a
// text.
struct DataFile {
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};
struct DataLibrary {
  std::string coordinate;
};
struct DataLiteral {
  std::string value;
};
using DataValue = std::variant<DataFile, DataLibrary, DataLiteral>;

struct InstallSpec {
  // Jars the install programs need; only each entry's `downloads.artifact` is used.
  std::vector<Library> libraries;
  std::vector<Processor> processors;
  std::map<std::string, DataValue> data;
};

struct LoaderProfile {
  std::uint32_t schema = 0;
  std::string loader;
  std::string version;
  std::string minecraft;
  VersionInfo profile;
  InstallSpec install;
};

// A `data` name of kind "file" -> where download_loader_files put it.
using DownloadedData = std::map<std::string, std::filesystem::path>;
// Placeholder name -> text, for the install programs' arguments.
using ProcessorData = std::map<std::string, std::string>;

// How long one install program may run before it is killed.
inline constexpr std::chrono::milliseconds kProcessorLimit = std::chrono::minutes(10);

// Reads a profile whose signature holds and checks its schema (1) and that it was made for the
// pack's Minecraft version; `address` names it in a Json error.
Result<LoaderProfile> read_loader_profile(std::string_view body, const std::string& address,
                                          std::string_view minecraft);

// Fetches the profile the manifest's `loader.profile` names, with its signature, afresh every
// time. The manifest is lent until the task ends.
runtime::Task<Result<LoaderProfile>> fetch_loader_profile(const Manifest& manifest);

// The place of a "file" data value: "{loader}-{version}-{name}" in the data folder's meta
// folder; `Other` when that would not be one plain file name there.
Result<std::filesystem::path> loader_data_file(const std::filesystem::path& data_root,
                                               const LoaderProfile& profile, std::string_view name);

// Downloads the install libraries (under the libraries folder; not those the install programs
// make, whose artifact gives no address) and the "file" data values, in one batch with stage
// loader; refuses before anything is written a target that would leave its folder. The profile
// is lent until the task ends.
runtime::Task<Result<DownloadedData>> download_loader_files(std::filesystem::path data_root,
                                                            const LoaderProfile& profile,
                                                            std::shared_ptr<ProgressSink> sink);

// SIDE, MINECRAFT_JAR, MINECRAFT_VERSION, ROOT and LIBRARY_DIR, then every `data` value under
// its name (so a data value of one of those names wins).
Result<ProcessorData> processor_data(const std::filesystem::path& data_root,
                                     std::string_view game_version,
                                     const std::map<std::string, DataValue>& data,
                                     const DownloadedData& files);

// "[coordinate]" is the coordinate's path under the libraries folder; any other text has every
// "{NAME}" of the data map replaced by its value.
Result<std::string> substitute_processor_arg(std::string_view arg,
                                             const std::filesystem::path& libraries,
                                             const ProcessorData& data);

// The `Main-Class` of a jar's manifest. Blocking.
Result<std::string> read_main_class(const std::filesystem::path& jar);

// What a failed install program says went wrong, for the player: the last line of its error
// output (else of its standard output) that is no stack frame, the exception's message
// without "Caused by: " or "Exception in thread ..." before it; empty when it wrote nothing.
std::string processor_failure_line(std::string_view err, std::string_view out);

// The completion mark of a profile's install programs in the data folder's meta folder.
Result<std::filesystem::path> processors_mark(const std::filesystem::path& data_root,
                                              const LoaderProfile& profile);

// Runs the client's install programs of the profile, one after the other, with `java`, each
// with its class path joined by the platform's separator, unless the proof above shows their
// work done. A program that exits with anything but 0, or runs longer than `limit` (it is then
// killed), fails the stage with `ProcessorFailed`; so does a listed output that is missing or
// has another SHA-1 afterwards. The jars the install makes (of the loader's document and of its
// install part, with no address to fetch them from) are part of the proof, and once the
// programs have run (or when none is for the client) each must be there with its listed size
// and SHA-1: `Other` naming the first that is not. The profile is lent until the task ends.
runtime::Task<Status> run_processors(std::filesystem::path data_root, std::string game_version,
                                     const LoaderProfile& profile, DownloadedData files,
                                     std::filesystem::path java, std::shared_ptr<ProgressSink> sink,
                                     Platform platform,
                                     std::chrono::milliseconds limit = kProcessorLimit);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<DataFile> {
  static constexpr std::string_view expecting = "struct variant DataValue::File";
  static constexpr auto fields = Fields{
      field("sha1", &DataFile::sha1, FieldMode::Required),
      field("size", &DataFile::size, FieldMode::Required),
      field("url", &DataFile::url, FieldMode::Required),
  };
};

template <>
struct Record<DataLibrary> {
  static constexpr std::string_view expecting = "struct variant DataValue::Library";
  static constexpr auto fields =
      Fields{field("coordinate", &DataLibrary::coordinate, FieldMode::Required)};
};

template <>
struct Record<DataLiteral> {
  static constexpr std::string_view expecting = "struct variant DataValue::Literal";
  static constexpr auto fields = Fields{field("value", &DataLiteral::value, FieldMode::Required)};
};

// An object whose `kind` ("file", "library", "literal") names the variant, its members beside
// it; or an array of the kind followed by the variant's members in order.
template <>
struct Codec<DataValue> {
  static bool decode(Cursor& c, DataValue& out);
  static void encode(Writer& w, const DataValue& v);
};

template <>
struct Record<InstallSpec> {
  static constexpr std::string_view expecting = "struct InstallSpec";
  static constexpr auto fields = Fields{
      field("libraries", &InstallSpec::libraries, FieldMode::Required),
      field("processors", &InstallSpec::processors, FieldMode::Required),
      field("data", &InstallSpec::data, FieldMode::Required),
  };
};

template <>
struct Record<LoaderProfile> {
  static constexpr std::string_view expecting = "struct LoaderProfile";
  static constexpr auto fields = Fields{
      field("schema", &LoaderProfile::schema, FieldMode::Required),
      field("loader", &LoaderProfile::loader, FieldMode::Required),
      field("version", &LoaderProfile::version, FieldMode::Required),
      field("minecraft", &LoaderProfile::minecraft, FieldMode::Required),
      field("profile", &LoaderProfile::profile, FieldMode::Required),
      field("install", &LoaderProfile::install, FieldMode::Required),
  };
};

}  // namespace pellomire::core::json
