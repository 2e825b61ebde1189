// A pack's signed manifest (the records it is read into and its fetch), and the
// synchronisation of the pack's files in its game folder against it.
//
// The synchronisation runs in two halves inside one preparation: `plan_sync` early, which only
// reads (so the player can be asked about their edited settings files before anything
// changes), and `apply_sync` at the end, followed by `save_ledger`. The ledger remembers, per
// pack, the manifest's SHA-1 of every default or optional file the launcher installed, found
// identical or left to the player, which is how a file the player edited is told from one the
// launcher put there.
//
// The manifest and the ledger given by reference are lent until the task has finished: await it
// where it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/runtime.hpp"

namespace pellomire::core {

enum class FilePolicy : std::uint8_t { Managed, Default, Optional };

struct LoaderRef {
  std::string type;
  std::string version;
  std::string profile;
};

struct JavaRef {
  std::uint32_t major = 0;
};

struct ServerRef {
  std::string host;
  std::uint16_t port = 0;
};

struct AuthRef {
  std::string api;
};

struct FileEntry {
  std::string path;
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
  FilePolicy policy = FilePolicy::Managed;
  std::optional<std::string> optional;
};

struct Part {
  std::string id;
  std::string name;
  bool testers = false;
  std::vector<FileEntry> files;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string id;
  std::string name;
  std::string minecraft;
  LoaderRef loader;
  JavaRef java;
  std::optional<ServerRef> server;
  std::optional<AuthRef> auth;
  std::vector<std::string> jvm_args;
  std::vector<std::string> managed_dirs;
  std::vector<FileEntry> files;
  std::vector<Part> parts;
};

// The rule for a path a manifest names inside the game folder (a file's `path`, a
// `managed_dirs` entry): relative, "/" between components, no empty, "." or ".." component,
// no "\", ":" or NUL anywhere (so no drive, UNC or device prefix), no component that is a
// reserved Windows device name with or without an extension (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, their superscript-digit forms, CONIN$, CONOUT$), and no component ending in a dot or
// a blank, which Windows would silently drop. A signed manifest must not be able to reach
// outside the game folder, on any system.
bool is_safe_pack_path(std::string_view path);

// Fetches the manifest and its ".sig", verifies it with the build's key, reads it, and refuses
// a schema other than 1 and any path that breaks is_safe_pack_path, before anything is written.
// Nothing is cached or logged.
runtime::Task<Result<Manifest>> fetch_manifest(std::string address);

// Reads a manifest body that has been verified already (the checks of fetch_manifest after the
// signature); `context` names the document in a Json error.
Result<Manifest> read_manifest(std::string_view body, const std::string& context);

// ---------------------------------------------------------------------------------------------
// File synchronisation

// What to do with settings files that both the pack and the player changed.
enum class DefaultsAnswer : std::uint8_t { Ask, Replace, Keep };

struct Ledger {
  // Path as the manifest spells it -> the manifest's SHA-1 of the version accepted for it.
  std::map<std::string, std::string> files;
};

struct SyncPlan {
  std::vector<FileEntry> download;                          // manifest order
  std::vector<std::filesystem::path> remove;                // full paths of stray files
  std::vector<FileEntry> ask;                               // manifest order
  std::vector<std::pair<std::string, std::string>> record;  // (path, sha1) found identical
  std::size_t unchanged = 0;
};

// A file's place in the game folder: the folder joined with the manifest's relative path.
std::filesystem::path pack_file_target(const std::filesystem::path& game_dir,
                                       std::string_view path);

// The path with the folder's prefix removed; the whole path when it lies outside the folder.
std::string relative_display(const std::filesystem::path& p, const std::filesystem::path& folder);

// Never fails: a missing or unreadable file is an empty ledger, silently; one that cannot be
// parsed is an empty ledger with a warning (the file stays until a successful save).
runtime::Task<Ledger> load_ledger(std::filesystem::path file);

// Written through a temporary file beside it and a rename, so a ledger is never half written.
runtime::Task<Status> save_ledger(std::filesystem::path file, const Ledger& ledger);

// Plans the pack's files against the game folder and the ledger. It changes nothing on disk
// and never fails. Every listed file that exists is hashed. Strays are plain files directly
// inside the manifest's `managed_dirs` and the folders of its managed files that the manifest
// does not list; the game folder itself is never scanned, a folder that leads out of the game
// folder through a symbolic link is not scanned, links are never strays, and the backup of a
// listed file ("<path>.bak") is never one.
runtime::Task<SyncPlan> plan_sync(std::filesystem::path game_dir, const Manifest& manifest,
                                  const Ledger& ledger);

// The paths of the asked files, in plan order: what the player is asked about.
std::vector<std::string> ask_paths(const SyncPlan& plan);

// The replace list apply_sync takes for an answer: the asked paths for "replace", else none.
std::vector<std::string> replace_list(const SyncPlan& plan, DefaultsAnswer answer);

// The line that sums the plan up before it is carried out.
std::string plan_summary(const SyncPlan& plan);

// The asked paths as the log writes them: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

// Carries the plan out: strays removed, asked files backed up and replaced (those in
// `replace`) or kept (recorded in the ledger with the pack's SHA-1), identical files recorded,
// then every file to fetch downloaded with stage content, and the ledger updated for the
// non-managed ones. Work done before a failure stays done; the caller saves the ledger only
// after success.
runtime::Task<Status> apply_sync(std::filesystem::path game_dir, SyncPlan plan,
                                 std::vector<std::string> replace, Ledger& ledger,
                                 std::shared_ptr<ProgressSink> sink);

// Copies the file to "<its name>.bak" beside it, overwriting an older backup.
runtime::Task<Status> back_up_file(std::filesystem::path target);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<FilePolicy> {
  static constexpr std::string_view expecting = "enum FilePolicy";
  static constexpr std::array<std::string_view, 3> names{"managed", "default", "optional"};
};

// A policy is its name, or an object whose one member is the name with the value null.
template <>
struct Codec<FilePolicy> {
  static bool decode(Cursor& c, FilePolicy& out);
  static void encode(Writer& w, FilePolicy v) { w.string(enum_name(v)); }
};

template <>
struct Record<LoaderRef> {
  static constexpr std::string_view expecting = "struct LoaderRef";
  static constexpr auto fields = std::tuple{
      field("type", &LoaderRef::type, FieldMode::Required),
      field("version", &LoaderRef::version, FieldMode::Required),
      field("profile", &LoaderRef::profile, FieldMode::Required),
  };
};

template <>
struct Record<JavaRef> {
  static constexpr std::string_view expecting = "struct JavaRef";
  static constexpr auto fields = std::tuple{
      field("major", &JavaRef::major, FieldMode::Required),
  };
};

template <>
struct Record<ServerRef> {
  static constexpr std::string_view expecting = "struct ServerRef";
  static constexpr auto fields = std::tuple{
      field("host", &ServerRef::host, FieldMode::Required),
      field("port", &ServerRef::port, FieldMode::Required),
  };
};

template <>
struct Record<AuthRef> {
  static constexpr std::string_view expecting = "struct AuthRef";
  static constexpr auto fields = std::tuple{
      field("api", &AuthRef::api, FieldMode::Required),
  };
};

template <>
struct Record<FileEntry> {
  static constexpr std::string_view expecting = "struct FileEntry";
  static constexpr auto fields = std::tuple{
      field("path", &FileEntry::path, FieldMode::Required),
      field("sha1", &FileEntry::sha1, FieldMode::Required),
      field("size", &FileEntry::size, FieldMode::Required),
      field("url", &FileEntry::url, FieldMode::Required),
      field("policy", &FileEntry::policy, FieldMode::Required),
      field("optional", &FileEntry::optional),
  };
};

template <>
struct Record<Part> {
  static constexpr std::string_view expecting = "struct Part";
  static constexpr auto fields = std::tuple{
      field("id", &Part::id, FieldMode::Required),
      field("name", &Part::name, FieldMode::Required),
      field("testers", &Part::testers),
      field("files", &Part::files),
  };
};

template <>
struct EnumNames<DefaultsAnswer> {
  static constexpr std::string_view expecting = "enum DefaultsAnswer";
  static constexpr std::array<std::string_view, 3> names{"ask", "replace", "keep"};
};

template <>
struct Record<Ledger> {
  static constexpr std::string_view expecting = "struct Ledger";
  static constexpr auto fields = std::tuple{
      field("files", &Ledger::files),
  };
};

template <>
struct Record<Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  static constexpr auto fields = std::tuple{
      field("schema", &Manifest::schema, FieldMode::Required),
      field("id", &Manifest::id, FieldMode::Required),
      field("name", &Manifest::name, FieldMode::Required),
      field("minecraft", &Manifest::minecraft, FieldMode::Required),
      field("loader", &Manifest::loader, FieldMode::Required),
      field("java", &Manifest::java, FieldMode::Required),
      field("server", &Manifest::server),
      field("auth", &Manifest::auth),
      field("jvm_args", &Manifest::jvm_args),
      field("managed_dirs", &Manifest::managed_dirs),
      field("files", &Manifest::files, FieldMode::Required),
      field("parts", &Manifest::parts),
  };
};

}  // namespace pellomire::core::json
