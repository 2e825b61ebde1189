// CoreError: the one error type of the back end. Each variant carries what a player needs to
// read about one kind of failure; its display text is Russian and reaches the page unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/base/result.hpp"

namespace pellomire::core {

// An underlying error (of the HTTP client, the operating system, the JSON reader, the archive
// reader) with its own display text, its developer form and its own cause.
struct SourceError {
  // What the player reads: in Russian for the causes a player meets, else the library's words.
  std::string text;
  std::string debug;
  std::shared_ptr<const SourceError> cause;
  // The library's own words, with their causes, when `text` says them in Russian; the log
  // keeps these. Empty when `text` is the library's.
  std::string library_text;

  static SourceError plain(std::string text);
  // A cause the player reads in Russian; the library's error stays below it as its cause, for
  // the log and the debug form.
  static SourceError russian(std::string text, const SourceError& library);
  static SourceError os(std::error_code ec);
  static SourceError os(int errno_value);
  SourceError with_cause(SourceError inner) &&;
};

enum class ErrorKind : std::uint8_t {
  Http,
  ChecksumMismatch,
  Io,
  Json,
  VersionNotFound,
  JavaUnavailable,
  ProcessorFailed,
  ManifestSignatureInvalid,
  Auth,
  Archive,
  Other,
};

struct CoreError {
  struct Http {
    std::string url;
    SourceError source;
    // What the address held, for the player ("список сборок"); empty when the address says it.
    std::string document = {};
  };
  struct ChecksumMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string actual;
  };
  struct Io {
    std::filesystem::path path;
    SourceError source;
  };
  struct Json {
    std::string context;
    SourceError source;
  };
  struct VersionNotFound {
    std::string version;
  };
  struct JavaUnavailable {
    std::uint32_t major;
    std::string platform;
  };
  struct ProcessorFailed {
    std::string jar;
    std::string stderr_text;
  };
  // Without a document, the pack manifest's; `url` is the file at fault (the ".sig" when the
  // signature itself cannot be read).
  struct ManifestSignatureInvalid {
    std::string document = {};  // genitive: "списка сборок", "профиля загрузчика"
    std::string url = {};
  };
  struct Auth {
    std::string message;
  };
  struct Archive {
    std::filesystem::path path;
    SourceError source;
  };
  struct Other {
    std::string message;
  };

  using Variant = std::variant<Http, ChecksumMismatch, Io, Json, VersionNotFound, JavaUnavailable,
                               ProcessorFailed, ManifestSignatureInvalid, Auth, Archive, Other>;
  Variant v;

  static CoreError http(std::string url, SourceError source);
  static CoreError checksum_mismatch(std::filesystem::path path, std::string expected,
                                     std::string actual);
  static CoreError io(std::filesystem::path path, SourceError source);
  static CoreError io(std::filesystem::path path, std::error_code ec);
  static CoreError json(std::string context, SourceError source);
  static CoreError version_not_found(std::string version);
  static CoreError java_unavailable(std::uint32_t major, std::string platform);
  static CoreError processor_failed(std::string jar, std::string stderr_text);
  static CoreError manifest_signature_invalid();
  static CoreError signature_invalid(std::string document, std::string url);
  static CoreError auth(std::string message);
  static CoreError archive(std::filesystem::path path, SourceError source);
  static CoreError other(std::string message);

  ErrorKind kind() const { return static_cast<ErrorKind>(v.index()); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&v);
  }
  // The display text (format_core_error).
  std::string display() const;
};

// The Russian display text that the page shows and that log lines embed.
std::string format_core_error(const CoreError& e);
// The display text with every underlying error in the library's own words (English): what log
// lines embed.
std::string log_core_error(const CoreError& e);
// The developer form: `Io { path: "...", source: ... }`, or one field per line when multiline.
std::string debug_core_error(const CoreError& e, bool multiline = false);
// A source error's text followed by each deeper cause whose text it does not already hold, the
// rule of the Http display ("error sending request: ...: Connection refused").
std::string source_chain_text(const SourceError& source);
// The same chain in the library's own words.
std::string source_log_text(const SourceError& source);
// The underlying error of Http, Io, Json and Archive; null for the other variants.
const SourceError* core_error_source(const CoreError& e);
inline const SourceError* core_error_cause(const CoreError& e) {
  return core_error_source(e);
}

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// How many bytes from the start are valid UTF-8: the offset of the first bad byte, or the size.
std::size_t utf8_valid_length(std::string_view bytes);
// A text in the developer form: quoted, with the usual escapes.
std::string debug_quote(std::string_view s);
// A number of bytes for a player to read, written as the page writes sizes: "88 Б", "2 КБ"
// (whole kilobytes), "1.5 МБ" (one decimal), "21.50 ГБ" (two); units of 1024.
std::string byte_size_text(std::uint64_t bytes);

}  // namespace pellomire::core

template <>
struct fmt::formatter<pellomire::core::CoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pellomire::core::CoreError& e, Ctx& ctx) const {
    // Formatting an error is for log lines: the library's words, never the translation.
    std::string s = pellomire::core::log_core_error(e);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
