/*
 * Checks how JSON text is read into plain structs and how they are written back. Each record
 * struct has a Record specialization that lists its fields in order and may give a field a mode;
 * from_text and from_value read through that table, to_text and to_compact write through it. Outer
 * carries nearly all of the reader tests, which compare whole messages, so wording and column are
 * pinned together. The writer tests on records compare whole output strings, and the test of
 * Sparse also reads its output back into a record.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core::json {

// Both `a` and `b` are marked Required in the table below, but they behave differently when
// missing: without `a` the reading fails, while a missing `b` reads as none because its type can
// hold null.
struct Inner {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  bool c = false;
};

// No field of this record is required, so `{}` and `[]` both read, and a member left out keeps its
// default, such as 7 for `n`.
struct Outer {
  std::uint32_t n = 7;
  std::optional<Inner> inner;
  std::map<std::string, std::uint32_t> m;
  std::vector<std::string> list;
};

template <>
struct Record<Inner> {
  // This text ends up in messages: an Inner given as `[1]` fails with "expected struct Inner with
  // 3 elements".
  static constexpr std::string_view expecting = "struct Inner";
  // The order here is also the order of the array form: `[5,"t",false]` gives a = 5, b = "t", c =
  // false. Moving a field changes both what such arrays mean and the order in which members are
  // written.
  static constexpr auto fields =
      Fields{field("a", &Inner::a, FieldMode::Required), field("b", &Inner::b, FieldMode::Required),
             field("c", &Inner::c)};
};

template <>
struct Record<Outer> {
  static constexpr std::string_view expecting = "struct Outer";
  static constexpr auto fields = Fields{field("n", &Outer::n), field("inner", &Outer::inner),
                                        field("m", &Outer::m), field("list", &Outer::list)};
};

// A record whose absent members are left out when written.
struct Sparse {
  std::optional<std::string> first;
  std::optional<Inner> inner;
  // It opts in as the optionals do, yet an empty vector does not count as absent: it is still
  // written as `[]`.
  std::vector<std::uint32_t> list;
  std::optional<double> last;
  // The one member that does not opt in, so an empty value here must still be written as null.
  std::optional<std::uint32_t> kept_null;
};

template <>
struct Record<Sparse> {
  static constexpr std::string_view expecting = "struct Sparse";
  static constexpr auto O = FieldMode::OmitAbsent;
  static constexpr auto fields =
      Fields{field("first", &Sparse::first, O), field("inner", &Sparse::inner, O),
             field("list", &Sparse::list, O), field("last", &Sparse::last, O),
             field("kept_null", &Sparse::kept_null)};
};

// The shape of the largest documents the launcher reads: a map of many small records.
struct Object {
  std::string hash;
  std::uint64_t size = 0;
};
struct Objects {
  std::map<std::string, Object> objects;
};
template <>
struct Record<Object> {
  static constexpr std::string_view expecting = "struct Object";
  static constexpr auto fields = Fields{field("hash", &Object::hash, FieldMode::Required),
                                        field("size", &Object::size, FieldMode::Required)};
};
template <>
struct Record<Objects> {
  static constexpr std::string_view expecting = "struct Objects";
  static constexpr auto fields = Fields{field("objects", &Objects::objects, FieldMode::Required)};
};

namespace {

// Gives the message for a text that must not read as an Outer. If it does read, the check here
// fails and the empty string returned fails the caller's comparison as well.
std::string error_of(std::string_view text) {
  auto r = from_text<Outer>(text);
  // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().text();
}

TEST(JsonReaderTest, ErrorsNameWhatWasWrongAndWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count bytes from 1 and point at the last byte read when the fault was known. In the
  // missing `a` case the closing brace of the inner object is byte 19, so the message says column
  // 19. The value 4294967296 is one more than a u32 holds, and its last digit is byte 15. The last
  // case begins with a UTF-8 byte order mark, which is refused at column 1 and not skipped.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"n\":1} x", "trailing characters at line 1 column 9"},
      {"{\"n\":1,\n\"n\":2}", "duplicate field `n` at line 2 column 3"},
      {"{\"inner\":{\"b\":null}}", "missing field `a` at line 1 column 19"},
      {"{\"n\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"n\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"n\":4096.0}", "invalid type: floating point `4096.0`, expected u32 at line 1 column 11"},
      {"{\"n\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {"{\"n\":null}", "invalid type: null, expected u32 at line 1 column 9"},
      {"{\"inner\":[1]}",
       "invalid length 1, expected struct Inner with 3 elements at line 1 column 12"},
      {"{\"inner\":[1,null,true,4]}",
       "invalid length 4, expected fewer elements in array at line 1 column 24"},
      {"[1,{\"b\":\"x\"}]", "missing field `a` at line 1 column 12"},
      {"{\"m\":[]}", "invalid type: sequence, expected a map at line 1 column 6"},
      {"{\"list\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"n\":", "EOF while parsing an object at line 1 column 5"},
      {"{\"list\":[\"a\"", "EOF while parsing a list at line 1 column 12"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The faulty byte may be the text's last one without the text having ended early; a newline
// after it changes nothing in the message. No message carries the parser library's own prefix.
TEST(JsonReaderTest, LastByteFaultsAreNotEndOfInput) {
  struct Case {
    const char* text;
    const char* message;
  };
  // In `{"n": 01}` the zero is byte 7 and already a whole number, so the digit after it, byte 8,
  // is the fault. 1e400 is beyond the range of a double, which ends near 1.8e308, and is refused
  // as an overflow before the u32 type is looked at.
  const Case cases[] = {
      {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"{\"n\":1,}", "unexpected '}'; expected string literal at line 1 column 8"},
      {"{\"n\": 01}", "invalid number at line 1 column 8"},
      {"{\"n\":-01}", "invalid number at line 1 column 8"},
      {"{\"n\":1e400}", "number overflow parsing '1e400' at line 1 column 10"},
      {"{\"n\":1}}", "trailing characters at line 1 column 8"},
      {"{\"n\":tru}", "invalid literal at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
    // The added newline moves the end of the text but not the faulty byte, so the same column is
    // expected.
    EXPECT_EQ(error_of(std::string(c.text) + "\n"), c.message) << c.text << " and a newline";
  }
  // A real end of input, with and without whitespace before it.
  for (const char* text : {"[1,", "[1, \n", "{\"n\":1", "{\"n\":1\n\n"})
    EXPECT_EQ(error_of(text).rfind("EOF while parsing", 0), 0u) << error_of(text);
}

TEST(JsonReaderTest, NeverQuotesStringValues) {
  // A secret in a field of the wrong type, or inside broken text, must not reach the message.
  for (const char* text : {"{\"n\":\"s3cr3t-token\"}", "{\"inner\":{\"a\":\"s3cr3t-token\"}}",
                           "{\"list\":[\"s3cr3t-token\"x]}", "{\"list\":[\"s3cr3t-token\n\"]}",
                           "{\"n\":1,\"list\":[\"s3cr3t-token"}) {
    // Going through error_of also proves that the text was refused, so the secret is not missing
    // merely because there was no message.
    std::string e = error_of(text);
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
  }
  // Numbers and booleans are quoted in such messages, strings are named by type only. The column
  // still points at the closing quote, byte 13.
  EXPECT_EQ(error_of("{\"n\":\"s3cr3t\"}"),
            "invalid type: string, expected u32 at line 1 column 13");
}

// Values are built recursively: a document from a server must not pick the depth. Two million
// open brackets are refused at the 129th level, by the record reader and the any-value reader
// alike.
TEST(JsonReaderTest, NestingDeeperThan128IsRefused) {
  // The opening `{"list":` takes 8 bytes and is the first level, so the 128th bracket opens level
  // 129 and stands at byte 8 + 128 = 136. The list holds strings, so the second bracket is also of
  // the wrong type, but the depth is what must be reported.
  const std::string deep = "{\"list\":" + std::string(2000000, '[') + "}";
  const std::string expected = "recursion limit exceeded at line 1 column 136";
  auto record = from_text<Outer>(deep);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().text(), expected);
  auto any = from_text<nlohmann::json>(deep);
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().text(), expected);

  // Exactly 128 levels are still accepted, and the value written back is the same text. One more
  // pair around it fails at its 129th bracket.
  const std::string limit = std::string(128, '[') + std::string(128, ']');
  auto deepest = from_text<nlohmann::json>(limit);
  ASSERT_TRUE(deepest.ok()) << deepest.error().text();
  EXPECT_EQ(to_compact(*deepest), limit);
  auto over = from_text<nlohmann::json>("[" + limit + "]");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReaderTest, AcceptsWhatTheRulesAllow) {
  // The text combines what is allowed: blanks around the document, the largest u32, an unknown
  // member with nested content that is skipped, a map key given twice, and members out of table
  // order.
  auto r = from_text<Outer>(
      " {\"n\":4294967295,\"unknown\":{\"deep\":[1,2,{}]},\"m\":{\"k\":1,\"k\":2},"
      "\"inner\":{\"a\":0,\"c\":true},\"list\":[\"x\",\"y\"]}\n\t ");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->n, 4294967295u);
  EXPECT_EQ(r->m.at("k"), 2u);  // a repeated map key keeps the later value
  ASSERT_TRUE(r->inner);
  EXPECT_FALSE(r->inner->b.has_value());  // a missing nullable member is none
  EXPECT_TRUE(r->inner->c);
  EXPECT_EQ(r->list, (std::vector<std::string>{"x", "y"}));

  // Records may also come as arrays in field order. Outer is given one with two of its four
  // elements, so `m` and `list` keep their defaults; Inner has required fields and is given all
  // three.
  auto positional = from_text<Outer>("[3,[5,\"t\",false]]");
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(positional->n, 3u);
  EXPECT_EQ(positional->inner->b, "t");
  EXPECT_TRUE(from_text<Outer>("[]").ok());
}

TEST(JsonReaderTest, StringsReadAsTheyAreMeantWithOrWithoutEscapes) {
  auto r =
      from_text<Outer>(R"({"m":{"plain":1,"tab\there":2,"\u00e9t\u00e9":3,"\"q\"":4},)"
                       R"("list":["", "plain", "a\nb", "\ud83d\ude00", "\/", "tail\\", "\\"]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->m, (std::map<std::string, std::uint32_t>{
                      {"plain", 1}, {"tab\there", 2}, {"été", 3}, {"\"q\"", 4}}));
  EXPECT_EQ(r->list, (std::vector<std::string>{"", "plain", "a\nb", "😀", "/", "tail\\", "\\"}));
  // Here the text is parsed beforehand and the record is filled from the finished value, which
  // must give the same strings as reading from text.
  auto value = from_value<Outer>(nlohmann::json::parse(R"({"list":["a\"b","c"],"m":{"\n":1}})"));
  ASSERT_TRUE(value.ok()) << value.error().text();
  EXPECT_EQ(value->list, (std::vector<std::string>{"a\"b", "c"}));
  EXPECT_EQ(value->m.at("\n"), 1u);
}

// A document as large as the launcher takes is read into its records without a copy of it many
// times its size beside them: what the reading holds at its most stays within a few times the
// text.
TEST(JsonReaderTest, ALargeDocumentIsReadWithinAFewTimesItsSize) {
  std::string text = R"({"objects": {)";
  const std::size_t n = 60000;
  for (std::size_t i = 0; i < n; ++i) {
    // Doubled braces are fmt's way of writing a single one. The hash is padded to 40 hex digits,
    // and the multiplication makes the digits differ from entry to entry: i = 1 gives a hash
    // ending in 9e3779b1.
    text += fmt::format(R"({}"{:x}": {{"hash": "{:040x}", "size": {}}})", i == 0 ? "" : ", ", i,
                        i * 2654435761u, i % 100000);
  }
  text += "}}";
  // Declared outside the measured call and filled within it, so that the finished records count as
  // held and can be checked afterwards.
  std::optional<Result<Objects, JsonError>> r;
  const double held = test::peak_growth_mb([&] { r = from_text<Objects>(text); });
  ASSERT_TRUE(r->ok()) << (*r).error().text();
  ASSERT_EQ((*r)->objects.size(), n);
  const double text_mb = static_cast<double>(text.size()) / (1 << 20);
  // An entry takes about 77 bytes, so the text is some 4.4 MB and the limit about 31 MB.
  EXPECT_LT(held, 7 * text_mb) << "MB held to read a document of " << text_mb << " MB";
}

TEST(JsonReaderTest, ValuesWithoutPositions) {
  // A parsed value no longer knows its place in a text, so the message ends without a line and
  // column.
  auto r = from_value<Outer>(nlohmann::json::parse(R"({"n":"x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid type: string, expected u32");
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  // Members come out in table order, while the map, a std::map, comes out sorted by key although
  // "b" is given first. Of the characters in the list only the quote, the backslash and the
  // control byte are escaped; the slash and the é stay as they are.
  Outer o;
  o.m = {{"b", 2}, {"a", 1}};
  o.list = {"q\"\\\x01/é"};
  EXPECT_EQ(to_compact(o), R"({"n":7,"inner":null,"m":{"a":1,"b":2},"list":["q\"\\\u0001/é"]})");
  // Even in the indented form an empty map or list stays on one line.
  Outer e;
  auto pretty = to_text(e, true);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty, "{\n  \"n\": 7,\n  \"inner\": null,\n  \"m\": {},\n  \"list\": []\n}");
  e.inner = Inner{1, "x", false};
  EXPECT_EQ(*to_text(e, true),
            "{\n  \"n\": 7,\n  \"inner\": {\n    \"a\": 1,\n    \"b\": \"x\",\n    \"c\": false\n"
            "  },\n  \"m\": {},\n  \"list\": []\n}");
}

// Absent members of an opting-in field vanish wherever they stand (first, between, last, nested
// in a list), the others are still written as null, and the text reads back to the same record.
TEST(JsonWriterTest, OptInFieldsLeaveOutAbsentMembers) {
  struct Case {
    Sparse value;
    const char* compact;
  };
  // An Inner within a Sparse keeps its own rules: its empty `b` is written as null, since the
  // fields of Inner do not opt in. A whole double keeps its fraction, so 1.0 is written as `1.0`.
  const Case cases[] = {
      {Sparse{}, R"({"list":[],"kept_null":null})"},
      {Sparse{"a", std::nullopt, {1}, 1.0, 2},
       R"({"first":"a","list":[1],"last":1.0,"kept_null":2})"},
      {Sparse{std::nullopt, Inner{1, std::nullopt, true}, {}, 0.25, std::nullopt},
       R"({"inner":{"a":1,"b":null,"c":true},"list":[],"last":0.25,"kept_null":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.value), c.compact);
    auto back = from_text<Sparse>(c.compact);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Sparse has no equality operator, so the record read back is compared by writing it again.
    EXPECT_EQ(to_compact(*back), c.compact);
  }
  EXPECT_EQ(*to_text(std::vector<Sparse>{Sparse{},
                                         Sparse{"x", std::nullopt, {}, std::nullopt, std::nullopt}},
                     true),
            "[\n  {\n    \"list\": [],\n    \"kept_null\": null\n  },\n  {\n    \"first\": "
            "\"x\",\n    \"list\": [],\n    \"kept_null\": null\n  }\n]");
}

TEST(JsonWriterTest, PathThatIsNotUnicodeCannotBeWritten) {
  // The byte 0xff occurs nowhere in valid UTF-8, so a path holding it has no JSON string form and
  // the writing must give an error.
  auto r = to_text(std::optional<std::filesystem::path>(std::string("/x/\xff")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  // The player reads why in Russian; the log keeps the writer's words.
  CoreError e = to_core_error("launcher.json", r.error());
  EXPECT_EQ(e.display(),
            "не удалось разобрать JSON из launcher.json: в пути есть символы, которых нет в "
            "кодировке UTF-8");
  EXPECT_EQ(log_core_error(e),
            "не удалось разобрать JSON из launcher.json: path contains invalid UTF-8 characters");
}

TEST(JsonReaderTest, ThePlayerReadsThatTheTextIsNotTheDocumentTheLogReadsWhy) {
  struct Case {
    const char* text;
    const char* shown;  // after "не удалось разобрать JSON из list.json (список): "
  };
  // The player gets one fixed sentence with the place, whatever the reader found wrong; a web page
  // and a repeated field read alike. Empty text has a sentence of its own and no place, as there
  // is nothing to point at.
  const Case cases[] = {
      {"<html>", "это не тот документ, что ожидался (строка 1, столбец 1)"},
      {"{\"n\":1,\n\"n\":2}", "это не тот документ, что ожидался (строка 2, столбец 3)"},
      {"", "это пустой текст вместо ожидаемого документа"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Outer>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    CoreError e = to_core_error(document_context("list.json", "список"), r.error());
    EXPECT_EQ(e.display(),
              std::string("не удалось разобрать JSON из list.json (список): ") + c.shown)
        << c.text;
    // After the same opening words the log carries the reader's message unchanged, so the cause
    // hidden from the player can still be found there.
    EXPECT_EQ(log_core_error(e),
              "не удалось разобрать JSON из list.json (список): " + r.error().text());
  }
}

}  // namespace
}  // namespace pellomire::core::json
