// The game maker's documents: the version manifest, version documents (also the `profile` of a
// loader profile) and asset indexes, read into records; and their fetching along the chain of
// SHA-1: manifest (never cached) -> version document -> asset index -> objects, the documents
// cached in the data folder and used while their SHA-1 is still the one listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/download.hpp"
#include "core/foundation/file_host.hpp"
#include "core/installation/libraries.hpp"

namespace pellomire::core {

struct LatestVersions {
  std::string release;
  std::string snapshot;
};

struct VersionEntry {
  std::string id;
  std::string type;
  std::string url;
  std::string sha1;
  std::optional<std::string> release_time;
};

struct VersionManifest {
  LatestVersions latest;
  std::vector<VersionEntry> versions;
};

struct JavaVersionRef {
  std::uint32_t major_version = 0;
};

struct AssetIndexRef {
  std::string id;
  std::string sha1;
  std::uint64_t size = 0;
  std::uint64_t total_size = 0;
  std::string url;
};

struct Download {
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct VersionDownloads {
  Download client;
  std::optional<Download> server;
};

// One text, or several in order.
using ArgumentValue = std::variant<std::string, std::vector<std::string>>;

struct ConditionalArgument {
  std::vector<Rule> rules;
  ArgumentValue value;
};

// A plain text, or a value that applies when its rules allow it.
using Argument = std::variant<std::string, ConditionalArgument>;

struct Arguments {
  std::vector<Argument> game;
  std::vector<Argument> jvm;
};

struct Logging {
  std::optional<LoggingSide> client;
};

struct SidedData {
  std::string client;
  std::string server;
};

// A mod loader's install program.
struct Processor {
  std::string jar;
  std::vector<std::string> classpath;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> sides;
  std::optional<std::map<std::string, std::string>> outputs;
};

struct VersionInfo {
  std::string id;
  std::optional<std::string> inherits_from;
  std::string main_class;
  std::optional<std::string> type;
  std::optional<JavaVersionRef> java_version;
  std::optional<AssetIndexRef> asset_index;
  std::optional<std::string> assets;
  std::optional<VersionDownloads> downloads;
  std::vector<Library> libraries;
  std::optional<Arguments> arguments;
  std::optional<std::string> minecraft_arguments;
  std::optional<Logging> logging;
  std::optional<std::vector<Processor>> processors;
  std::optional<std::map<std::string, SidedData>> data;
};

struct AssetObject {
  std::string hash;
  std::uint64_t size = 0;
};

struct AssetIndex {
  std::map<std::string, AssetObject> objects;
  std::optional<bool> map_to_resources;
};

// The version manifest's address: the game maker's service (a setting of the build) and
// "/mc/game/version_manifest_v2.json".
std::string version_manifest_url();
// The asset object host's address of an object: "/", its first two characters, "/", the hash.
std::string asset_url(std::string_view hash);

// The first entry whose id equals the text byte for byte.
const VersionEntry* find_version(const std::vector<VersionEntry>& versions, std::string_view id);

// Fetches the version manifest and gives the wanted version's document through the cache.
runtime::Task<Result<VersionInfo>> load_version_info(std::filesystem::path data_root,
                                                     std::string version);
// The asset index through the cache; every hash in it is 40 hexadecimal digits.
runtime::Task<Result<AssetIndex>> load_asset_index(std::filesystem::path data_root,
                                                   AssetIndexRef ref);
// One job per object, stored by hash.
std::vector<DownloadJob> asset_download_jobs(const std::filesystem::path& data_root,
                                             const AssetIndex& index);
// Writes the bytes as the whole file, making its folders first; no temporary file.
runtime::Task<Status> store_document(std::filesystem::path file, std::string bytes);

using json::document_context;

// An unsigned JSON document: the body of a GET, at most `max_body` bytes of it, read as a T. A
// body that does not read went wrong on the way and is fetched again as get_bytes fetches
// again; when it stays unreadable, `Json` names the address and `document`, what it holds for
// the player.
template <class T>
runtime::Task<Result<T>> get_json(std::string url, std::uint64_t max_body,
                                  std::string document = {}) {
  std::string context = document_context(url, document);
  std::optional<T> read;
  BodyJudge reads = [&read, &context](std::string_view body) -> Status {
    auto parsed = json::from_text<T>(body);
    if (!parsed.ok()) return json::to_core_error(context, parsed.error());
    read = std::move(parsed).value();
    return {};
  };
  PM_CO_TRY_VOID(
      co_await get_bytes(std::move(url), max_body, std::move(document), std::move(reads)));
  co_return std::move(*read);
}

// Refuses a version document whose id, asset index id or logging file id would not stay one
// plain file name.
Status check_version_names(const VersionInfo& info);

// Appends the client jar's job (from the prepared record's `downloads.client`, stored as
// versions/{id}/{id}.jar of the game's own version id) and gives its path; `Other` when the
// record has no `downloads`.
Result<std::filesystem::path> client_jar_job(const VersionInfo& prepared, std::string_view game_id,
                                             const std::filesystem::path& data_root,
                                             std::vector<DownloadJob>& jobs);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<LatestVersions> {
  static constexpr std::string_view expecting = "struct LatestVersions";
  static constexpr auto fields = Fields{
      field("release", &LatestVersions::release, FieldMode::Required),
      field("snapshot", &LatestVersions::snapshot, FieldMode::Required),
  };
};

template <>
struct Record<VersionEntry> {
  static constexpr std::string_view expecting = "struct VersionEntry";
  static constexpr auto fields = Fields{
      field("id", &VersionEntry::id, FieldMode::Required),
      field("type", &VersionEntry::type, FieldMode::Required),
      field("url", &VersionEntry::url, FieldMode::Required),
      field("sha1", &VersionEntry::sha1, FieldMode::Required),
      field("release_time", &VersionEntry::release_time),
  };
};

template <>
struct Record<VersionManifest> {
  static constexpr std::string_view expecting = "struct VersionManifest";
  static constexpr auto fields = Fields{
      field("latest", &VersionManifest::latest, FieldMode::Required),
      field("versions", &VersionManifest::versions, FieldMode::Required),
  };
};

template <>
struct Record<JavaVersionRef> {
  static constexpr std::string_view expecting = "struct JavaVersionRef";
  static constexpr auto fields =
      Fields{field("majorVersion", &JavaVersionRef::major_version, FieldMode::Required)};
};

template <>
struct Record<AssetIndexRef> {
  static constexpr std::string_view expecting = "struct AssetIndexRef";
  static constexpr auto fields = Fields{
      field("id", &AssetIndexRef::id, FieldMode::Required),
      field("sha1", &AssetIndexRef::sha1, FieldMode::Required),
      field("size", &AssetIndexRef::size, FieldMode::Required),
      field("totalSize", &AssetIndexRef::total_size),
      field("url", &AssetIndexRef::url, FieldMode::Required),
  };
};

template <>
struct Record<Download> {
  static constexpr std::string_view expecting = "struct Download";
  static constexpr auto fields = Fields{
      field("sha1", &Download::sha1, FieldMode::Required),
      field("size", &Download::size, FieldMode::Required),
      field("url", &Download::url, FieldMode::Required),
  };
};

template <>
struct Record<VersionDownloads> {
  static constexpr std::string_view expecting = "struct VersionDownloads";
  static constexpr auto fields = Fields{
      field("client", &VersionDownloads::client, FieldMode::Required),
      field("server", &VersionDownloads::server),
  };
};

// A text, or a list of texts.
template <>
struct Codec<ArgumentValue> {
  static bool decode(Cursor& c, ArgumentValue& out);
  static void encode(Writer& w, const ArgumentValue& v);
};

template <>
struct Record<ConditionalArgument> {
  static constexpr std::string_view expecting = "struct variant Argument::Conditional";
  static constexpr auto fields = Fields{
      field("rules", &ConditionalArgument::rules),
      field("value", &ConditionalArgument::value, FieldMode::Required),
  };
};

// A text, or the conditional form as an object (never as an array); every failure inside the
// element reads the same to the caller.
template <>
struct Codec<Argument> {
  static bool decode(Cursor& c, Argument& out);
  static void encode(Writer& w, const Argument& v);
};

template <>
struct Record<Arguments> {
  static constexpr std::string_view expecting = "struct Arguments";
  static constexpr auto fields = Fields{
      field("game", &Arguments::game),
      field("jvm", &Arguments::jvm),
  };
};

template <>
struct Record<Logging> {
  static constexpr std::string_view expecting = "struct Logging";
  static constexpr auto fields = Fields{field("client", &Logging::client)};
};

template <>
struct Record<SidedData> {
  static constexpr std::string_view expecting = "struct SidedData";
  static constexpr auto fields = Fields{
      field("client", &SidedData::client, FieldMode::Required),
      field("server", &SidedData::server),
  };
};

template <>
struct Record<Processor> {
  static constexpr std::string_view expecting = "struct Processor";
  static constexpr auto fields = Fields{
      field("jar", &Processor::jar, FieldMode::Required),
      field("classpath", &Processor::classpath),
      field("args", &Processor::args),
      field("sides", &Processor::sides),
      field("outputs", &Processor::outputs),
  };
};

template <>
struct Record<VersionInfo> {
  static constexpr std::string_view expecting = "struct VersionInfo";
  static constexpr auto fields = Fields{
      field("id", &VersionInfo::id, FieldMode::Required),
      field("inheritsFrom", &VersionInfo::inherits_from),
      field("mainClass", &VersionInfo::main_class, FieldMode::Required),
      field("type", &VersionInfo::type),
      field("javaVersion", &VersionInfo::java_version),
      field("assetIndex", &VersionInfo::asset_index),
      field("assets", &VersionInfo::assets),
      field("downloads", &VersionInfo::downloads),
      field("libraries", &VersionInfo::libraries),
      field("arguments", &VersionInfo::arguments),
      field("minecraftArguments", &VersionInfo::minecraft_arguments),
      field("logging", &VersionInfo::logging),
      field("processors", &VersionInfo::processors),
      field("data", &VersionInfo::data),
  };
};

template <>
struct Record<AssetObject> {
  static constexpr std::string_view expecting = "struct AssetObject";
  static constexpr auto fields = Fields{
      field("hash", &AssetObject::hash, FieldMode::Required),
      field("size", &AssetObject::size, FieldMode::Required),
  };
};

template <>
struct Record<AssetIndex> {
  static constexpr std::string_view expecting = "struct AssetIndex";
  static constexpr auto fields = Fields{
      field("objects", &AssetIndex::objects, FieldMode::Required),
      field("map_to_resources", &AssetIndex::map_to_resources),
  };
};

}  // namespace pellomire::core::json
