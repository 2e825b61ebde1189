#include "core/installation/meta.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/settings.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& meta_log() {
  return log::target("pellomire_core::meta");
}

bool is_sha1_hex(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// How the two cached documents differ.
struct CachedKind {
  const char* hit_line;
  const char* miss_line;
  const char* name;  // for the player, with the document's id
};
constexpr CachedKind kVersionDocument{"manifest {} taken from cache", "downloading manifest {}",
                                      "документ версии {}"};
constexpr CachedKind kAssetIndex{"asset index {} taken from cache", "downloading asset index {}",
                                 "индекс ресурсов {}"};

template <class T>
Result<T> parse_document(std::string_view body, std::string context) {
  auto parsed = json::from_text<T>(body);
  if (!parsed.ok()) return json::to_core_error(std::move(context), parsed.error());
  return std::move(parsed).value();
}

// The document at `url` through its cache file `folder/{id}.json`, which is used while its
// SHA-1 is the listed one. A download whose SHA-1 differs went wrong on the way and is fetched
// again; one that stays wrong, or that is longer than `max_body`, is refused and stored
// nowhere. A body of the listed SHA-1 is the published document, so one that does not read
// would read no better fetched again.
template <class T>
runtime::Task<Result<T>> cached_document(fs::path folder, std::string id, std::string sha1,
                                         std::string url, std::uint64_t max_body, CachedKind kind) {
  fs::path file = folder / fmt::format("{}.json", id);
  if (co_await file_has_sha1(file, sha1)) {
    meta_log().debug(fmt::runtime(kind.hit_line), id);
    auto read = [file] {
      std::string bytes;
      std::error_code ec = platform::read_file(file, bytes);
      return std::pair{ec, std::move(bytes)};
    };
    auto [ec, bytes] = co_await runtime::blocking(std::move(read));
    if (ec) co_return CoreError::io(file, ec);
    co_return parse_document<T>(
        bytes, document_context(path_text(file), fmt::format(fmt::runtime(kind.name), id)));
  }
  meta_log().debug(fmt::runtime(kind.miss_line), id);
  BodyJudge listed_digest = [&file, &sha1](std::string_view body) -> Status {
    std::string actual = sha1_hex(body);
    if (!digest_equal(actual, sha1)) return CoreError::checksum_mismatch(file, sha1, actual);
    return {};
  };
  std::string document = fmt::format(fmt::runtime(kind.name), id);
  PM_CO_TRY(std::string body,
            co_await get_bytes(url, max_body, document, std::move(listed_digest)));
  PM_CO_TRY_VOID(co_await store_document(file, body));
  co_return parse_document<T>(body, document_context(url, document));
}

}  // namespace

std::string version_manifest_url() {
  return build_settings().game_meta_base + "/mc/game/version_manifest_v2.json";
}

std::string asset_url(std::string_view hash) {
  return fmt::format("{}/{}/{}", build_settings().game_assets_base, hash.substr(0, 2), hash);
}

const VersionEntry* find_version(const std::vector<VersionEntry>& versions, std::string_view id) {
  for (const auto& v : versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

Status check_version_names(const VersionInfo& info) {
  PM_TRY_VOID(require_file_name(info.id, "id версии"));
  if (info.asset_index) PM_TRY_VOID(require_file_name(info.asset_index->id, "assetIndex.id"));
  if (info.logging && info.logging->client) {
    PM_TRY_VOID(require_file_name(info.logging->client->file.id, "logging.client.file.id"));
  }
  return {};
}

runtime::Task<Result<VersionInfo>> load_version_info(fs::path data_root, std::string version) {
  PM_CO_TRY(VersionManifest manifest,
            co_await get_json<VersionManifest>(version_manifest_url(), bounds::kVersionManifest,
                                               "список версий Minecraft"));
  const VersionEntry* entry = find_version(manifest.versions, version);
  if (entry == nullptr) co_return CoreError::version_not_found(version);
  PM_CO_TRY_VOID(require_file_name(entry->id, "id версии"));
  PM_CO_TRY(VersionInfo info, co_await cached_document<VersionInfo>(
                                  meta_dir(data_root), entry->id, entry->sha1, entry->url,
                                  bounds::kVersionDocument, kVersionDocument));
  PM_CO_TRY_VOID(check_version_names(info));
  co_return info;
}

runtime::Task<Result<AssetIndex>> load_asset_index(fs::path data_root, AssetIndexRef ref) {
  PM_CO_TRY_VOID(require_file_name(ref.id, "assetIndex.id"));
  // The version document gives the index's size: not a byte more is taken, nor ever more than
  // any real index could hold.
  std::uint64_t max_body = bounds::kAssetIndex;
  if (ref.size > 0) max_body = std::min(ref.size, max_body);
  PM_CO_TRY(AssetIndex index,
            co_await cached_document<AssetIndex>(asset_indexes_dir(data_root), ref.id, ref.sha1,
                                                 ref.url, max_body, kAssetIndex));
  for (const auto& [name, object] : index.objects) {
    if (!is_sha1_hex(object.hash)) {
      co_return CoreError::other(fmt::format(
          "В индексе ассетов {} у объекта «{}» поле hash не из 40 шестнадцатеричных цифр", ref.id,
          name));
    }
  }
  co_return index;
}

std::vector<DownloadJob> asset_download_jobs(const fs::path& data_root, const AssetIndex& index) {
  std::vector<DownloadJob> jobs;
  jobs.reserve(index.objects.size());
  for (const auto& [name, object] : index.objects) {
    jobs.push_back({asset_url(object.hash), asset_object_path(data_root, object.hash), object.hash,
                    object.size});
  }
  return jobs;
}

runtime::Task<Status> store_document(fs::path file, std::string bytes) {
  auto work = [file, bytes = std::move(bytes)]() -> Status {
    std::error_code ec;
    fs::path folder = file.parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    if (ec) return CoreError::io(folder, ec);
    fs::path temp = file;
    temp += ".tmp";
    if (auto failed = platform::save_file(file, temp, bytes, false))
      return CoreError::io(failed->path, failed->error);
    return {};
  };
  Status done = co_await runtime::blocking(std::move(work));
  co_return done;
}

Result<fs::path> client_jar_job(const VersionInfo& prepared, std::string_view game_id,
                                const fs::path& data_root, std::vector<DownloadJob>& jobs) {
  if (!prepared.downloads) {
    return CoreError::other(fmt::format("в манифесте {} нет блока downloads", prepared.id));
  }
  PM_TRY_VOID(require_file_name(game_id, "id версии"));
  fs::path jar = version_jar_path(data_root, game_id);
  const Download& client = prepared.downloads->client;
  jobs.push_back({client.url, jar, client.sha1, client.size});
  return jar;
}

}  // namespace pellomire::core

namespace pellomire::core::json {

namespace {

constexpr std::string_view kNoArgument = "data did not match any variant of untagged enum Argument";
constexpr std::string_view kNoArgumentValue =
    "data did not match any variant of untagged enum ArgumentValue";

// Reads the value that begins at `start` and ends before `end` on a cursor of its own, so a
// failure inside leaves no trace in the caller's error.
template <class T>
bool decode_apart(const Cursor& c, const Token* start, const Token* end, T& out) {
  JsonError scratch;
  Cursor sub(start, end, c.has_positions(), &scratch);
  return json::decode(sub, out) && sub.at_end();
}

// A text, or else a T that must begin with `opens` (an array or an object); anything else, a
// failure inside the T among them, is the one `no_match` text.
template <class T>
bool decode_text_or(Cursor& c, std::variant<std::string, T>& out, TokKind opens,
                    std::string_view no_match) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token* start = c.current();
  if (!c.skip_value()) return false;
  if (start->kind == TokKind::String) {
    out = std::string(start->s);
    return true;
  }
  T other{};
  if (start->kind == opens && decode_apart(c, start, c.current(), other)) {
    out = std::move(other);
    return true;
  }
  return c.fail(std::string(no_match), start);
}

template <class T>
void encode_text_or(Writer& w, const std::variant<std::string, T>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.string(*s);
  } else {
    json::encode(w, std::get<T>(v));
  }
}

}  // namespace

bool Codec<ArgumentValue>::decode(Cursor& c, ArgumentValue& out) {
  return decode_text_or(c, out, TokKind::BeginArray, kNoArgumentValue);
}

void Codec<ArgumentValue>::encode(Writer& w, const ArgumentValue& v) {
  encode_text_or(w, v);
}

bool Codec<Argument>::decode(Cursor& c, Argument& out) {
  return decode_text_or(c, out, TokKind::BeginObject, kNoArgument);
}

void Codec<Argument>::encode(Writer& w, const Argument& v) {
  encode_text_or(w, v);
}

}  // namespace pellomire::core::json
