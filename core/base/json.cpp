/*
 * Turns JSON text or an in-memory value into a flat vector of tokens, decodes typed values from
 * those tokens, and builds JSON text from typed values. For text, the parser pulls bytes through a
 * counting iterator. The iterator and the token collector share one Tracker, which is how a token
 * gets its line and column. The decoders then take tokens one by one from a Cursor, and the first
 * failure is kept in the JsonError the cursor points at. In the other direction Writer appends to
 * a single string, and its stack of open levels decides on commas and indentation. Its begin and
 * end calls must pair up, and a key must be followed by one value before the next key.
 */
#include "core/base/json.hpp"

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "core/base/text.hpp"

namespace pellomire::core::json {

namespace {

// Serves both as the message and as the mark by which JsonError::source recognises this failure,
// so the path codec and source() must go on sharing this constant.
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

}  // namespace

// A position is absent for values that never came from a text, and for a writer's errors; the bare
// message is returned then.
std::string JsonError::text() const {
  if (!pos) return message;
  return fmt::format("{} at line {} column {}", message, pos->line, pos->column);
}

std::string not_the_document(const JsonError& e, std::string_view what) {
  // Nothing read at all: the text was empty.
  if (e.pos && e.pos->line == 1 && e.pos->column == 0) {
    return fmt::format("{} пустой текст вместо ожидаемого документа", what);
  }
  std::string out = fmt::format("{} не тот документ, что ожидался", what);
  if (!e.pos) return out;
  return out + fmt::format(" (строка {}, столбец {})", e.pos->line, e.pos->column);
}

// A reader's error gets a Russian headline with the library's words kept beneath it. A writer's
// error must not be described as a wrong document, so it takes the other path: the path failure
// has its own Russian text, and any other message goes out as it stands.
SourceError JsonError::source() const {
  SourceError library = SourceError::plain(text());
  if (!writing) return SourceError::russian(not_the_document(*this), library);
  if (message == kPathNotUtf8) {
    return SourceError::russian("в пути есть символы, которых нет в кодировке UTF-8", library);
  }
  return library;
}

std::string document_context(std::string_view where, std::string_view document) {
  if (document.empty()) return std::string(where);
  return fmt::format("{} ({})", where, document);
}

// Goes through source() rather than text(), so the Russian headline and the technical words both
// reach the CoreError.
CoreError to_core_error(std::string context, const JsonError& e) {
  return CoreError::json(std::move(context), e.source());
}

namespace {

// Objects and lists nested deeper than this are refused. Values are built, written and
// destroyed recursively, so a document from a server must not choose the depth of that
// recursion; no document the launcher reads comes anywhere near it.
constexpr int kMaxDepth = 128;

// Where the parser has read up to, in lines and columns (bytes since the last line feed).
struct Tracker {
  std::size_t line = 1;
  std::size_t column = 0;
  // Bytes taken so far; text[offset - 1] is therefore the last byte the parser took, which
  // push_number and text_of rely on.
  std::size_t offset = 0;
};

// The input iterator handed to the parser; it advances the tracker as characters are taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // The end iterator and a default-made one carry no tracker; only the iterator that reads the
    // text moves the counts.
    if (t_ != nullptr) {
      ++t_->offset;
      if (*p_ == '\n') {
        ++t_->line;
        t_->column = 0;
      } else {
        ++t_->column;
      }
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    // The copy shares the tracker with the original, but only the original is advanced, so one
    // step is counted once.
    CountingIterator c = *this;
    ++*this;
    return c;
  }
  // Compares the pointers alone: the reading iterator has a tracker and the end iterator has none,
  // and they must still be equal at the end of the text.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

// The value types nlohmann's SAX interface names.
struct SaxTypes {
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;
};

// Receives the parser's events and appends one token for each, stamped from the shared tracker.
// Returning false from an event stops the parse. What went wrong is kept in members, for tokenize
// to sort out afterwards.
class TokenSax : public SaxTypes {
 public:
  TokenSax(Tracker* t, TokenText* out, std::string_view text)
      : t_(t), out_(&out->tokens), held_(&out->held), text_(text) {}

  bool null() { return push(TokKind::Null); }
  bool boolean(bool v) {
    // The token is pushed first and its value is then filled in through back(), here and in the
    // events below.
    push(TokKind::Bool);
    out_->back().b = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    push_number(TokKind::Int);
    out_->back().i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    push_number(TokKind::UInt);
    out_->back().u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& raw) {
    push_number(TokKind::Float);
    out_->back().d = v;
    // The raw text belongs to the parser and is only lent for this call, so it is copied into
    // `held` and the token views the copy.
    out_->back().s = held_->emplace_back(raw);
    return true;
  }
  bool string(string_t& v) {
    push(TokKind::String);
    out_->back().s = text_of(v);
    return true;
  }
  // JSON text has no binary values; the SAX interface asks for the method all the same.
  bool binary(binary_t&) { return push(TokKind::Null); }
  bool start_object(std::size_t) {
    // Counts before comparing: the 128th nested level passes and the 129th is refused. The end
    // events take the level off again, so depth_ is the number of containers open now.
    if (++depth_ > kMaxDepth) return refuse_depth();
    return push(TokKind::BeginObject);
  }
  bool key(string_t& k) {
    push(TokKind::Key);
    out_->back().s = text_of(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return push(TokKind::EndObject);
  }
  bool start_array(std::size_t) {
    if (++depth_ > kMaxDepth) return refuse_depth();
    return push(TokKind::BeginArray);
  }
  bool end_array() {
    --depth_;
    return push(TokKind::EndArray);
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::json::exception& ex) {
    // Only the facts are stored here. The message shown is chosen in tokenize, where the token
    // list and the whole text are at hand.
    error_position_ = position;
    error_text_ = ex.what();
    last_token_size_ = last_token.size();
    return false;
  }

  // True once something was read and every container is closed. If the parse failed in this state,
  // the fault lies in what follows the value.
  bool complete_value() const { return !out_->empty() && depth_ == 0; }
  bool too_deep() const { return too_deep_; }
  int depth() const { return depth_; }
  const std::string& error_text() const { return error_text_; }
  // How many characters the parser had taken when it failed; the end of the input counts as
  // one, so a count past the text's length means the text ended too early.
  std::size_t error_position() const { return error_position_; }
  std::size_t last_token_size() const { return last_token_size_; }

 private:
  // The parser reads one character past a number to see where it ends; the number's position
  // is its last digit.
  void push_number(TokKind k) {
    // In "[12]" the parser has also taken the `]` when it reports the number, so the token is
    // stamped with column 4 and is moved back to 3, the digit 2. In a bare "12" nothing follows,
    // the last byte taken is a digit, and column 2 stays.
    push(k);
    std::size_t off = t_->offset;
    if (off > 0 && off <= text_.size()) {
      char last = text_[off - 1];
      bool part = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                  last == '+' || last == '-';
      if (!part && last != '\n' && out_->back().column > 0) --out_->back().column;
    }
  }

  // A string's text: the view of it in the document when it stands there as it reads (the
  // parser has just taken its closing quote; any escape would have made it longer there), else
  // a copy of its own.
  std::string_view text_of(string_t& v) {
    // For "abc" in quotes at the start of a text, end is 5 and the view is the 3 bytes from offset
    // 1. For a, an escaped line feed and b, the value has 3 bytes but the document spends 4 on
    // them, so the bytes compared differ and a copy is made. The size test comes first to keep the
    // subtraction below from wrapping.
    const std::size_t end = t_->offset;
    if (end >= v.size() + 2 && end <= text_.size() && text_[end - 1] == '"') {
      std::string_view there = text_.substr(end - 1 - v.size(), v.size());
      if (there == v) return there;
    }
    return held_->emplace_back(std::move(v));
  }

  bool refuse_depth() {
    // Stopping the parser by returning false does not lead to parse_error, so this flag is the
    // only trace of the reason.
    too_deep_ = true;
    return false;
  }

  bool push(TokKind k) {
    // The position is that of the last byte the parser took: the bracket itself for a container,
    // the closing quote for a string.
    Token& t = out_->emplace_back();
    t.kind = k;
    t.line = static_cast<std::uint32_t>(t_->line);
    t.column = static_cast<std::uint32_t>(t_->column);
    return true;
  }

  Tracker* t_;
  Tokens* out_;
  // A deque, because adding to its end leaves the earlier strings where they are; tokens already
  // hold views of them.
  std::deque<std::string>* held_;
  // Must be the very text the iterators run over, since tracker offsets are used as indexes into
  // it.
  std::string_view text_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
  std::size_t last_token_size_ = 0;
};

// The parser's own description of a syntax error, without its prefix and without the text it
// read last (which may be part of a string value).
std::string syntax_message(const std::string& what) {
  std::string s = what;
  // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." and
  // "[json.exception.out_of_range.406] ...": the kind in brackets, then (for syntax errors) the
  // library's own idea of the position, which ours replaces.
  if (s.rfind("[json.exception.", 0) == 0) {
    // If either separator is not found the text is left as it is, so a message of an unexpected
    // shape is still shown rather than lost.
    auto close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
    if (s.rfind("parse error", 0) == 0) {
      auto colon = s.find(": ");
      if (colon != std::string::npos) s = s.substr(colon + 2);
    }
  }
  // The last entry is a beginning of all the others, so it has to stay last: the loop stops at the
  // first match and would otherwise leave "value - " and the like in the message.
  const std::string_view prefixes[] = {"syntax error while parsing value - ",
                                       "syntax error while parsing object key - ",
                                       "syntax error while parsing object separator - ",
                                       "syntax error while parsing object - ",
                                       "syntax error while parsing array - ",
                                       "syntax error while parsing "};
  for (auto p : prefixes) {
    if (s.rfind(p, 0) == 0) {
      s = s.substr(p.size());
      break;
    }
  }
  // Everything from here on goes, including what the library says it expected, because the quoted
  // token comes before that.
  auto last = s.find("; last read:");
  if (last != std::string::npos) s = s.substr(0, last);
  return s;
}

}  // namespace

Position position_after(std::string_view text, std::size_t taken) {
  Position p{1, 0};
  for (std::size_t i = 0; i < taken && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

namespace {

// How many tokens a text holds, found by a parse that keeps nothing: a large document's tokens
// are then made in one block of the right size rather than grown into (which holds the old block
// and a new one twice its size at once).
class CountSax : public SaxTypes {
 public:
  bool null() { return one(); }
  bool boolean(bool) { return one(); }
  bool number_integer(number_integer_t) { return one(); }
  bool number_unsigned(number_unsigned_t) { return one(); }
  bool number_float(number_float_t, const string_t&) { return one(); }
  bool string(string_t&) { return one(); }
  bool binary(binary_t&) { return one(); }
  // The same depth limit as in TokenSax, so this first pass does not recurse deeper than the
  // second one may.
  bool start_object(std::size_t) { return ++depth_ <= kMaxDepth && one(); }
  bool key(string_t&) { return one(); }
  bool end_object() { return --depth_, one(); }
  bool start_array(std::size_t) { return ++depth_ <= kMaxDepth && one(); }
  bool end_array() { return --depth_, one(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }
  // One per event, as TokenSax pushes one token per event; the two must stay in step for the
  // reservation to fit.
  std::size_t count() const { return count_; }

 private:
  bool one() {
    ++count_;
    return true;
  }
  int depth_ = 0;
  std::size_t count_ = 0;
};

// Below this a text's tokens are few, and counting them first would only cost time.
constexpr std::size_t kCountedText = 1 << 20;

}  // namespace

Result<TokenText, JsonError> tokenize(std::string_view text) {
  TokenText read;
  Tokens& tokens = read.tokens;
  // The library's lexer skips a byte-order mark by itself, so the mark has to be refused before
  // the parser sees the text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return JsonError{"expected value", Position{1, 1}};
  }
  if (text.size() >= kCountedText) {
    CountSax counter;
    // The outcome is ignored on purpose: on a broken text the count covers only the part before
    // the fault, and the second parse below meets the same fault and reports it. The last two
    // arguments ask for the whole input to be one value and for comments to be refused.
    nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                              nlohmann::json::input_format_t::json, true, false);
    tokens.reserve(counter.count());
  }
  Tracker tracker;
  TokenSax sax(&tracker, &read, text);
  CountingIterator begin(text.data(), &tracker);
  CountingIterator end(text.data() + text.size(), nullptr);
  bool ok = nlohmann::json::sax_parse(begin, end, &sax, nlohmann::json::input_format_t::json, true,
                                      false);
  // TokenText can only be moved. The moved deque keeps its strings in place, so the views in the
  // tokens stay good.
  if (ok) return read;

  Position pos{tracker.line, tracker.column};
  // Tested before the parser's error details are used: a refusal for depth never passes through
  // parse_error, so the position and text there are still unset.
  if (sax.too_deep()) return JsonError{"recursion limit exceeded", pos};
  // The parser looks one character past a number and gives it back; a fault found after that
  // is the parser's, at the last character it kept.
  const std::size_t taken = sax.error_position();
  const bool at_eof = taken > text.size();
  // For "1 2]" the parser has taken 4 bytes, having looked past the 2, but counts 3 as kept; the
  // position is therefore recomputed as column 3.
  if (!at_eof && taken < tracker.offset) pos = position_after(text, taken);
  // Comes before the end-of-text cases: in a text such as 1 "a the unclosed string runs to the
  // end, yet the fault to report is that something follows a finished value.
  if (sax.complete_value()) {
    // The value ended; what follows it is not whitespace.
    return JsonError{"trailing characters", pos};
  }
  if (at_eof) {
    if (sax.error_text().find("missing closing quote") != std::string::npos) {
      return JsonError{"EOF while parsing a string", pos};
    }
    if (sax.depth() == 0) return JsonError{"EOF while parsing a value", pos};
    // Inside an object or a list: name the innermost one that is open.
    int depth = 0;
    // Walks back from the last token, with `depth` counting closed containers whose opening has
    // not been met yet. For {"a":[1], the list's end raises it to 1, the list's start lowers it to
    // 0, and the object's start is then found at 0: the object is the one left open.
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (it->kind == TokKind::EndObject || it->kind == TokKind::EndArray) ++depth;
      if (it->kind == TokKind::BeginObject || it->kind == TokKind::BeginArray) {
        if (depth == 0) {
          return JsonError{it->kind == TokKind::BeginObject ? "EOF while parsing an object"
                                                            : "EOF while parsing a list",
                           pos};
        }
        --depth;
      }
    }
    return JsonError{"EOF while parsing a value", pos};
  }
  // A number right after a number: the first was a zero, and a zero may not lead ("01").
  const std::size_t token_start =
      taken >= sax.last_token_size() ? taken - sax.last_token_size() : 0;
  if (sax.error_text().find("unexpected number literal") != std::string::npos && token_start > 0 &&
      text[token_start - 1] >= '0' && text[token_start - 1] <= '9') {
    return JsonError{"invalid number", position_after(text, token_start + 1)};
  }
  return JsonError{syntax_message(sax.error_text()), pos};
}

namespace {

// Makes the same token kinds as a parsed text would, so the decoders need not know the source.
// Strings and keys are views into `v`; only a float's text is made anew and kept in `held`. Lines
// and columns stay 0.
void tokenize_into(const nlohmann::json& v, Tokens& out, std::deque<std::string>& held) {
  Token t;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      t.kind = TokKind::Null;
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::boolean:
      t.kind = TokKind::Bool;
      t.b = v.get<bool>();
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::number_integer:
      t.kind = TokKind::Int;
      t.i = v.get<std::int64_t>();
      // A value built in memory may hold 5 as a signed integer. It is turned into UInt here
      // because the decoders take Int to mean negative, and decode_u64 would refuse it.
      if (t.i >= 0) {
        t.kind = TokKind::UInt;
        t.u = static_cast<std::uint64_t>(t.i);
      }
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::number_unsigned:
      t.kind = TokKind::UInt;
      t.u = v.get<std::uint64_t>();
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::number_float:
      t.kind = TokKind::Float;
      t.d = v.get<double>();
      t.s = held.emplace_back(v.dump());
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::string:
      t.kind = TokKind::String;
      t.s = v.get_ref<const std::string&>();
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::object:
      t.kind = TokKind::BeginObject;
      out.push_back(std::move(t));
      for (auto it = v.begin(); it != v.end(); ++it) {
        Token k;
        k.kind = TokKind::Key;
        k.s = it.key();
        out.push_back(std::move(k));
        tokenize_into(it.value(), out, held);
      }
      t = Token{};
      t.kind = TokKind::EndObject;
      out.push_back(std::move(t));
      return;
    case nlohmann::json::value_t::array:
      t.kind = TokKind::BeginArray;
      out.push_back(std::move(t));
      for (const auto& e : v)
        tokenize_into(e, out, held);
      t = Token{};
      t.kind = TokKind::EndArray;
      out.push_back(std::move(t));
      return;
  }
}

}  // namespace

TokenText tokenize_value(const nlohmann::json& value) {
  TokenText out;
  tokenize_into(value, out.tokens, out.held);
  return out;
}

// Expects to stand at a value, past its key. A scalar ends the loop after one token; a container
// ends it when the depth returns to 0, so in [1,[2]] the inner end only lowers it from 2 to 1.
bool Cursor::skip_value() {
  if (at_end()) return fail_here("EOF while parsing a value");
  int depth = 0;
  do {
    if (at_end()) return fail_here("EOF while parsing a value");
    const Token& t = next();
    if (t.kind == TokKind::BeginObject || t.kind == TokKind::BeginArray) ++depth;
    if (t.kind == TokKind::EndObject || t.kind == TokKind::EndArray) --depth;
  } while (depth > 0);
  return true;
}

bool Cursor::fail(std::string message, const Token* at) {
  // The first failure wins: a decoder further out that fails again cannot replace the more exact
  // message. An empty message means "no error yet", so the one passed in must not be empty. The
  // result is false in every case, which lets callers return the call itself.
  if (err_ != nullptr && err_->message.empty()) {
    err_->message = std::move(message);
    if (positions_ && at != nullptr) {
      err_->pos = at->pos();
    } else if (positions_ && end_ != begin_) {
      err_->pos = (end_ - 1)->pos();
    }
  }
  return false;
}

std::string describe_unexpected(const Token& t) {
  switch (t.kind) {
    case TokKind::Null:
      return "null";
    case TokKind::Bool:
      return fmt::format("boolean `{}`", t.b ? "true" : "false");
    case TokKind::Int:
      return fmt::format("integer `{}`", t.i);
    case TokKind::UInt:
      return fmt::format("integer `{}`", t.u);
    case TokKind::Float: {
      double d = t.d;
      // Keeps the fraction visible, so that 4096.0 is not reported looking like an integer.
      // Infinity equals its own floor, hence the finiteness test first.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        return fmt::format("floating point `{:.1f}`", d);
      }
      return fmt::format("floating point `{}`", d);
    }
    case TokKind::String:
      return "string";
    case TokKind::BeginObject:
      return "map";
    case TokKind::BeginArray:
      return "sequence";
    case TokKind::Key:
      return "map key";
    case TokKind::EndObject:
    case TokKind::EndArray:
      return "end of container";
  }
  return "value";
}

bool Cursor::invalid_type(const Token& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected),
              &found);
}

namespace detail {

// One function for every unsigned width, the caller giving the limit and the type's name: for a u8
// the limit is 255, and 256 fails with "expected u8". `out` is written only on success.
bool decode_u64(Cursor& c, std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  if (t.kind == TokKind::UInt) {
    if (t.u > max) {
      return c.fail(fmt::format("invalid value: integer `{}`, expected {}", t.u, expecting), &t);
    }
    out = t.u;
    return true;
  }
  // Int tokens are the negative ones, so no range needs checking. The report is of a bad value,
  // not of a wrong type; a float such as 4.0 does count as a wrong type.
  if (t.kind == TokKind::Int) {
    return c.fail(fmt::format("invalid value: integer `{}`, expected {}", t.i, expecting), &t);
  }
  return c.invalid_type(t, expecting);
}

bool decode_i64(Cursor& c, std::int64_t& out, std::int64_t min, std::int64_t max,
                std::string_view expecting) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  if (t.kind == TokKind::UInt) {
    // Compared as unsigned before the cast, so a number above the signed range is refused instead
    // of wrapping to a negative one. The cast of `max` relies on it not being negative.
    if (t.u > static_cast<std::uint64_t>(max)) {
      return c.fail(fmt::format("invalid value: integer `{}`, expected {}", t.u, expecting), &t);
    }
    out = static_cast<std::int64_t>(t.u);
    return true;
  }
  if (t.kind == TokKind::Int) {
    if (t.i < min || t.i > max) {
      return c.fail(fmt::format("invalid value: integer `{}`, expected {}", t.i, expecting), &t);
    }
    out = t.i;
    return true;
  }
  return c.invalid_type(t, expecting);
}

// The names come from the descriptor. Three of them read: one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t n) {
  if (n == 0) return "there are no variants";
  if (n == 1) return fmt::format("`{}`", names[0]);
  if (n == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

bool decode_enum_index(Cursor& c, const std::string_view* names, std::size_t n,
                       std::string_view expecting, std::size_t& index) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  if (t.kind != TokKind::String) return c.invalid_type(t, expecting);
  // The position in `names` is the result, which is why the enumerators must follow the order of
  // the names.
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i] == t.s) {
      index = i;
      return true;
    }
  }
  return c.fail(fmt::format("unknown variant `{}`, expected {}", t.s, one_of(names, n)), &t);
}

bool decode_unit_variant(Cursor& c, const std::string_view* names, std::size_t n,
                         std::string_view expecting, std::size_t& index) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  // Only peeked at, because decode_enum_index takes the token itself.
  if (c.peek().kind == TokKind::String) return decode_enum_index(c, names, n, expecting, index);
  const Token& open = c.next();
  if (open.kind != TokKind::BeginObject) return c.invalid_type(open, expecting);
  if (c.at_end()) return c.fail_here("EOF while parsing an object");
  // Catches the empty object, where the closing brace stands in place of a key. The error points
  // at the opening brace.
  if (c.peek().kind != TokKind::Key) return c.fail("expected a map with a single key", &open);
  const Token& key = c.next();
  const std::string_view* found = std::find(names, names + n, key.s);
  if (found == names + n) {
    return c.fail(fmt::format("unknown variant `{}`, expected {}", key.s, one_of(names, n)), &key);
  }
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& value = c.next();
  if (value.kind != TokKind::Null) return c.invalid_type(value, "unit variant");
  if (c.at_end()) return c.fail_here("EOF while parsing an object");
  // A second key ends up here: {"low":null,"high":null} is refused even though both names may be
  // known.
  if (c.peek().kind != TokKind::EndObject) {
    return c.fail("expected a map with a single key", c.current());
  }
  c.next();
  // Set last, so that the caller's index is untouched unless the whole object was right.
  index = static_cast<std::size_t>(found - names);
  return true;
}

}  // namespace detail

bool Codec<bool>::decode(Cursor& c, bool& out) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  if (t.kind != TokKind::Bool) return c.invalid_type(t, "a boolean");
  out = t.b;
  return true;
}

bool Codec<double>::decode(Cursor& c, double& out) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  // Whole numbers are accepted too, so 5 reads as 5.0. An integer beyond 2^53 is rounded to the
  // nearest double.
  switch (t.kind) {
    case TokKind::Float:
      out = t.d;
      return true;
    case TokKind::Int:
      out = static_cast<double>(t.i);
      return true;
    case TokKind::UInt:
      out = static_cast<double>(t.u);
      return true;
    default:
      return c.invalid_type(t, "f64");
  }
}

bool Codec<std::string>::decode(Cursor& c, std::string& out) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  if (t.kind != TokKind::String) return c.invalid_type(t, "a string");
  // Copies out of the view, so the decoded string no longer depends on the document's text.
  out = t.s;
  return true;
}

bool Codec<std::filesystem::path>::decode(Cursor& c, std::filesystem::path& out) {
  std::string s;
  if (!Codec<std::string>::decode(c, s)) return false;
  out = utf8_path(s);
  return true;
}

void Codec<std::filesystem::path>::encode(Writer& w, const std::filesystem::path& v) {
  const std::string s = path_utf8(v);
  if (!is_valid_utf8(s)) {
    w.fail(std::string(kPathNotUtf8));
    // A value is still written after the failure, since the key before it is waiting for one. The
    // text is not used in the end: finish returns the error.
    w.null();
    return;
  }
  w.string(s);
}

namespace {

// Rebuilds a JSON value from tokens, for both the sorted and the ordered type. Each call takes
// exactly one value, with its closing token, so the nested calls leave the cursor at the next key,
// element or end.
template <class Json>
bool build_value(Cursor& c, Json& out) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token& t = c.next();
  switch (t.kind) {
    case TokKind::Null:
      out = nullptr;
      return true;
    case TokKind::Bool:
      out = t.b;
      return true;
    case TokKind::Int:
      out = t.i;
      return true;
    case TokKind::UInt:
      out = t.u;
      return true;
    case TokKind::Float:
      out = t.d;
      return true;
    case TokKind::String:
      out = std::string(t.s);
      return true;
    case TokKind::BeginObject: {
      out = Json::object();
      while (!c.at_end() && c.peek().kind == TokKind::Key) {
        std::string k(c.next().s);
        Json v;
        if (!build_value(c, v)) return false;
        // A repeated key overwrites the earlier value; in the ordered type the member keeps its
        // first place.
        out[k] = std::move(v);
      }
      if (c.at_end()) return c.fail_here("EOF while parsing an object");
      c.next();
      return true;
    }
    case TokKind::BeginArray: {
      out = Json::array();
      while (!c.at_end() && c.peek().kind != TokKind::EndArray) {
        Json v;
        if (!build_value(c, v)) return false;
        out.push_back(std::move(v));
      }
      if (c.at_end()) return c.fail_here("EOF while parsing a list");
      c.next();
      return true;
    }
    // A key or a closing token where a value should begin.
    default:
      return c.fail("expected value", &t);
  }
}

}  // namespace

bool Codec<nlohmann::json>::decode(Cursor& c, nlohmann::json& out) {
  return build_value(c, out);
}

bool Codec<nlohmann::ordered_json>::decode(Cursor& c, nlohmann::ordered_json& out) {
  return build_value(c, out);
}

// ---------------------------------------------------------------------------------------------
// Writer

void quote_into(std::string& out, std::string_view s) {
  out += '"';
  // Start of the stretch not copied yet. Bytes that need no escape are only passed over, then
  // appended together at the next escape or at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape (a control character, a quote,
    // a backslash): texts are mostly that.
    while (i + 8 <= s.size()) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      std::uint64_t x;
      // Copied rather than read through a cast pointer, since the position in the text need not be
      // aligned for a 64-bit read.
      std::memcpy(&x, s.data() + i, 8);
      // The XOR turns a byte equal to the quote, or below to the backslash, into zero, which
      // reduces both searches to finding a zero byte.
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
      // A byte's high bit ends up set when it needs an escape. For 0x0A, 0x0A - 0x20 gives 0xEA
      // and the inverse is 0xF5, both with the bit set. For 0xD0 the difference 0xB0 has it, but
      // the inverse 0x2F does not, so UTF-8 bytes pass. A borrow can mark a neighbouring byte
      // falsely, but only when a real hit exists, so the yes or no is exact.
      const std::uint64_t found =
          ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
      // Tells that one of the eight needs an escape, not which; the byte-wise test below finds it.
      if ((found & kHigh) != 0) break;
      i += 8;
    }
    // The jumps of eight may have reached the end exactly, and s[i] must not be read there.
    if (i >= s.size()) break;
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    // The characters before it go as they are, in one piece.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default: {
        static const char* hex = "0123456789abcdef";
        out += "\\u00";
        out += hex[ch >> 4];
        out += hex[ch & 0xF];
      }
    }
  }
  // The rest after the last escape; for a text without any, this is the whole of it in one append.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  quote_into(out, s);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces for each open level. The end methods remove their level before calling this, so a
  // closing bracket lines up with the line that opened it.
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // After a key, the comma, the line break and the count were already dealt with by key(), so the
  // value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The document's outermost value has nothing to be separated from.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.count > 0) out_ += ',';
  if (pretty_) newline_indent();
  ++l.count;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::number(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::number(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  before_value();
  // JSON has no infinity or NaN; null takes their place.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // The library's form keeps a fraction on whole numbers, so 4.0 is written as 4.0 and reads back
  // as a float.
  out_ += nlohmann::json(v).dump();
}

void Writer::string(std::string_view v) {
  before_value();
  quote_into(out_, v);
}

void Writer::begin_object() {
  // Called before the new level is pushed, so the object counts as an element of its parent and
  // not of itself. begin_array depends on the same order.
  before_value();
  out_ += '{';
  levels_.push_back({true, 0});
}

void Writer::key(std::string_view k) {
  // Needs an open object, as the top level is used unchecked.
  Level& l = levels_.back();
  if (l.count > 0) out_ += ',';
  if (pretty_) newline_indent();
  ++l.count;
  quote_into(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Makes the next before_value skip its separator; without it a comma or line break would land
  // between the key and its value.
  after_key_ = true;
}

void Writer::end_object() {
  // Copied, because the count is needed after the level is gone. With a count of 0 no line break
  // is written, so an empty object stays {} even in pretty form.
  Level l = levels_.back();
  levels_.pop_back();
  if (pretty_ && l.count > 0) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false, 0});
}

void Writer::end_array() {
  Level l = levels_.back();
  levels_.pop_back();
  if (pretty_ && l.count > 0) newline_indent();
  out_ += ']';
}

namespace {

// Feeds a value through Writer's own methods, so nested values get the same escaping, commas and
// indentation as typed ones. Members come in the order the type iterates them: by key for json, by
// insertion for ordered_json.
template <class Json>
void write_value(Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      return;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& e : v)
        write_value(w, e);
      w.end_array();
      return;
    case Json::value_t::string:
      w.string(v.template get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      w.boolean(v.template get<bool>());
      return;
    case Json::value_t::number_integer:
      w.number(v.template get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.number(v.template get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      w.number(v.template get<double>());
      return;
    // Null itself, and the binary and discarded kinds, which have no JSON text of their own.
    default:
      w.null();
      return;
  }
}

}  // namespace

void Writer::value(const nlohmann::json& v) {
  write_value(*this, v);
}

void Writer::value(const nlohmann::ordered_json& v) {
  write_value(*this, v);
}

Result<std::string, JsonError> Writer::finish() && {
  // A recorded failure outweighs whatever text was built. Otherwise the text is moved out, which
  // is why the method can only be called on a writer being given up.
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace pellomire::core::json
