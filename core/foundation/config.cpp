#include "core/foundation/config.hpp"

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/foundation/settings.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace json {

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

std::string_view button_sound_name(ButtonSound s) {
  return json::enum_name(s);
}

Result<Tier, json::JsonError> tier_from_text(std::string_view s) {
  if (auto t = json::enum_from_name<Tier>(s)) return *t;
  const auto& names = json::EnumNames<Tier>::names;
  return json::JsonError{fmt::format("unknown variant `{}`, expected {}", s,
                                     json::detail::one_of(names.data(), names.size())),
                         std::nullopt};
}

std::string_view tier_name(Tier t) {
  return json::enum_name(t);
}

Config default_config() {
  const auto& s = build_settings();
  Config c;
  c.packs_url = s.eu_files_base + "/packs.json";
  c.auth_url = s.eu_api_base;
  return c;
}

namespace {

auto& config_log() {
  return log::target("pellomire_core::config");
}

// Readies the user's token key; a key file that could not serve has been replaced by now, and
// that is said once. Fails, naming the path, when no key can be kept.
Status ready_token_key() {
  auto key = platform::prepare_key();
  if (key.replaced) {
    config_log().warn(
        "the token key {} could not be used ({}); a fresh key replaces it, and the tokens it "
        "protected are lost: the player signs in again",
        path_text(key.path), *key.replaced);
  }
  if (key.ready) return Status{};
  return CoreError::other(fmt::format("не удалось надёжно сохранить ключи учётной записи: {}: {}",
                                      path_text(key.path), SourceError::os(key.error).text));
}

// A stored token: the protected form when this user protected it, else the text as it stands
// (a file from before the protection, or one edited by hand).
std::string unprotect_token(const std::string& stored) {
  auto raw = base64_decode(stored);
  if (!raw.ok()) return stored;
  auto plain = platform::unprotect(*raw);
  if (!plain || !is_valid_utf8(*plain)) return stored;
  return *plain;
}

}  // namespace

Result<Config, json::JsonError> parse_config(std::string_view text) {
  // A hand edit saved in another encoding is as unusable as broken JSON, and said as precisely.
  if (std::size_t valid = utf8_valid_length(text); valid < text.size()) {
    return json::JsonError{"stream did not contain valid UTF-8",
                           json::position_after(text, valid + 1)};
  }
  auto r = json::from_text<Config>(text);
  if (!r.ok()) return r;
  if (r->account) {
    // Without a key every stored value is taken as it stands.
    (void)ready_token_key();
    r->account->access_token = unprotect_token(r->account->access_token);
    r->account->client_token = unprotect_token(r->account->client_token);
  }
  return r;
}

Result<Config, json::JsonError> config_from_value(const nlohmann::json& value) {
  return json::from_value<Config>(value);
}

Result<std::string, json::JsonError> config_to_json(const Config& c) {
  return json::to_text(c, false);
}

Result<std::string> config_to_file_text(const Config& c) {
  auto text = [](const Config& record) -> Result<std::string> {
    auto t = json::to_text(record, true);
    if (!t.ok()) return json::to_core_error("launcher.json", t.error());
    return std::move(t).value();
  };
  if (!c.account) return text(c);
  // Without protection the tokens are not written at all: never in the clear.
  PM_TRY_VOID(ready_token_key());
  Config copy = c;
  for (std::string* token : {&copy.account->access_token, &copy.account->client_token}) {
    auto sealed = platform::protect(*token);
    // The key was ready a moment ago; should it be gone now, nothing is written either.
    if (!sealed) return CoreError::other("не удалось надёжно сохранить ключи учётной записи");
    *token = base64_encode(*sealed);
  }
  return text(copy);
}

std::filesystem::path config_path(const std::filesystem::path& root) {
  return root / "launcher.json";
}

namespace {

// The settings hold the account's tokens: their files are the user's alone.
constexpr unsigned kPrivateMode = 0600;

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
    o.state =
        o.ec == std::errc::no_such_file_or_directory ? FileState::Missing : FileState::Unreadable;
    return o;
  }
  o.state = FileState::Text;
  return o;
}

}  // namespace

runtime::Task<Result<Config>> read_config(std::filesystem::path root) {
  auto file = config_path(root);
  auto read = [file] { return read_text(file); };
  ReadOutcome o = co_await runtime::blocking(std::move(read));
  if (o.state == FileState::Missing) co_return default_config();
  if (o.state == FileState::Unreadable) co_return CoreError::io(file, o.ec);
  auto parsed = parse_config(o.text);
  if (!parsed.ok()) {
    config_log().warn("launcher.json is corrupt ({}), falling back to defaults",
                      parsed.error().text());
    co_return default_config();
  }
  co_return std::move(parsed).value();
}

runtime::Task<Status> write_config(std::filesystem::path root, const Config& c) {
  auto text = config_to_file_text(c);
  if (!text.ok()) co_return std::move(text).error();
  auto file = config_path(root);
  auto tmp = root / "launcher.json.tmp";
  auto work = [file, tmp, root, body = std::move(text).value()]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return CoreError::io(root, ec);
    // The player's settings are never silently destroyed: a file we could not read is set
    // aside before the new one takes its place.
    ReadOutcome old = read_text(file);
    if (old.state == FileState::Text && !parse_config(old.text).ok()) {
      auto copy = root / "launcher.json.corrupt";
      if (auto e = platform::write_new_file(copy, old.text, true, kPrivateMode))
        return CoreError::io(copy, e);
    }
    if (auto failed = platform::save_file(file, tmp, body, true, kPrivateMode))
      return CoreError::io(failed->path, failed->error);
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
