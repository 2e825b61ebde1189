// The settings of the build: the community's hosts, its keys and identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellomire::core {

struct BuildSettings {
  std::string app_id;
  std::string site_url;
  std::string eu_files_base;
  std::string eu_api_base;
  std::string ru_files_base;
  std::string ru_api_base;
  std::string game_meta_base;
  std::string game_assets_base;
  std::string java_base;
  // Base64 of a minisign public key file; checks the launcher's own updates.
  std::string update_pubkey;
  // The largest update package the launcher downloads and installs, in bytes.
  std::uint64_t update_max_bytes = 0;
  // The most bytes a downloaded file takes when no document gives its size, in bytes. The demo
  // build's 1 GiB is several times the largest single file a pack needs (a Java archive is some
  // 50 to 200 MB, the heaviest mods and resource packs a few hundred), yet stops an endless body
  // long before a disk is full.
  std::uint64_t download_max_bytes = 0;
  // The largest size a document that carries no signature (the game maker's version documents
  // and asset indexes, the Java service's answer) may give for one file, in bytes. Such a size
  // is taken on the server's word alone; the demo build's 512 MiB is well above the largest
  // such file (a Java runtime archive, a client jar) yet refuses a claim that would fill a disk.
  std::uint64_t unsigned_file_max_bytes = 0;
  // The largest skin or cape file the player may upload, in bytes: a larger one is refused
  // before it is read. The demo build's 4 MiB is what the launcher fetches of a texture to show
  // it, well above any real one (a few KiB at 64x64, rarely above 1 MiB in high definition).
  std::uint64_t texture_max_bytes = 0;
  // Base64 of the 32-byte Ed25519 key that checks the pack index and manifests.
  std::string pack_pubkey;
  std::string device_salt;
  // A CA certificate file trusted in addition to nothing else (development builds only).
  std::optional<std::string> ca_file;
};

// The settings compiled into the program; in a development build the file named by
// PELLOMIRE_SETTINGS replaces them. Read once; a file that cannot be read ends the program.
const BuildSettings& build_settings();

// Reads a settings file's text (the members of settings/demo.json; others, such as the demo
// community's "control_base", are skipped); none with the reason in `error` when it is not one.
std::optional<BuildSettings> parse_build_settings(const std::string& text,
                                                  std::string* error = nullptr);

// Tests replace the settings of the process before anything reads them.
void override_build_settings(BuildSettings s);

}  // namespace pellomire::core
