// The strict record reader and the record writers.
//
// Every JSON document the back end reads goes through one tokenizer (nlohmann's SAX parser fed
// through a counting input, so every token knows its line and column) and one decoder driven by
// record descriptors. Repeated members, text after the value, wrong types, nulls where none is
// allowed, numbers out of range and the positional (array) form of a record are handled here
// once. Messages never quote a string value: a token in a wrong-typed field must not reach a
// log line.
//
// Writers list record members in declaration order, write an absent value as null (or leave the
// member out, for a field that asks so) and sort map keys by byte (std::map<std::string, ...>
// already does).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/error.hpp"

namespace pellomire::core::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct JsonError {
  std::string message;
  std::optional<Position> pos;
  // A writer's: the value could not be written, which says nothing about any document.
  bool writing = false;

  // The message followed by " at line {} column {}" when the position is known: the reader's
  // own words, which the log keeps.
  std::string text() const;
  // For the player: that the text is not the document it should be, with the line and column
  // in Russian, the reader's words below it.
  SourceError source() const;
};

enum class TokKind : std::uint8_t {
  Null,
  Bool,
  Int,    // negative integer
  UInt,   // non-negative integer
  Float,  // a number with a fraction or an exponent, or one too large for 64 bits
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
};

// One token, small: a large document is held as its tokens while its records are read, so a
// token's text is a view (into the document's own text wherever it needs no unescaping) rather
// than a string of its own, and its value is the one its kind has.
struct Token {
  TokKind kind = TokKind::Null;
  bool b = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  union {
    std::int64_t i = 0;  // Int
    std::uint64_t u;     // UInt
    double d;            // Float
  };
  std::string_view s;  // String and Key text; Float as written

  Position pos() const { return Position{line, column}; }
};

using Tokens = std::vector<Token>;

// The tokens of a text, and the texts of those that are not views into it. Moved, never
// copied: a copy's tokens would still view the texts of the original.
struct TokenText {
  Tokens tokens;
  std::deque<std::string> held;

  TokenText() = default;
  TokenText(TokenText&&) noexcept = default;
  TokenText& operator=(TokenText&&) noexcept = default;
  TokenText(const TokenText&) = delete;
  TokenText& operator=(const TokenText&) = delete;
};

// Where a reader stands after taking the first `taken` bytes of the text: the line, and the
// bytes taken since its start.
Position position_after(std::string_view text, std::size_t taken);

// Tokenizes one JSON text: one value, whitespace (space, tab, line feed, carriage return) around
// it, nothing else. A byte-order mark is not whitespace. Objects and lists nest at most 128 deep
// ("recursion limit exceeded"). The tokens' texts may be views into `text`, which must outlive
// them.
Result<TokenText, JsonError> tokenize(std::string_view text);
// Tokens of a value already held in memory (no positions); their texts may be views into it.
TokenText tokenize_value(const nlohmann::json& value);

// A view of the tokens of one value.
class Cursor {
 public:
  Cursor(const Token* begin, const Token* end, bool positions, JsonError* err)
      : begin_(begin), p_(begin), end_(end), positions_(positions), err_(err) {}

  bool at_end() const { return p_ >= end_; }
  const Token& peek() const { return *p_; }
  const Token& next() { return *p_++; }
  // Skips one whole value; false on malformed input.
  bool skip_value();
  // Puts the error at the position of `at` (or nowhere for values without positions).
  bool fail(std::string message, const Token* at);
  bool fail_here(std::string message) { return fail(std::move(message), at_end() ? nullptr : p_); }
  bool invalid_type(const Token& found, std::string_view expected);
  const Token* current() const { return p_; }
  bool has_positions() const { return positions_; }
  JsonError* error() const { return err_; }

 private:
  const Token* begin_;
  const Token* p_;
  const Token* end_;
  bool positions_;
  JsonError* err_;
};

// How a token is named as the unexpected thing: "null", "boolean `true`", "integer `5`",
// "floating point `4096.0`", "string", "map", "sequence". A string's content is never shown.
std::string describe_unexpected(const Token& t);

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // Room for a text of about `bytes`, for a writer that knows roughly what it will write.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void string(std::string_view v);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const nlohmann::json& v);
  // The members in the order the value holds them.
  void value(const nlohmann::ordered_json& v);

  void fail(std::string message) {
    if (!error_) error_ = JsonError{std::move(message), std::nullopt, true};
  }
  bool failed() const { return error_.has_value(); }
  Result<std::string, JsonError> finish() &&;

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Level {
    bool object;
    std::size_t count;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::optional<JsonError> error_;
};

// ---------------------------------------------------------------------------------------------
// Descriptors

enum class FieldMode : std::uint8_t {
  // Missing: keep the record's default (also in the positional form).
  Default,
  // Missing: "missing field `{}`"; for a std::optional member, none in the object form and an
  // invalid length in the positional form.
  Required,
  // Read as Default; a std::optional member that holds nothing is left out of the written
  // object instead of being written as null.
  OmitAbsent,
};

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  FieldMode mode;
};

// The fields of a record, in declaration order: a list made for this one use, far cheaper for the
// compiler than a std::tuple of as many types, which every source including a record's header
// would otherwise instantiate with all its constructors' constraints.
template <class... F>
struct Fields;

template <>
struct Fields<> {
  static constexpr std::size_t size = 0;
  template <class Fn>
  constexpr void each(Fn&&) const {}
};

template <class F, class... Rest>
struct Fields<F, Rest...> {
  static constexpr std::size_t size = 1 + sizeof...(Rest);
  F first;
  Fields<Rest...> rest;
  constexpr Fields(F f, Rest... r) : first(f), rest(r...) {}
  // Calls fn on each field in order.
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    fn(first);
    rest.each(fn);
  }
};

template <class... F>
Fields(F...) -> Fields<F...>;

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member,
                            FieldMode mode = FieldMode::Default) {
  return {name, member, mode};
}

// Specialize for a record type:
//   template <> struct Record<Account> {
//     static constexpr std::string_view expecting = "struct Account";
//     static constexpr auto fields = Fields{field("username", &Account::username, Req), ...};
//     static constexpr bool deny_unknown = false;       // optional
//     static Account make_default() { ... }             // optional, else Account{}
//   };
template <class T>
struct Record;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

// Specialize for an enumeration written by name:
//   template <> struct EnumNames<Tier> {
//     static constexpr std::string_view expecting = "enum Tier";
//     static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
//   };
// The enumerators must be 0..N-1 in the order of `names`.
template <class T>
struct EnumNames;

template <class T, class = void>
struct is_named_enum : std::false_type {};
template <class T>
struct is_named_enum<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};

// The codec of one type; specialize for types with rules of their own.
template <class T, class = void>
struct Codec;

template <class T>
bool decode(Cursor& c, T& out) {
  return Codec<T>::decode(c, out);
}
template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_make_default : std::false_type {};
template <class T>
struct has_make_default<T, std::void_t<decltype(Record<T>::make_default())>> : std::true_type {};

template <class T>
T record_default() {
  if constexpr (has_make_default<T>::value) {
    return Record<T>::make_default();
  } else {
    return T{};
  }
}

bool decode_u64(Cursor& c, std::uint64_t& out, std::uint64_t max, std::string_view expecting);
bool decode_i64(Cursor& c, std::int64_t& out, std::int64_t min, std::int64_t max,
                std::string_view expecting);
std::string one_of(const std::string_view* names, std::size_t n);
bool decode_enum_index(Cursor& c, const std::string_view* names, std::size_t n,
                       std::string_view expecting, std::size_t& index);
// The name as decode_enum_index reads it, or the same name as the only key of an object whose
// value is null (how a unit variant is written in the externally tagged form).
bool decode_unit_variant(Cursor& c, const std::string_view* names, std::size_t n,
                         std::string_view expecting, std::size_t& index);

}  // namespace detail

template <>
struct Codec<bool> {
  static bool decode(Cursor& c, bool& out);
  static void encode(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool decode(Cursor& c, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!detail::decode_u64(c, v, std::numeric_limits<T>::max(), name())) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!detail::decode_i64(c, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              name()))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.number(static_cast<std::uint64_t>(v));
    } else {
      w.number(static_cast<std::int64_t>(v));
    }
  }
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    return "i64";
  }
};

template <>
struct Codec<double> {
  static bool decode(Cursor& c, double& out);
  static void encode(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<std::string> {
  static bool decode(Cursor& c, std::string& out);
  static void encode(Writer& w, const std::string& v) { w.string(v); }
};

// A path is written as text; one that is not valid Unicode cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static bool decode(Cursor& c, std::filesystem::path& out);
  static void encode(Writer& w, const std::filesystem::path& v);
};

// Any JSON value, kept as it is.
template <>
struct Codec<nlohmann::json> {
  static bool decode(Cursor& c, nlohmann::json& out);
  static void encode(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// Any JSON value, its objects' members kept in their order too.
template <>
struct Codec<nlohmann::ordered_json> {
  static bool decode(Cursor& c, nlohmann::ordered_json& out);
  static void encode(Writer& w, const nlohmann::ordered_json& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool decode(Cursor& c, std::optional<T>& out) {
    if (c.at_end()) return c.fail_here("EOF while parsing a value");
    if (c.peek().kind == TokKind::Null) {
      c.next();
      out.reset();
      return true;
    }
    T v = detail::record_default<T>();
    if (!json::decode(c, v)) return false;
    out = std::move(v);
    return true;
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      json::encode(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool decode(Cursor& c, std::vector<T>& out) {
    if (c.at_end()) return c.fail_here("EOF while parsing a value");
    const Token& t = c.next();
    if (t.kind != TokKind::BeginArray) return c.invalid_type(t, "a sequence");
    out.clear();
    while (!c.at_end() && c.peek().kind != TokKind::EndArray) {
      T v = detail::record_default<T>();
      if (!json::decode(c, v)) return false;
      out.push_back(std::move(v));
    }
    if (c.at_end()) return c.fail_here("EOF while parsing a list");
    c.next();
    return true;
  }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v)
      json::encode(w, x);
    w.end_array();
  }
};

// A repeated key inside one map keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool decode(Cursor& c, std::map<std::string, T>& out) {
    if (c.at_end()) return c.fail_here("EOF while parsing a value");
    const Token& t = c.next();
    if (t.kind != TokKind::BeginObject) return c.invalid_type(t, "a map");
    out.clear();
    while (!c.at_end() && c.peek().kind == TokKind::Key) {
      std::string k(c.next().s);
      T v = detail::record_default<T>();
      if (!json::decode(c, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
    if (c.at_end()) return c.fail_here("EOF while parsing an object");
    c.next();
    return true;
  }
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      json::encode(w, x);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<is_named_enum<T>::value>> {
  static bool decode(Cursor& c, T& out) {
    constexpr auto& names = EnumNames<T>::names;
    std::size_t index = 0;
    if (!detail::decode_enum_index(c, names.data(), names.size(), EnumNames<T>::expecting, index))
      return false;
    out = static_cast<T>(index);
    return true;
  }
  static void encode(Writer& w, T v) { w.string(EnumNames<T>::names[static_cast<std::size_t>(v)]); }
};

template <class T>
std::string_view enum_name(T v) {
  return EnumNames<T>::names[static_cast<std::size_t>(v)];
}

template <class T>
std::optional<T> enum_from_name(std::string_view s) {
  constexpr auto& names = EnumNames<T>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<T>(i);
  }
  return std::nullopt;
}

namespace detail {

template <class T, class = void>
struct has_deny_unknown : std::false_type {};
template <class T>
struct has_deny_unknown<T, std::void_t<decltype(Record<T>::deny_unknown)>>
    : std::bool_constant<Record<T>::deny_unknown> {};

template <class R>
bool decode_record(Cursor& c, R& out) {
  constexpr auto& fields = Record<R>::fields;
  constexpr std::size_t n = std::decay_t<decltype(fields)>::size;
  const std::string_view expecting = Record<R>::expecting;
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& open = c.next();

  if (open.kind == TokKind::BeginArray) {
    // Positional form: values in declaration order; trailing members with a default may be
    // left out.
    std::size_t count = 0;
    bool ok = true;
    bool ended = false;
    auto one = [&](const auto& f) {
      if (!ok || ended) return;
      if (c.at_end()) {
        ok = c.fail_here("EOF while parsing a list");
        return;
      }
      if (c.peek().kind == TokKind::EndArray) {
        ended = true;
        return;
      }
      ok = json::decode(c, out.*(f.member));
      ++count;
    };
    fields.each(one);
    if (!ok) return false;
    if (ended) {
      // Which members were left out: all of them must have defaults.
      std::size_t i = 0;
      bool need = false;
      auto check = [&](const auto& f) {
        if (i++ >= count && f.mode == FieldMode::Required) need = true;
      };
      fields.each(check);
      if (need) {
        return c.fail(fmt::format("invalid length {}, expected {} with {} {}", count, expecting, n,
                                  n == 1 ? "element" : "elements"),
                      c.current());
      }
      c.next();
      return true;
    }
    if (c.at_end()) return c.fail_here("EOF while parsing a list");
    if (c.peek().kind != TokKind::EndArray) {
      std::size_t extra = count;
      while (!c.at_end() && c.peek().kind != TokKind::EndArray) {
        if (!c.skip_value()) return false;
        ++extra;
      }
      return c.fail(fmt::format("invalid length {}, expected fewer elements in array", extra),
                    c.at_end() ? nullptr : c.current());
    }
    c.next();
    return true;
  }

  if (open.kind != TokKind::BeginObject) return c.invalid_type(open, expecting);

  std::array<bool, n> seen{};
  while (!c.at_end() && c.peek().kind == TokKind::Key) {
    const Token& key = c.next();
    bool matched = false;
    bool ok = true;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
      std::size_t idx = i++;
      if (matched || f.name != key.s) return;
      matched = true;
      if (seen[idx]) {
        ok = c.fail(fmt::format("duplicate field `{}`", f.name), &key);
        return;
      }
      seen[idx] = true;
      ok = json::decode(c, out.*(f.member));
    };
    fields.each(one);
    if (!ok) return false;
    if (!matched) {
      if constexpr (has_deny_unknown<R>::value) {
        std::array<std::string_view, n> names{};
        std::size_t k = 0;
        fields.each([&](const auto& f) { names[k++] = f.name; });
        return c.fail(fmt::format("unknown field `{}`, expected {}", key.s,
                                  one_of(names.data(), names.size())),
                      &key);
      }
      if (!c.skip_value()) return false;
    }
  }
  if (c.at_end()) return c.fail_here("EOF while parsing an object");
  const Token* close = c.current();
  bool ok = true;
  std::size_t i = 0;
  auto missing = [&](const auto& f) {
    std::size_t idx = i++;
    if (!ok || seen[idx] || f.mode != FieldMode::Required) return;
    using M = std::decay_t<decltype(out.*(f.member))>;
    if constexpr (is_optional<M>::value) {
      (out.*(f.member)).reset();
    } else {
      ok = c.fail(fmt::format("missing field `{}`", f.name), close);
    }
  };
  fields.each(missing);
  if (!ok) return false;
  c.next();
  return true;
}

template <class R, class F>
void encode_field(Writer& w, const R& v, const F& f) {
  const auto& member = v.*(f.member);
  if constexpr (is_optional<std::decay_t<decltype(member)>>::value) {
    if (f.mode == FieldMode::OmitAbsent && !member) return;
  }
  w.key(f.name);
  json::encode(w, member);
}

template <class R>
void encode_record(Writer& w, const R& v) {
  w.begin_object();
  Record<R>::fields.each([&](const auto& f) { encode_field(w, v, f); });
  w.end_object();
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static bool decode(Cursor& c, T& out) { return detail::decode_record(c, out); }
  static void encode(Writer& w, const T& v) { detail::encode_record(w, v); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one document: the whole text is one value of T, whitespace around it allowed.
template <class T>
Result<T, JsonError> from_text(std::string_view text) {
  auto read = tokenize(text);
  if (!read.ok()) return std::move(read).error();
  const Tokens& tokens = read->tokens;
  JsonError err;
  Cursor c(tokens.data(), tokens.data() + tokens.size(), true, &err);
  T out = detail::record_default<T>();
  if (!json::decode(c, out)) return err;
  return out;
}

// Reads a value already parsed (a command's argument): the same rules, no positions.
template <class T>
Result<T, JsonError> from_value(const nlohmann::json& value) {
  TokenText read = tokenize_value(value);
  const Tokens& tokens = read.tokens;
  JsonError err;
  Cursor c(tokens.data(), tokens.data() + tokens.size(), false, &err);
  T out = detail::record_default<T>();
  if (!json::decode(c, out)) return err;
  return out;
}

template <class T>
Result<std::string, JsonError> to_text(const T& v, bool pretty = false) {
  Writer w(pretty);
  json::encode(w, v);
  return std::move(w).finish();
}

// Compact text of a value whose writing cannot fail (no paths inside).
template <class T>
std::string to_compact(const T& v) {
  auto r = to_text(v, false);
  return r.ok() ? std::move(r).value() : std::string("null");
}

// The JSON text of a string, quoted and escaped.
std::string quote(std::string_view s);
// The same, appended to `out`.
void quote_into(std::string& out, std::string_view s);

// The Russian words of a text that is not the document it should be: "это не тот документ, что
// ожидался (строка 1, столбец 1)" for a reader's error at that position, "это пустой текст
// вместо ожидаемого документа" for an empty one.
std::string not_the_document(const JsonError& e, std::string_view what = "это");

// What a `Json` error of a document names: where it came from, and what it holds for the player
// when that is given ("https://... (список версий Minecraft)").
std::string document_context(std::string_view where, std::string_view document);

// A JsonError as the Json variant of CoreError, with the given context.
CoreError to_core_error(std::string context, const JsonError& e);

}  // namespace pellomire::core::json
