// The launcher's self-update: the update manifest `latest.json` and the check that finds it on
// the regions' file hosts, the version order, the package download, the minisign signature
// check and the replacement of the running executable.
//
// The check talks to each region's file host directly: its requests are not rewritten for the
// active region and never carry the file host's token, go over https only (redirects included)
// and read bounded bodies. Nothing is installed unless the package carries a minisign signature
// by the build's update key that holds for its exact bytes, whose trusted comment is signed too
// and names the file the package was offered as, holding the offered version.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/region.hpp"

namespace pellomire::core::update {

// ---------------------------------------------------------------------------------------------
// Versions

// A semantic version (semver 2.0): numbers without leading zeros, dot-separated pre-release
// identifiers after "-", build metadata after "+".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::string build;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: the three numbers, then a release above any of its pre-releases, then the
// pre-release identifiers one by one (numbers numerically and below words, words in byte order,
// a shorter list below a longer one it begins). Build metadata does not count.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// An RFC 3339 date-time: "2026-12-16T08:30:00Z", with an optional fraction and a "Z" or
// "+hh:mm" / "-hh:mm" offset ("T" and "Z" in either case); every field in its range.
bool is_rfc3339(std::string_view text);

// The name of the package this machine installs in a manifest's `platforms`: the system and the
// processor joined by "-" ("linux-x86_64", "windows-x86_64").
std::string_view platform_key();

// ---------------------------------------------------------------------------------------------
// The manifest

struct PlatformEntry {
  std::string url;
  // Base64 of the package's whole minisign signature file.
  std::string signature;
};

// `latest.json` as read: `version` (or `name` in its place), `notes`, `pub_date`, and either
// `platforms` or a top-level `url` with `signature`. Other members are skipped.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads and checks a manifest: the version a semantic version, `pub_date` (when present) an
// RFC 3339 time, and a package named either way. The error says what is wrong.
Result<UpdateManifest, std::string> read_manifest(std::string_view text);

// The package of the platform: the entry of `platforms` under `key`, else the top-level pair.
Result<PlatformEntry, std::string> package_for(const UpdateManifest& manifest,
                                               std::string_view key);

// ---------------------------------------------------------------------------------------------
// The check

// The regions in the order the check asks them: the active one, then every other one of the
// table in table order.
std::vector<Region> check_order(const Region& active, const std::vector<Region>& table);

// Each region's `latest.json`, parsed as an address; the first text that does not parse ends the
// list with the parser's reason.
Result<std::vector<std::string>, std::string> update_endpoints(const std::vector<Region>& regions);

struct CheckOptions {
  std::vector<std::string> endpoints;
  std::string current_version;
  // Each request's limit, body included.
  std::chrono::milliseconds request_timeout{20000};
};

// What a check found: an offered version above the running one, with its package.
struct FoundUpdate {
  std::string current_version;
  std::string version;
  // The manifest's `pub_date` as written, and its `notes`.
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  PlatformEntry package;
};

// Asks the endpoints in order and takes the first one that answers a valid manifest (an
// endpoint that fails or answers something else is passed over: a redirect off https, a body
// past bounds::kUpdateManifest). None when the offered version is not above the running one. Fails
// when an endpoint is not https, when no endpoint gave a valid manifest, or when that manifest
// has no package for this machine.
runtime::Task<Result<std::optional<FoundUpdate>>> check(CheckOptions options);

// The answer of `check_update`, written compact in this member order.
struct UpdateMetadata {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
};

// ---------------------------------------------------------------------------------------------
// Download and installation

// The download's progress: `started` once with the content length when the server gave one,
// `received` for every chunk written, in order, on the network thread.
struct DownloadCallbacks {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> received;
};

// What a package download may take: its size, and the time of the whole exchange.
struct DownloadLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
};

// Fetches the package into `target` through "`target`.part", renamed only once the whole body
// arrived; a failed download leaves neither file. Not rewritten for a region, no token; https
// only, redirects included. A body past `limits.max_bytes` (announced or sent) or an exchange
// past `limits.timeout` fails.
runtime::Task<Status> download_package(std::string url, std::filesystem::path target,
                                       DownloadCallbacks callbacks, DownloadLimits limits);

// A minisign public key: the key id and the Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key from the base64 text of a whole minisign public-key file (its comment line and its
// key line "RW...").
Result<PublicKey> read_public_key(std::string_view base64_file);

// The check of one minisign signature file over bytes that come piece by piece, only a running
// digest kept in either form. The prehashed form ("ED", what minisign writes by default) signs
// the BLAKE2b-512 of the bytes; the legacy form ("Ed") signs the bytes themselves, and Ed25519
// reads them only through the SHA-512 it takes of the signature's first half, the key and them.
class SignatureCheck {
 public:
  // Reads the base64 text of a whole signature file and matches its key id to the key.
  static Result<SignatureCheck> start(std::string_view base64_signature, const PublicKey& key);

  // The next piece of the signed bytes, in order.
  void update(std::string_view piece);
  // Checks the signature over what `update` took, then the global signature over the signature
  // and the trusted comment.
  Status finish();

  // The trusted comment, as the file gives it: vouched for only once `finish` succeeded.
  const std::string& trusted_comment() const;

  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks the base64 text of a whole minisign signature file against the bytes: the key id is
// the key's, the signature ("Ed" over the bytes, or "ED" over their BLAKE2b-512) holds, and the
// global signature over the signature and the trusted comment holds. Anything else fails.
Status verify_signature(std::string_view bytes, std::string_view base64_signature,
                        const PublicKey& key);

// The signed trusted comment ties the signature to the offer, so that a package signed once
// cannot be offered again as another version: it must name the package as minisign writes it,
// tab-separated "timestamp:<seconds>" and "file:<name>" (other fields allowed), with `file` the
// file name of the package's address, and that name must hold the offered version (not as a
// part of a longer number).
Status check_signed_file(std::string_view trusted_comment, std::string_view package_url,
                         std::string_view version);

// A downloaded package and what it was offered as.
struct SignedPackage {
  std::filesystem::path file;
  // Base64 of the whole minisign signature file.
  std::string signature;
  // The address it was downloaded from, and the offered version.
  std::string url;
  std::string version;
};

// Checks the package file against the signature, the key and the offer (check_signed_file),
// reading it a piece at a time: what a download is judged by before anything is asked of the
// player.
runtime::Task<Status> check_package(SignedPackage package, std::string public_key,
                                    std::uint64_t max_bytes);

// Checks the package as check_package does and only then replaces `target` in one step: the
// bytes read and checked, at most `max_bytes` of them, are written beside it as they are read,
// flushed to disk with `target`'s permissions and renamed over it. A failure leaves `target` as
// it was and nothing beside it.
runtime::Task<Status> install_package(SignedPackage package, std::string public_key,
                                      std::uint64_t max_bytes, std::filesystem::path target);

}  // namespace pellomire::core::update

namespace pellomire::core::json {

template <>
struct Record<update::PlatformEntry> {
  static constexpr std::string_view expecting = "struct PlatformEntry";
  static constexpr auto fields = Fields{
      field("url", &update::PlatformEntry::url, FieldMode::Required),
      field("signature", &update::PlatformEntry::signature, FieldMode::Required),
  };
};

template <>
struct Record<update::UpdateMetadata> {
  static constexpr std::string_view expecting = "struct UpdateMetadata";
  static constexpr auto R = FieldMode::Required;
  static constexpr auto fields = Fields{
      field("rid", &update::UpdateMetadata::rid, R),
      field("currentVersion", &update::UpdateMetadata::current_version, R),
      field("version", &update::UpdateMetadata::version, R),
      field("date", &update::UpdateMetadata::date, R),
      field("body", &update::UpdateMetadata::body, R),
      field("rawJson", &update::UpdateMetadata::raw_json, R),
  };
};

}  // namespace pellomire::core::json
