/*
 * Turns the launcher's settings into JSON and back, and keeps them in launcher.json under the data
 * root. Account tokens are plain in memory and protected in the file: parse_config opens them on
 * the way in, config_to_file_text seals them on the way out. read_config and write_config wrap
 * these two and do their disk work through runtime::blocking. Neither takes config_lock, so a
 * caller that reads, changes and writes back must hold it across the whole sequence, as
 * load_pack_list does.
 */
#include "core/config.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace json {

// Fails only when the value is not a string. An unknown sound name becomes Click, so it does not
// cost the player the rest of the settings.
bool Codec<ButtonSound>::decode(Cursor& c, ButtonSound& out) {
  std::string s;
  if (!Codec<std::string>::decode(c, s)) return false;
  out = button_sound_from_text(s);
  return true;
}

}  // namespace json

ButtonSound button_sound_from_text(std::string_view s) {
  return json::enum_from_name<ButtonSound>(s).value_or(ButtonSound::Click);
}

std::string_view button_sound_name(ButtonSound s) { return json::enum_name(s); }

// Unlike the button sound, an unknown tier is an error, whose text lists the accepted names.
Result<Tier, json::JsonError> tier_from_text(std::string_view s) {
  if (auto t = json::enum_from_name<Tier>(s)) return *t;
  const auto& names = json::EnumNames<Tier>::names;
  return json::JsonError{fmt::format("unknown variant `{}`, expected {}", s,
                                     json::detail::one_of(names.data(), names.size())),
                         std::nullopt};
}

std::string_view tier_name(Tier t) { return json::enum_name(t); }

Config default_config() {
  const auto& s = build_settings();
  Config c;
  c.packs_url = s.eu_files_base + "/packs.json";
  c.auth_url = s.eu_api_base;
  return c;
}

namespace {


// A stored token: the protected form when this user protected it, else the text as it stands
// (a file from before the protection, or one edited by hand).
std::string unprotect_token(const std::string& stored) {
  auto raw = base64_decode(stored);
  // Text that is not base64 cannot be our protected form. A plain token that happens to decode is
  // still kept as it stands, because unprotect then has to succeed too.
  if (!raw.ok()) return stored;
  auto plain = platform::unprotect(*raw);
  if (!plain || !is_valid_utf8(*plain)) return stored;
  return *plain;
}

}  // namespace

Result<Config, json::JsonError> parse_config(std::string_view text) {
  auto r = json::from_text<Config>(text);
  if (!r.ok()) return r;
  if (r->account) {
    r->account->access_token = unprotect_token(r->account->access_token);
    r->account->client_token = unprotect_token(r->account->client_token);
  }
  return r;
}

// Tokens are taken as they stand here; only parse_config unprotects them.
Result<Config, json::JsonError> config_from_value(const nlohmann::json& value) {
  return json::from_value<Config>(value);
}

Result<std::string, json::JsonError> config_to_json(const Config& c) {
  return json::to_text(c, false);
}

Result<std::string, json::JsonError> config_to_file_text(const Config& c) {
  if (!c.account) return json::to_text(c, true);
  // Sealing works on a copy, so the caller's Config keeps its usable plain tokens.
  Config copy = c;
  for (std::string* token : {&copy.account->access_token, &copy.account->client_token}) {
    auto sealed = platform::protect(*token);
    // Without protection the token is not written at all: never in the clear.
    if (!sealed) return json::JsonError{"the account's tokens could not be protected", {}};
    *token = base64_encode(*sealed);
  }
  return json::to_text(copy, true);
}

std::filesystem::path config_path(const std::filesystem::path& root) {
  return root / "launcher.json";
}

namespace {

enum class FileState { Missing, Text, Unreadable };

struct ReadOutcome {
  FileState state;
  std::string text;
  std::error_code ec;
};

ReadOutcome read_text(const std::filesystem::path& file) {
  ReadOutcome o;
  o.ec = platform::read_file(file, o.text);
  if (o.ec) {
    o.state = o.ec == std::errc::no_such_file_or_directory ? FileState::Missing
                                                           : FileState::Unreadable;
    return o;
  }
  if (!is_valid_utf8(o.text)) {
    o.state = FileState::Unreadable;
    // This code doubles as the mark for bad UTF-8, which read_config and write_config test for.
    o.ec = std::make_error_code(std::errc::illegal_byte_sequence);
    return o;
  }
  o.state = FileState::Text;
  return o;
}

SourceError invalid_utf8_source() {
  return SourceError::plain("stream did not contain valid UTF-8");
}

}  // namespace

runtime::Task<Result<Config>> read_config(std::filesystem::path root) {
  auto file = config_path(root);
  auto read = [file] { return read_text(file); };
  ReadOutcome o = co_await runtime::blocking(std::move(read));
  // A missing file is a normal first start and gives defaults, as does text that fails to parse. A
  // file that cannot be read is an error instead, so the caller does not mistake defaults for the
  // player's settings.
  if (o.state == FileState::Missing) co_return default_config();
  if (o.state == FileState::Unreadable) {
    if (o.ec == std::errc::illegal_byte_sequence) co_return CoreError::io(file, invalid_utf8_source());
    co_return CoreError::io(file, o.ec);
  }
  auto parsed = parse_config(o.text);
  if (!parsed.ok()) {
    log::target("pellomire_core::config")
        .warn("launcher.json is corrupt ({}), falling back to defaults", parsed.error().text());
    co_return default_config();
  }
  co_return std::move(parsed).value();
}

runtime::Task<Status> write_config(std::filesystem::path root, const Config& c) {
  // Serialised before the co_await, so the blocking work owns its text and never touches `c`. A
  // token that cannot be protected ends the call here, with the old file untouched.
  auto text = config_to_file_text(c);
  if (!text.ok()) co_return CoreError::json("launcher.json", text.error().source());
  auto file = config_path(root);
  auto tmp = root / "launcher.json.tmp";
  auto work = [file, tmp, root, body = std::move(text).value()]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return CoreError::io(root, ec);
    if (auto e = platform::write_file(tmp, body, true)) return CoreError::io(tmp, e);
    // The player's settings are never silently destroyed: a file we could not read is set
    // aside before the new one takes its place.
    ReadOutcome old = read_text(file);
    bool corrupt = (old.state == FileState::Text && !parse_config(old.text).ok()) ||
                   (old.state == FileState::Unreadable && old.ec == std::errc::illegal_byte_sequence);
    if (corrupt) {
      std::error_code copy_ec;
      std::filesystem::copy_file(file, root / "launcher.json.corrupt",
                                 std::filesystem::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) return CoreError::io(root / "launcher.json.corrupt", copy_ec);
    }
    // The swap comes last: if an earlier step fails, launcher.json still holds its previous
    // content.
    if (auto e = platform::replace_file(tmp, file)) return CoreError::io(file, e);
    return Status{};
  };
  Status done = co_await runtime::blocking(std::move(work));
  co_return done;
}

runtime::AsyncMutex& config_lock() {
  static runtime::AsyncMutex m;
  return m;
}

}  // namespace pellomire::core
