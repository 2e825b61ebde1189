/*
 * Builds the errors the rest of the program passes around and turns them into three kinds of text:
 * Russian for the player, the library's or system's own words for the log, and a quoted debug
 * form. A SourceError carries these wordings side by side plus an optional chain of causes, and a
 * CoreError wraps one, or plain fields, in a variant alternative. The formatters visit that
 * variant and share one routine for player and log, told apart by a flag. The UTF-8 and quoting
 * helpers at the end are what the formatters use to make paths and messages printable.
 */
#include "core/error.hpp"

#include "platform/text.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

namespace pellomire::core {

// The quoted debug form has to be taken first, because the next step moves the text away.
SourceError SourceError::plain(std::string text) {
  SourceError s;
  s.debug = debug_quote(text);
  s.text = std::move(text);
  return s;
}

// Puts a Russian sentence in front of a library's error without losing the latter: its debug form
// is taken over, its whole chain is flattened into library_text for the log, and a copy is kept as
// the cause.
SourceError SourceError::russian(std::string text, const SourceError& library) {
  SourceError s;
  s.text = std::move(text);
  s.debug = library.debug;
  s.library_text = source_log_text(library);
  s.cause = std::make_shared<const SourceError>(library);
  return s;
}

namespace {

// The system's errors a player can meet reading or writing files (and starting the programs
// the launcher runs), in Russian; the others keep the system's words.
std::optional<std::string_view> russian_os_message(std::error_code ec) {
  // The system's own category answers these too: its codes are the same on this platform.
  const std::error_condition c = ec.default_error_condition();
  // Only generic conditions can be compared with the errno constants below. A code that maps to no
  // generic condition keeps its own category and leaves here, so its number is never mistaken for
  // an errno.
  if (c.category() != std::generic_category()) return std::nullopt;
  switch (c.value()) {
    case ENOSPC:
      return "на диске не хватает места";
#ifdef EDQUOT
    case EDQUOT:
      return "на диске не хватает места (исчерпана квота)";
#endif
    case EACCES:
    case EPERM:
      return "нет прав доступа";
    case EBUSY:
    case ETXTBSY:
      return "файл занят другой программой";
    case EROFS:
      return "диск доступен только для чтения";
    case ENOENT:
      return "нет такого файла или папки";
    case ENOTDIR:
      return "часть пути — файл, а не папка";
    case EISDIR:
      return "это папка, а нужен файл";
    case ENAMETOOLONG:
      return "слишком длинное имя файла или путь";
    case EMFILE:
      return "лаунчер открыл слишком много файлов сразу";
    case ENFILE:
      return "в системе открыто слишком много файлов";
    case ELOOP:
      return "символические ссылки в пути зациклены";
    case EIO:
      return "ошибка ввода-вывода: диск или носитель неисправен";
    case EEXIST:
      return "файл или папка с таким именем уже есть";
    case ENOTEMPTY:
      return "папка не пуста";
    case EXDEV:
      return "файл нельзя перенести на другой диск простым переименованием";
    case EFBIG:
      return "файл слишком велик для этого диска";
    case EMLINK:
      return "у файла или папки слишком много ссылок";
    case ENOMEM:
      return "не хватает памяти";
    case ENXIO:
    case ENODEV:
      return "устройство недоступно";
#ifdef ESTALE
    case ESTALE:
      return "файл на сетевом диске больше недоступен";
#endif
    case EOVERFLOW:
      return "файл слишком велик";
    case ENOEXEC:
      return "файл не является программой, которую можно запустить";
    case E2BIG:
      return "слишком длинная командная строка";
    case EAGAIN:
      return "ресурс временно недоступен";
    case ETIMEDOUT:
      return "время ожидания вышло";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Starts with the system's words and number in both text and debug. When a Russian message exists,
// the system's wording moves to library_text before text is overwritten, so the log still shows
// the number while the player reads Russian. The debug form stays untranslated either way.
SourceError SourceError::os(std::error_code ec) {
  SourceError s;
  std::string message = ec.message();
  s.text = fmt::format("{} (os error {})", message, ec.value());
  s.debug = fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_quote(message));
  if (auto russian = russian_os_message(ec)) {
    s.library_text = std::move(s.text);
    s.text = std::string(*russian);
  }
  return s;
}

// The value must be an errno: it is placed in the generic category, where a native error number of
// another system would be read as a different error.
SourceError SourceError::os(int errno_value) {
  return os(std::error_code(errno_value, std::generic_category()));
}

// Callable only on a temporary or a moved error, which it hands back with the cause attached. A
// cause set earlier is replaced, not chained.
SourceError SourceError::with_cause(SourceError inner) && {
  cause = std::make_shared<const SourceError>(std::move(inner));
  return std::move(*this);
}

CoreError CoreError::http(std::string url, SourceError source) {
  return {Http{std::move(url), std::move(source)}};
}
CoreError CoreError::checksum_mismatch(std::filesystem::path path, std::string expected,
                                       std::string actual) {
  return {ChecksumMismatch{std::move(path), std::move(expected), std::move(actual)}};
}
CoreError CoreError::io(std::filesystem::path path, SourceError source) {
  return {Io{std::move(path), std::move(source)}};
}
// Going through SourceError::os gives the error both wordings, the Russian one where the code is
// known and the system's for the log.
CoreError CoreError::io(std::filesystem::path path, std::error_code ec) {
  return {Io{std::move(path), SourceError::os(ec)}};
}
CoreError CoreError::json(std::string context, SourceError source) {
  return {Json{std::move(context), std::move(source)}};
}
CoreError CoreError::version_not_found(std::string version) {
  return {VersionNotFound{std::move(version)}};
}
CoreError CoreError::java_unavailable(std::uint32_t major, std::string platform) {
  return {JavaUnavailable{major, std::move(platform)}};
}
CoreError CoreError::processor_failed(std::string jar, std::string stderr_text) {
  return {ProcessorFailed{std::move(jar), std::move(stderr_text)}};
}
// Leaves document and url empty, and that emptiness is what selects the short message and the bare
// debug name further down.
CoreError CoreError::manifest_signature_invalid() {
  return {ManifestSignatureInvalid{}};
}
// Shares its variant alternative with manifest_signature_invalid, so code that tests for the type
// sees both as the same error.
CoreError CoreError::signature_invalid(std::string document, std::string url) {
  return {ManifestSignatureInvalid{std::move(document), std::move(url)}};
}
CoreError CoreError::auth(std::string message) {
  return {Auth{std::move(message)}};
}
CoreError CoreError::archive(std::filesystem::path path, SourceError source) {
  return {Archive{std::move(path), std::move(source)}};
}
CoreError CoreError::other(std::string message) {
  return {Other{std::move(message)}};
}

std::string CoreError::display() const {
  return format_core_error(*this);
}

namespace {

// Falls back to text when there is no library_text, so an error that was never translated reads
// the same for the player and in the log. The result refers into s and must not outlive it.
const std::string& words(const SourceError& s, bool library) {
  return library && !s.library_text.empty() ? s.library_text : s.text;
}

// The client's text, then each deeper cause that the text does not already repeat.
std::string chain_text(const SourceError& source, bool library) {
  std::string t = words(source, library);
  // A cause said in Russian already sums up the library's chain below it.
  if (!library && !source.library_text.empty()) return t;
  // In library mode a translated error also gets here, but its library_text already contains the
  // flattened chain, so the search below finds those causes and adds nothing.
  for (const SourceError* c = source.cause.get(); c != nullptr; c = c->cause.get()) {
    const std::string& u = words(*c, library);
    // A plain substring test: "open failed: no access" with the cause "no access" stays as it is,
    // while the cause "disk full" would be appended after a colon. An empty cause is always found,
    // so it leaves no dangling colon.
    if (t.find(u) == std::string::npos) {
      t += ": ";
      t += u;
    }
  }
  return t;
}

}  // namespace

std::string source_chain_text(const SourceError& source) {
  return chain_text(source, false);
}

std::string source_log_text(const SourceError& source) {
  return chain_text(source, true);
}

namespace {

// Merges a set of lambdas into one visitor. The using declaration brings their call operators into
// one overload set, and std::visit needs a match for each alternative, so a new CoreError kind
// fails to compile until both visitors below handle it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

namespace {

// The single source of both wordings. The library flag only changes which words of a SourceError
// are used; the Russian sentence around them is the same for player and log.
std::string format_error(const CoreError& e, bool library) {
  return std::visit(
      Overloaded{
          [library](const CoreError::Http& x) {
            std::string where = x.url;
            // The document is added in parentheses after the address only when one was set.
            if (!x.document.empty()) where += fmt::format(" ({})", x.document);
            return fmt::format("ошибка сети при запросе {}: {}", where,
                               chain_text(x.source, library));
          },
          [](const CoreError::ChecksumMismatch& x) {
            return fmt::format("контрольная сумма не совпала для {}: ожидали {}, получили {}",
                               path_text(x.path), x.expected, x.actual);
          },
          [library](const CoreError::Io& x) {
            // Uses the source's own words without walking its causes, unlike the network case. In
            // the log a translated source still shows its chain, since library_text holds it
            // flattened.
            return fmt::format("ошибка файловой системы: {}: {}", path_text(x.path),
                               words(x.source, library));
          },
          [library](const CoreError::Json& x) {
            return fmt::format("не удалось разобрать JSON из {}: {}", x.context,
                               words(x.source, library));
          },
          [](const CoreError::VersionNotFound& x) {
            return fmt::format("версия Minecraft {} не найдена в манифесте Mojang", x.version);
          },
          [](const CoreError::JavaUnavailable& x) {
            return fmt::format("для Java {} нет сборки под {}", x.major, x.platform);
          },
          [](const CoreError::ProcessorFailed& x) {
            return fmt::format("процессор загрузчика {} завершился с ошибкой:\n{}", x.jar,
                               x.stderr_text);
          },
          [](const CoreError::ManifestSignatureInvalid& x) {
            // With both fields empty there is nothing to name. The literal is returned as
            // std::string because both returns of the lambda must have the same type.
            if (x.document.empty() && x.url.empty())
              return std::string("подпись манифеста сборки неверна, файл мог быть подменён");
            return fmt::format("подпись {} неверна, файл мог быть подменён: {}",
                               x.document.empty() ? "манифеста сборки" : x.document, x.url);
          },
          [](const CoreError::Auth& x) { return x.message; },
          [library](const CoreError::Archive& x) {
            return fmt::format("архив повреждён: {}: {}", path_text(x.path),
                               words(x.source, library));
          },
          [](const CoreError::Other& x) { return x.message; },
      },
      e.v);
}

}  // namespace

std::string format_core_error(const CoreError& e) {
  return format_error(e, false);
}

std::string log_core_error(const CoreError& e) {
  return format_error(e, true);
}

namespace {

struct Field {
  const char* name;
  std::string value;
};

// Lays out named fields in one of two ways. On one line they read Json { context: "a", source: b
// }, with commas only between fields; in the multiline form each field has its own line, four
// spaces of indent and a trailing comma. Values go in as they are, so the caller quotes strings
// beforehand.
std::string debug_struct(const char* name, std::initializer_list<Field> fields, bool multiline) {
  std::string out = name;
  if (multiline) {
    out += " {\n";
    for (const auto& f : fields)
      out += fmt::format("    {}: {},\n", f.name, f.value);
    out += "}";
  } else {
    out += " { ";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", f.name, f.value);
    }
    out += " }";
  }
  return out;
}

std::string debug_tuple(const char* name, const std::string& value, bool multiline) {
  if (multiline) return fmt::format("{}(\n    {},\n)", name, value);
  return fmt::format("{}({})", name, value);
}

std::string debug_path(const std::filesystem::path& p) {
  return debug_quote(path_text(p));
}

}  // namespace

// With m set, only the outermost level is spread over lines: the source's debug text was made
// earlier and is inserted unchanged.
std::string debug_core_error(const CoreError& e, bool m) {
  return std::visit(
      Overloaded{
          [m](const CoreError::Http& x) {
            // The document field appears only when set, so errors without one keep the two-field
            // form.
            if (!x.document.empty()) {
              return debug_struct("Http",
                                  {{"url", debug_quote(x.url)},
                                   {"source", x.source.debug},
                                   {"document", debug_quote(x.document)}},
                                  m);
            }
            return debug_struct("Http", {{"url", debug_quote(x.url)}, {"source", x.source.debug}},
                                m);
          },
          [m](const CoreError::ChecksumMismatch& x) {
            return debug_struct("ChecksumMismatch",
                                {{"path", debug_path(x.path)},
                                 {"expected", debug_quote(x.expected)},
                                 {"actual", debug_quote(x.actual)}},
                                m);
          },
          [m](const CoreError::Io& x) {
            return debug_struct("Io", {{"path", debug_path(x.path)}, {"source", x.source.debug}},
                                m);
          },
          [m](const CoreError::Json& x) {
            return debug_struct(
                "Json", {{"context", debug_quote(x.context)}, {"source", x.source.debug}}, m);
          },
          [m](const CoreError::VersionNotFound& x) {
            return debug_tuple("VersionNotFound", debug_quote(x.version), m);
          },
          [m](const CoreError::JavaUnavailable& x) {
            return debug_struct(
                "JavaUnavailable",
                {{"major", std::to_string(x.major)}, {"platform", debug_quote(x.platform)}}, m);
          },
          [m](const CoreError::ProcessorFailed& x) {
            return debug_struct(
                "ProcessorFailed",
                {{"jar", debug_quote(x.jar)}, {"stderr", debug_quote(x.stderr_text)}}, m);
          },
          [m](const CoreError::ManifestSignatureInvalid& x) {
            if (x.document.empty() && x.url.empty()) return std::string("ManifestSignatureInvalid");
            return debug_struct(
                "ManifestSignatureInvalid",
                {{"document", debug_quote(x.document)}, {"url", debug_quote(x.url)}}, m);
          },
          [m](const CoreError::Auth& x) { return debug_tuple("Auth", debug_quote(x.message), m); },
          [m](const CoreError::Archive& x) {
            return debug_struct("Archive",
                                {{"path", debug_path(x.path)}, {"source", x.source.debug}}, m);
          },
          [m](const CoreError::Other& x) {
            return debug_tuple("Other", debug_quote(x.message), m);
          },
      },
      e.v);
}

// The pointer leads into e and is valid only while e lives unchanged. Kinds that carry no
// SourceError give null, which callers must expect.
const SourceError* core_error_source(const CoreError& e) {
  if (auto* x = e.as<CoreError::Http>()) return &x->source;
  if (auto* x = e.as<CoreError::Io>()) return &x->source;
  if (auto* x = e.as<CoreError::Json>()) return &x->source;
  if (auto* x = e.as<CoreError::Archive>()) return &x->source;
  return nullptr;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Bytes are read as unsigned, since a plain char may be signed and the range tests below would
  // then fail for values from 0x80 up.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp;
  // The lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of
  // ASCII, and those above 0xF4 because they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and this test also keeps the loop
  // below from reading past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and the UTF-16 surrogates, which the byte patterns alone let through:
  // E0 80 80 gives 0 and ED A0 80 gives 0xD800.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  // The same for four bytes: F0 80 80 80 is overlong, and F4 90 80 80 gives 0x110000, just past
  // the last code point.
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

}  // namespace

// Gives the length of the longest valid prefix, which is also the index of the first bad byte, or
// the whole size when there is none. A character cut off at the end stops it at that character's
// lead byte.
std::size_t utf8_valid_length(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, 32 and then eight bytes at a time: a game's log is mostly that, and the
    // game's output goes through here as fast as the game prints it.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      // Copied with memcpy because the text may start at any address, where reading it through a
      // 64-bit pointer would not be allowed.
      std::memcpy(w, s.data() + i, 32);
      // ASCII bytes have the top bit clear, so one set bit in the combined words means some other
      // byte lies in this block. The smaller steps below then find it.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The runs may have consumed everything, as with 40 ASCII bytes (32, then 8). Without this
    // check the next call would read one byte past the end.
    if (i == s.size()) break;
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) {
  return utf8_valid_length(s) == s.size();
}

// Each byte that begins no valid sequence becomes one U+FFFD and the scan resumes at the next
// byte, so a lone E2 82 yields two marks. A mark takes three bytes, so the result can outgrow the
// reserved size.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// For messages only: once a bad byte has been replaced, the text no longer names the same file.
std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(platform::path_utf8(p));
}

// Escapes quotes, backslashes and ASCII control characters, so a value stays on one line and its
// end can be seen. Bytes from 0x80 up pass through unchanged, which keeps Russian text readable.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  // Whole numbers all the way, halves rounded up as the page rounds them: a double would blur
  // the largest sizes.
  auto fixed = [](std::uint64_t value, std::uint64_t unit, std::uint64_t scale) {
    std::uint64_t whole = value / unit;
    // The remainder is below one unit, at most 2^30, so multiplying it by 100 cannot overflow 64
    // bits. Adding half a unit before dividing rounds halves up.
    std::uint64_t part = (value % unit * scale + unit / 2) / unit;
    // Rounding can reach a full unit: one byte under 2 GB gives 100 hundredths, which carries to
    // 2.00 instead of printing 1.100.
    if (part == scale) {
      ++whole;
      part = 0;
    }
    return std::pair{whole, part};
  };
  // The unit is picked from the unrounded size, so one byte under 1 GB stays in megabytes and
  // reads 1024.0.
  if (bytes >= kGb) {
    auto [whole, hundredths] = fixed(bytes, kGb, 100);
    return fmt::format("{}.{:02} ГБ", whole, hundredths);
  }
  if (bytes >= kMb) {
    auto [whole, tenths] = fixed(bytes, kMb, 10);
    return fmt::format("{}.{} МБ", whole, tenths);
  }
  // Kilobytes are rounded to whole numbers, halves up: 1536 bytes gives (1536 + 512) / 1024 = 2.
  if (bytes >= kKb) return fmt::format("{} КБ", (bytes + kKb / 2) / kKb);
  return fmt::format("{} Б", bytes);
}

}  // namespace pellomire::core
