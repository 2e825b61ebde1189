// A pack's signed manifest: the records it is read into, the rule for the paths it names, and
// its fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"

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
// no "\", ":", <>"|?* or control character anywhere (so no drive, stream, UNC or device
// prefix, nothing Windows refuses in a name), no component that is a reserved Windows device
// name with or without an extension (CON, PRN, AUX, NUL, COM0-9, LPT0-9, their
// superscript-digit forms, CONIN$, CONOUT$), and no component ending in a dot or a blank, which
// Windows would silently drop. A signed manifest must not be able to reach
// outside the game folder, on any system.
bool is_safe_pack_path(std::string_view path);

// Fetches the manifest and its ".sig", verifies it with the build's key, reads it, and refuses
// a schema other than 1, any path that breaks is_safe_pack_path, and two paths that one game
// folder cannot hold side by side (equal but for letter case, which Windows takes for one file;
// a file that is also the folder of another), in the manifest's files alone or with any part,
// before anything is written. Nothing is cached or logged.
runtime::Task<Result<Manifest>> fetch_manifest(std::string address);

// Reads a manifest body that has been verified already (the checks of fetch_manifest after the
// signature); `context` names the document in a Json error. A `managed_dirs` entry may end in
// "/" ("mods/" is the folder "mods"); it is checked, and kept, without it.
Result<Manifest> read_manifest(std::string_view body, const std::string& context);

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
  static constexpr auto fields = Fields{
      field("type", &LoaderRef::type, FieldMode::Required),
      field("version", &LoaderRef::version, FieldMode::Required),
      field("profile", &LoaderRef::profile, FieldMode::Required),
  };
};

template <>
struct Record<JavaRef> {
  static constexpr std::string_view expecting = "struct JavaRef";
  static constexpr auto fields = Fields{
      field("major", &JavaRef::major, FieldMode::Required),
  };
};

template <>
struct Record<ServerRef> {
  static constexpr std::string_view expecting = "struct ServerRef";
  static constexpr auto fields = Fields{
      field("host", &ServerRef::host, FieldMode::Required),
      field("port", &ServerRef::port, FieldMode::Required),
  };
};

template <>
struct Record<AuthRef> {
  static constexpr std::string_view expecting = "struct AuthRef";
  static constexpr auto fields = Fields{
      field("api", &AuthRef::api, FieldMode::Required),
  };
};

template <>
struct Record<FileEntry> {
  static constexpr std::string_view expecting = "struct FileEntry";
  static constexpr auto fields = Fields{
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
  static constexpr auto fields = Fields{
      field("id", &Part::id, FieldMode::Required),
      field("name", &Part::name, FieldMode::Required),
      field("testers", &Part::testers),
      field("files", &Part::files),
  };
};

template <>
struct Record<Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  static constexpr auto fields = Fields{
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
