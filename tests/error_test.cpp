/*
 * Pins down the exact wording of core errors by building CoreError values through their factory
 * functions and comparing whole strings. Three renderings of the same value are held apart:
 * format_core_error for the player, log_core_error for the log and debug_core_error for a dump of
 * the fields, while core_error_source and core_error_cause tell whether another error is wrapped
 * inside. Some expected texts carry the system's own error numbers and messages, so they depend on
 * the platform. The last test leaves errors aside and compares byte_size_text with a table kept
 * beside the page's sources.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace pellomire::core {
namespace {

// Http is left to the tests below, as its text depends on a chain of causes. Whole strings are
// compared, so a changed separator fails too, and EXPECT_EQ lets the loop go on, so one run shows
// all the rows that differ.
TEST(CoreErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    CoreError error;
    std::string text;
  };
  // The io rows keep one path and change the code, so the words after the path come from the code.
  // An empty message to auth or other gives an empty text, with no prefix in its place.
  const Case cases[] = {
      {CoreError::checksum_mismatch("/d/a.jar", "aa", "bb"),
       "контрольная сумма не совпала для /d/a.jar: ожидали aa, получили bb"},
      {CoreError::io("/d/x", std::make_error_code(std::errc::permission_denied)),
       "ошибка файловой системы: /d/x: нет прав доступа"},
      {CoreError::io("/d/x", std::make_error_code(std::errc::no_space_on_device)),
       "ошибка файловой системы: /d/x: на диске не хватает места"},
      {CoreError::io("/d/x", std::make_error_code(std::errc::text_file_busy)),
       "ошибка файловой системы: /d/x: файл занят другой программой"},
      {CoreError::io("/d/x", std::make_error_code(std::errc::not_a_directory)),
       "ошибка файловой системы: /d/x: часть пути — файл, а не папка"},
      // A cause no player meets keeps the system's words.
      {CoreError::io("/d/x", std::make_error_code(std::errc::no_child_process)),
       "ошибка файловой системы: /d/x: No child processes (os error 10)"},
      {CoreError::signature_invalid("списка сборок", "https://f/packs.json"),
       "подпись списка сборок неверна, файл мог быть подменён: https://f/packs.json"},
      {CoreError::json("launcher.json",
                       SourceError::plain("trailing characters at line 1 column 3")),
       "не удалось разобрать JSON из launcher.json: trailing characters at line 1 column 3"},
      {CoreError::version_not_found("1.20.1"),
       "версия Minecraft 1.20.1 не найдена в манифесте Mojang"},
      {CoreError::java_unavailable(17, "windows-x64"), "для Java 17 нет сборки под windows-x64"},
      {CoreError::processor_failed("installer.jar", "boom"),
       "процессор загрузчика installer.jar завершился с ошибкой:\nboom"},
      {CoreError::manifest_signature_invalid(),
       "подпись манифеста сборки неверна, файл мог быть подменён"},
      {CoreError::auth("Сессия больше не действительна, войдите заново"),
       "Сессия больше не действительна, войдите заново"},
      {CoreError::auth(""), ""},
      {CoreError::other(""), ""},
      {CoreError::archive("/d/n.jar", SourceError::plain("bad zip")),
       "архив повреждён: /d/n.jar: bad zip"},
      {CoreError::other("429 от https://x"), "429 от https://x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_core_error(c.error), c.text);
}

TEST(CoreErrorTest, HttpShowsEachNewCauseOnce) {
  // The client's text already holds the first cause; the second is new.
  SourceError deepest = SourceError::plain("Connection refused (os error 111)");
  // The chain is built from the inside out: with_cause hangs the deeper error under the newer one,
  // and it reads top, middle, deepest.
  SourceError middle = SourceError::plain("tcp connect error").with_cause(deepest);
  SourceError top =
      SourceError::plain("error sending request: tcp connect error").with_cause(middle);
  // Going down from the top, "tcp connect error" already stands in the text and is left out, while
  // "Connection refused (os error 111)" does not and is added after a colon.
  auto e = CoreError::http("https://files.example/a", top);
  EXPECT_EQ(format_core_error(e),
            "ошибка сети при запросе https://files.example/a: error sending request: tcp connect "
            "error: Connection refused (os error 111)");
  EXPECT_EQ(format_core_error(CoreError::http("https://h/", SourceError::plain("timed out"))),
            "ошибка сети при запросе https://h/: timed out");
}

TEST(CoreErrorTest, ThePlayerReadsRussianAndTheLogTheLibrarysWords) {
  // The library's error becomes the cause under a Russian one. The player's text stops at the
  // Russian words; the log leaves them out and joins the library's error with its own cause.
  SourceError library =
      SourceError::plain("error sending request")
          .with_cause(SourceError::plain("Failed to connect to h port 1: Connection refused"));
  auto e =
      CoreError::http("https://h/a", SourceError::russian("сервер отклонил соединение", library));
  // The factory call above gives no document name, so the field is set on the variant's Http
  // alternative; std::get would throw on another one. Both texts then show the name in brackets
  // after the address.
  std::get<CoreError::Http>(e.v).document = "список сборок";
  EXPECT_EQ(format_core_error(e),
            "ошибка сети при запросе https://h/a (список сборок): сервер отклонил соединение");
  EXPECT_EQ(log_core_error(e),
            "ошибка сети при запросе https://h/a (список сборок): error sending request: Failed to "
            "connect to h port 1: Connection refused");
  // Plain fmt formatting gives the log's wording, so a text for the player has to come from
  // format_core_error.
  EXPECT_EQ(fmt::format("{}", e), log_core_error(e));
  auto full = CoreError::io("/d/x", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(log_core_error(full),
            "ошибка файловой системы: /d/x: No space left on device (os error 28)");
}

TEST(CoreErrorTest, SourceOnlyForWrappingVariants) {
  EXPECT_NE(core_error_source(CoreError::http("u", SourceError::plain("x"))), nullptr);
  EXPECT_NE(core_error_source(CoreError::io("p", SourceError::plain("x"))), nullptr);
  EXPECT_NE(core_error_source(CoreError::json("c", SourceError::plain("x"))), nullptr);
  EXPECT_NE(core_error_source(CoreError::archive("p", SourceError::plain("x"))), nullptr);
  // These variants hold plain values and wrap no other error, so both lookups must give null and
  // callers have to check before using the pointer.
  for (const auto& e :
       {CoreError::version_not_found("v"), CoreError::java_unavailable(8, "p"),
        CoreError::processor_failed("j", "s"), CoreError::manifest_signature_invalid(),
        CoreError::auth("a"), CoreError::checksum_mismatch("p", "a", "b"), CoreError::other("o")}) {
    EXPECT_EQ(core_error_source(e), nullptr) << debug_core_error(e);
    EXPECT_EQ(core_error_cause(e), nullptr);
  }
}

TEST(CoreErrorTest, DebugForms) {
  EXPECT_EQ(debug_core_error(CoreError::manifest_signature_invalid()), "ManifestSignatureInvalid");
  EXPECT_EQ(debug_core_error(CoreError::other("x \"y\"")), "Other(\"x \\\"y\\\"\")");
  EXPECT_EQ(debug_core_error(CoreError::java_unavailable(17, "linux-x64")),
            "JavaUnavailable { major: 17, platform: \"linux-x64\" }");
  // The second argument asks for the form over several lines: four spaces of indent, one field to
  // a line and a comma after the last field too.
  EXPECT_EQ(debug_core_error(CoreError::checksum_mismatch("/a", "e", "f"), true),
            "ChecksumMismatch {\n    path: \"/a\",\n    expected: \"e\",\n    actual: \"f\",\n}");
  EXPECT_EQ(debug_core_error(
                CoreError::io("/a", std::make_error_code(std::errc::no_such_file_or_directory))),
            "Io { path: \"/a\", source: Os { code: 2, message: \"No such file or directory\" } }");
}

TEST(CoreErrorTest, PathsThatAreNotUnicodeShowReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8. The dot after it also ends the hex escape, which would
  // otherwise take in following hex digits. The shown text carries U+FFFD, written as EF BF BD, in
  // its place.
  auto e =
      CoreError::io(std::filesystem::path(std::string("/d/\xff.txt")), SourceError::plain("x"));
  EXPECT_EQ(format_core_error(e), "ошибка файловой системы: /d/\xEF\xBF\xBD.txt: x");
}

TEST(CoreErrorTest, SizesAreWrittenAsThePageWritesThem) {
  // The page's own table of sizes: one way of writing them in the whole window.
  std::ifstream in(std::string(PELLOMIRE_SOURCE_DIR) + "/ui/src/format.sizes.json");
  ASSERT_TRUE(in) << "the page's table of sizes";
  const nlohmann::json table = nlohmann::json::parse(in);
  // A loop over an empty table would pass without comparing anything, so a minimum number of rows
  // is asked for first.
  ASSERT_GT(table.size(), 10u);
  for (const auto& row : table) {
    const auto bytes = row[0].get<std::uint64_t>();
    EXPECT_EQ(byte_size_text(bytes), row[1].get<std::string>()) << bytes;
  }
  // Beyond what a double holds exactly, still whole numbers.
  EXPECT_EQ(byte_size_text(UINT64_MAX), "17179869184.00 ГБ");
}

}  // namespace
}  // namespace pellomire::core
