// The player's settings (launcher.json): the record, its JSON forms, and the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"

namespace pellomire::core {

enum class Tier : std::uint8_t { Low, Medium, High };

enum class ButtonSound : std::uint8_t {
  Off,
  Soft,
  Click,
  Typewriter,
  Switch,
  Wood,
  Stone,
  Pop,
  Drop,
  Glass,
  Bell,
  Drum,
  Retro,
  Coin,
  Laser,
};

// Any text names a preset; an unknown one is "click".
ButtonSound button_sound_from_text(std::string_view s);
std::string_view button_sound_name(ButtonSound s);
Result<Tier, json::JsonError> tier_from_text(std::string_view s);
std::string_view tier_name(Tier t);

struct Account {
  std::string username;
  std::string uuid;
  std::string access_token;
  std::string client_token;
};

struct WindowSize {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  bool fullscreen = false;
};

struct Tuned {
  std::optional<Tier> tier;
  bool quiet = false;
};

struct Config {
  std::uint32_t schema = 1;
  std::string packs_url;
  std::optional<std::string> pack;
  std::map<std::string, std::string> parts;
  std::map<std::string, std::map<std::string, bool>> optional;
  std::optional<std::string> route;
  std::string auth_url;
  std::optional<Account> account;
  std::uint32_t memory_mb = 4096;
  WindowSize window;
  std::optional<std::filesystem::path> java_override;
  std::vector<std::string> extra_jvm_args;
  bool hide_on_launch = true;
  ButtonSound button_sound = ButtonSound::Click;
  std::map<std::string, Tuned> tuning;
};

// Every default; the two addresses are the home region's.
Config default_config();

// The file's text into a record; the tokens are unprotected (a value that is not protected by
// this user is taken as the token itself).
Result<Config, json::JsonError> parse_config(std::string_view text);
// A value the page sent; the tokens are plain text.
Result<Config, json::JsonError> config_from_value(const nlohmann::json& value);
// The compact form sent to the page: tokens in plain text.
Result<std::string, json::JsonError> config_to_json(const Config& c);
// The file's indented form, tokens protected. Json for a record that cannot be written; Other,
// naming the path that failed, when the tokens cannot be protected (they are never written in
// the clear).
Result<std::string> config_to_file_text(const Config& c);

std::filesystem::path config_path(const std::filesystem::path& root);

// The record launcher.json holds: the defaults when there is none, the defaults after a warning
// when it is corrupt (bytes that are not UTF-8 included); Io when it cannot be read.
runtime::Task<Result<Config>> read_config(std::filesystem::path root);
// Replaces launcher.json whole through launcher.json.tmp (flushed before the rename). A corrupt
// launcher.json is kept as launcher.json.corrupt before it is replaced. The three files are
// made anew, readable by the user only, and no link at their names is followed. Callers hold
// config_lock() (see update_config).
runtime::Task<Status> write_config(std::filesystem::path root, const Config& c);

// The one process-wide lock of every read-modify-write of launcher.json, taken in arrival order.
runtime::AsyncMutex& config_lock();

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<Tier> {
  static constexpr std::string_view expecting = "enum Tier";
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};

template <>
struct EnumNames<ButtonSound> {
  static constexpr std::string_view expecting = "a string";
  static constexpr std::array<std::string_view, 15> names{
      "off",  "soft",  "click", "typewriter", "switch", "wood", "stone", "pop",
      "drop", "glass", "bell",  "drum",       "retro",  "coin", "laser"};
};

// Any text is a preset; only a value that is not a text is an error.
template <>
struct Codec<ButtonSound> {
  static bool decode(Cursor& c, ButtonSound& out);
  static void encode(Writer& w, ButtonSound v) {
    w.string(EnumNames<ButtonSound>::names[static_cast<std::size_t>(v)]);
  }
};

template <>
struct Record<Account> {
  static constexpr std::string_view expecting = "struct Account";
  static constexpr auto fields = Fields{
      field("username", &Account::username, FieldMode::Required),
      field("uuid", &Account::uuid, FieldMode::Required),
      field("access_token", &Account::access_token, FieldMode::Required),
      field("client_token", &Account::client_token, FieldMode::Required),
  };
};

template <>
struct Record<WindowSize> {
  static constexpr std::string_view expecting = "struct WindowSize";
  static constexpr auto fields = Fields{
      field("width", &WindowSize::width, FieldMode::Required),
      field("height", &WindowSize::height, FieldMode::Required),
      field("fullscreen", &WindowSize::fullscreen, FieldMode::Required),
  };
};

template <>
struct Record<Tuned> {
  static constexpr std::string_view expecting = "struct Tuned";
  static constexpr auto fields = Fields{
      field("tier", &Tuned::tier, FieldMode::Required),
      field("quiet", &Tuned::quiet),
  };
};

template <>
struct Record<Config> {
  static constexpr std::string_view expecting = "struct Config";
  static constexpr auto fields = Fields{
      field("schema", &Config::schema),
      field("packs_url", &Config::packs_url),
      field("pack", &Config::pack),
      field("parts", &Config::parts),
      field("optional", &Config::optional),
      field("route", &Config::route),
      field("auth_url", &Config::auth_url),
      field("account", &Config::account),
      field("memory_mb", &Config::memory_mb),
      field("window", &Config::window),
      field("java_override", &Config::java_override),
      field("extra_jvm_args", &Config::extra_jvm_args),
      field("hide_on_launch", &Config::hide_on_launch),
      field("button_sound", &Config::button_sound),
      field("tuning", &Config::tuning),
  };
  static Config make_default() { return default_config(); }
};

}  // namespace pellomire::core::json
