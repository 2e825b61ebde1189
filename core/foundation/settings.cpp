/*
 * Turns the build's JSON settings into one process-wide BuildSettings, loaded on first use and
 * kept under g_mutex. build_settings calls load, which picks the text and hands it to
 * parse_build_settings; any failure there ends the process, so callers need no error path.
 */
#include "core/foundation/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/build_info.hpp"
#include "core/base/json.hpp"

namespace pellomire::core::json {

template <>
struct Record<BuildSettings> {
  static constexpr std::string_view expecting = "struct BuildSettings";
  static constexpr auto R = FieldMode::Required;
  // Binds each JSON member to its field. ca_file is the one not marked Required.
  static constexpr auto fields = Fields{
      field("app_id", &BuildSettings::app_id, R),
      field("site_url", &BuildSettings::site_url, R),
      field("eu_files_base", &BuildSettings::eu_files_base, R),
      field("eu_api_base", &BuildSettings::eu_api_base, R),
      field("ru_files_base", &BuildSettings::ru_files_base, R),
      field("ru_api_base", &BuildSettings::ru_api_base, R),
      field("game_meta_base", &BuildSettings::game_meta_base, R),
      field("game_assets_base", &BuildSettings::game_assets_base, R),
      field("java_base", &BuildSettings::java_base, R),
      field("update_pubkey", &BuildSettings::update_pubkey, R),
      field("update_max_bytes", &BuildSettings::update_max_bytes, R),
      field("download_max_bytes", &BuildSettings::download_max_bytes, R),
      field("unsigned_file_max_bytes", &BuildSettings::unsigned_file_max_bytes, R),
      field("texture_max_bytes", &BuildSettings::texture_max_bytes, R),
      field("pack_pubkey", &BuildSettings::pack_pubkey, R),
      field("device_salt", &BuildSettings::device_salt, R),
      field("ca_file", &BuildSettings::ca_file),
  };
};

}  // namespace pellomire::core::json

namespace pellomire::core {

namespace {

std::mutex g_mutex;
// Empty until the first build_settings or an override; guarded by g_mutex.
std::optional<BuildSettings> g_settings;

// Runs with g_mutex held when called from load, and std::exit does not unwind the stack, so the
// lock is never released. Exit handlers must not ask for the settings.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "settings of the build: %s\n", what.c_str());
  std::exit(2);
}

BuildSettings load() {
  std::string text = build_info::kSettingsJson;
  std::string source = "compiled-in settings";
  if (build_info::kDevelopment) {
    // An empty variable counts as unset and keeps the compiled-in text.
    if (const char* path = std::getenv("PELLOMIRE_SETTINGS"); path != nullptr && *path != '\0') {
      std::ifstream in(path, std::ios::binary);
      if (!in) die(std::string("cannot read ") + path);
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      source = path;
    }
  }
  std::string error;
  auto parsed = parse_build_settings(text, &error);
  if (!parsed) die(source + ": " + error);
  BuildSettings s = std::move(*parsed);
  // Outside development a ca_file is dropped even if the compiled-in text names one.
  if (!build_info::kDevelopment) s.ca_file.reset();
  return s;
}

}  // namespace

// On success `error` is left untouched; it may be null when the reason is not wanted.
std::optional<BuildSettings> parse_build_settings(const std::string& text, std::string* error) {
  auto parsed = json::from_text<BuildSettings>(text);
  if (!parsed.ok()) {
    if (error != nullptr) *error = parsed.error().text();
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// The reference outlives the lock, so readers use the object unguarded.
const BuildSettings& build_settings() {
  std::lock_guard lock(g_mutex);
  if (!g_settings) g_settings = load();
  return *g_settings;
}

void override_build_settings(BuildSettings s) {
  std::lock_guard lock(g_mutex);
  // Assigns into the object earlier references point to, hence the need to come before any reader.
  // With a value present, load is skipped, and neither the variable nor the compiled-in text is
  // read.
  g_settings = std::move(s);
}

}  // namespace pellomire::core
