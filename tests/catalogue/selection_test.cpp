// Reading the pack index and the manifests, the identifier and path rules, and the narrowing
// of a manifest to the chosen part and optional mods. No network.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/catalogue/pack.hpp"
#include "core/catalogue/packs.hpp"
#include "core/installation/sync.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

// JSON text is built from the small helpers below and handed straight to the two readers, whose
// result is either a filled structure or an error compared by its text. Index tests come first,
// then pack choice on a parsed index, then manifests, whose paths face extra rules, and last the
// narrowing by part and by optional mods on structures built by hand. Cases sit in tables run by
// one loop per test. This address only labels the index text: it is passed to every index read
// here and must reappear in the player's message on a JSON error.
const std::string kUrl = "https://files.example/packs.json";

// The extra text is spliced in just before the closing brace, so it has to bring its own leading
// comma. The id goes in unescaped, which suits the plain ids used here. Nothing optional is
// written by default, so a bare call shows what the reader fills in.
std::string pack_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"N","minecraft":"1.20.1","loader":{"type":"neoforge","version":"1"},)"
         R"("manifest":"https://files.example/m.json")" +
         extra + "}";
}

// The packs are ready-made JSON values joined in order, so their position here is the index order
// that the choice tests rely on. An empty list gives a valid "packs":[], and the schema can be
// raised to reach the version check.
std::string index_json(const std::vector<std::string>& packs, int schema = 1) {
  std::string s = "{\"schema\":" + std::to_string(schema) + ",\"packs\":[";
  for (std::size_t i = 0; i < packs.size(); ++i)
    s += (i ? "," : "") + packs[i];
  return s + "]}";
}

TEST(PackIndexReading, DefaultsArrayFormsAndRecordNames) {
  // A pack with just the required members: the lists that were left out come back empty and
  // testers comes back false, rather than the read failing.
  auto plain = read_pack_index(index_json({pack_json("main")}), kUrl);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  const PackEntry& p = plain->packs.at(0);
  EXPECT_FALSE(p.testers);
  EXPECT_TRUE(p.parts.empty() && p.routes.empty() && p.optional.empty() && p.replaces.empty());

  // Records may be objects or positional arrays, even mixed within one list. The unknown member
  // "x" is skipped with its nested content, and "about":null reads as no value. The one-element
  // ["old"] shows that a trailing list may be left out of an array, while a route, further down,
  // needs its four values.
  auto full = read_pack_index(
      index_json({pack_json("main", R"(,"testers":false,"x":{"deep":[1,2]},)"
                                    R"("parts":[{"id":"lite","name":"L","about":null},)"
                                    R"(["full","F","about",true]],)"
                                    R"("routes":[["eu","E","h",65535]],)"
                                    R"("optional":[{"id":"a","name":"A"},)"
                                    R"({"id":"b","name":"B","default":false,"requires":["a"]}],)"
                                    R"("replaces":[["old"]])")}),
      kUrl);
  ASSERT_TRUE(full.ok()) << full.error().display();
  const PackEntry& f = full->packs.at(0);
  EXPECT_FALSE(f.parts[0].about.has_value());
  EXPECT_EQ(f.parts[1].about, "about");
  // The fourth positional value of ["full","F","about",true] lands in testers, so reordering the
  // members of a part would change how array documents read.
  EXPECT_TRUE(f.parts[1].testers);
  // The largest value that fits in 16 bits is still accepted; 70000 in the failure table below is
  // not.
  EXPECT_EQ(f.routes[0].port, 65535);
  // An optional mod without a "default" member counts as switched on, unlike testers, whose
  // absence means false. The second mod says false outright.
  EXPECT_TRUE(f.optional[0].default_);
  EXPECT_FALSE(f.optional[1].default_);
  EXPECT_EQ(f.optional[1].requires_, std::vector<std::string>{"a"});
  EXPECT_EQ(f.replaces[0].id, "old");
  EXPECT_TRUE(f.replaces[0].off.empty());

  // The whole entry in its array form, ten members.
  auto array_form = read_pack_index(
      R"({"schema":1,"packs":[["main","N","1.20.1",["neoforge","1"],"m",true,[],[],[],[]]]})",
      kUrl);
  ASSERT_TRUE(array_form.ok()) << array_form.error().display();
  EXPECT_TRUE(array_form->packs[0].testers);

  struct Case {
    std::string body;
    std::string in_message;
  };
  // Each body breaks one rule of the reader, paired with a fragment of the technical reason. Null
  // is refused for testers although a missing testers is fine, so the default covers absence and
  // not null. A repeated member, text after the document, and a negative schema are errors too,
  // not silently tolerated.
  const Case failures[] = {
      {index_json({pack_json("main", R"(,"testers":null)")}), "expected a boolean"},
      {index_json(
           {pack_json("main", R"(,"routes":[{"id":"eu","name":"E","host":"h","port":70000}])")}),
       "integer `70000`, expected u16"},
      {index_json({pack_json("main", R"(,"routes":[["eu","E","h"]])")}),
       "invalid length 3, expected struct Route with 4 elements"},
      {R"({"schema":1,"packs":[["main","N"]]})",
       "invalid length 2, expected struct PackEntry with 10 elements"},
      {R"({"schema":1,"packs":[{"id":"main","name":"N","minecraft":"1","loader":["t"],"manifest":"m"}]})",
       "invalid length 1, expected struct PackLoader with 2 elements"},
      {R"([1])", "invalid length 1, expected struct PackIndex with 2 elements"},
      {R"({"schema":1,"schema":1,"packs":[]})", "duplicate field `schema`"},
      {R"({"schema":1})", "missing field `packs`"},
      {R"({"schema":1,"packs":[]} {})", "trailing characters"},
      {R"({"schema":1,"packs":[{"id":1}]})", "expected a string"},
      {R"({"schema":1,"packs":"no"})", "expected a sequence"},
      {R"({"schema":-1,"packs":[]})", "expected u32"},
  };
  // Both sides of the error are checked for each body: the kind and wording for the player, then
  // the technical detail for the log.
  for (const Case& c : failures) {
    auto r = read_pack_index(c.body, kUrl);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.body;
    // The player reads which document it was and where it went wrong; the log, why.
    EXPECT_TRUE(r.error().display().starts_with(
        "не удалось разобрать JSON из " + kUrl +
        " (список сборок): это не тот документ, что ожидался (строка 1, столбец "))
        << r.error().display();
    // The fragment must be missing from the player's text and present in the logged text. Moving
    // the parser's reason into display() would break this line, and dropping it from the log would
    // break the next.
    EXPECT_EQ(r.error().display().find(c.in_message), std::string::npos) << r.error().display();
    EXPECT_NE(log_core_error(r.error()).find(c.in_message), std::string::npos)
        << c.body << " -> " << log_core_error(r.error());
  }
}

// An index holding several bad ids reports just the first one found, so the order of the checks is
// visible in the message and is fixed here.
TEST(PackIndexReading, IdentifierChecksInTheirOrder) {
  struct Case {
    std::string body;
    std::string text;  // empty: the index loads
  };
  // The space makes the id invalid. The same route is used twice: under "main" it is the reported
  // fault, while under "Main" the pack's own id is reported instead, because that is checked
  // earlier.
  const std::string bad_route = R"(,"routes":[{"id":"eu 1","name":"E","host":"h","port":1}])";
  // The 65 letters are each fine on their own, so the length is what gets that id refused. In the
  // ordering cases the JSON lists the members in the opposite order where possible: "optional"
  // stands before "routes", yet route «R» is reported, so the order comes from the reader and not
  // from the document.
  const Case cases[] = {
      {index_json({pack_json("My-Pack")}), "в списке сборок недопустимый идентификатор «My-Pack»"},
      {index_json({pack_json("main", bad_route)}),
       "в списке сборок у «main» недопустимый идентификатор входа «eu 1»"},
      {index_json({pack_json("main", R"(,"parts":[{"id":"Lite","name":"L"}])")}),
       "в списке сборок у «main» недопустимый идентификатор части «Lite»"},
      {index_json({pack_json("main", R"(,"optional":[{"id":"_x","name":"X"}])")}),
       "в списке сборок у «main» недопустимый идентификатор мода по выбору «_x»"},
      {index_json({pack_json("main", R"(,"replaces":[{"id":"../old"}])")}),
       "в списке сборок у «main» недопустимый идентификатор заменённой сборки «../old»"},
      {index_json({pack_json(std::string(65, 'a'))}),
       "в списке сборок недопустимый идентификатор «" + std::string(65, 'a') + "»"},
      // Within a pack: its id, then parts, routes, optional mods, replaced packs.
      {index_json({pack_json("Main", bad_route)}),
       "в списке сборок недопустимый идентификатор «Main»"},
      {index_json({pack_json(
           "main",
           R"(,"parts":[{"id":"P","name":"P"}],"routes":[{"id":"R","name":"E","host":"h","port":1}])")}),
       "в списке сборок у «main» недопустимый идентификатор части «P»"},
      {index_json({pack_json(
           "main",
           R"(,"optional":[{"id":"O","name":"O"}],"routes":[{"id":"R","name":"E","host":"h","port":1}])")}),
       "в списке сборок у «main» недопустимый идентификатор входа «R»"},
      {index_json(
           {pack_json("main", R"(,"replaces":[{"id":"X"}],"optional":[{"id":"O","name":"O"}])")}),
       "в списке сборок у «main» недопустимый идентификатор мода по выбору «O»"},
      // Pack by pack: a fault of the first pack is found before one of the second.
      {index_json({pack_json("main", R"(,"replaces":[{"id":"X"}])"), pack_json("Second")}),
       "в списке сборок у «main» недопустимый идентификатор заменённой сборки «X»"},
      // The schema is checked before any identifier.
      {index_json({pack_json("My-Pack")}, 2),
       "список сборок версии 2 не поддерживается, ожидалась 1"},
      // Texts in `requires` and `off` are no identifiers of the index.
      {index_json({pack_json(
           "main",
           R"(,"optional":[{"id":"a","name":"A","requires":["Not Safe"]}],"replaces":[{"id":"old","off":["../x"]}])")}),
       ""},
      {index_json({}), ""},
  };
  for (const Case& c : cases) {
    auto r = read_pack_index(c.body, kUrl);
    // An empty text marks a case that must load. The error in the message is read only if the
    // expectation fails, since the stream after the macro is not evaluated on success; the loop
    // then has no error left to compare.
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << c.body << " -> " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display(), c.text) << c.body;
  }
}

TEST(PackChoice, PickAndReplacement) {
  // Both "second" and "third" claim "old", and "third" also claims "main", which is still in the
  // index. That gives one id with two candidates and one id that must resist being replaced.
  auto index = read_pack_index(
      index_json({pack_json("main"),
                  pack_json("second", R"(,"replaces":[{"id":"old","off":["a"]}])"),
                  pack_json("third", R"(,"replaces":[{"id":"old"},{"id":"main"}])")}),
      kUrl);
  ASSERT_TRUE(index.ok()) << index.error().display();
  const auto& packs = index->packs;
  // The first pack (in index order) whose list names the old id, with its own record.
  auto r = replacement_for(packs, "old");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pack.id, "second");
  // The record belongs to the pack that was picked: "third" also lists "old", but without an off
  // list, so mixing the two up would give an empty vector here.
  EXPECT_EQ(r->record.off, std::vector<std::string>{"a"});
  // A pack of the index is never replaced, whatever lists it.
  EXPECT_FALSE(replacement_for(packs, "main").has_value());
  // An id that no pack lists has no replacement, which is an ordinary empty result and not an
  // error.
  EXPECT_FALSE(replacement_for(packs, "nobody").has_value());

  struct Case {
    std::optional<std::string> wanted;
    const char* chosen;
    const char* line;  // the log line, or empty
  };
  // The choice goes from an exact id, to a pack that replaces it, to the first pack. "old"
  // therefore ends at "second", while "Third" matches nothing because ids are compared with their
  // case, and ends at "main". No wish at all also gives "main", but without a log line, since
  // nothing the player asked for was lost.
  const Case cases[] = {
      {std::nullopt, "main", ""},
      {"third", "third", ""},
      {"old", "second", "modpack old was replaced by second"},
      {"Third", "main", "modpack Third is not in the index, taking main"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, set up before the call, keeps the counts apart: with one shared
    // capture the last case would see two lines where one is expected.
    test::LogCapture log;
    auto chosen = pick_pack(packs, c.wanted);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->id, c.chosen);
    auto lines = log.matching("pellomire_core::packs");
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty()) << c.chosen;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
  }
  // With no packs there is nothing to fall back on, so the call has to return an error instead of
  // taking the first element of an empty list.
  auto none = pick_pack({}, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "в списке сборок нет ни одной сборки");
}

// ---------------------------------------------------------------------------------------------
// Manifests

std::string file_json(const std::string& path, const std::string& policy = R"("managed")",
                      const std::string& extra = "") {
  // The path is quoted as JSON because later cases need backslashes and other characters that
  // would otherwise break the document. The policy is inserted raw, so callers add their own
  // quotes and can also pass an object or a number. As with packs, the extra text starts with a
  // comma.
  return R"({"path":)" + json::quote(path) +
         R"(,"sha1":"0000000000000000000000000000000000000000","size":1,"url":"https://f/x",)"
         R"("policy":)" +
         policy + extra + "}";
}

// The rest goes last and brings no leading comma. It normally carries "files", which has no
// default in this wrapper. The fixed id "main" is the one that the path errors further down name.
std::string manifest_json(const std::string& rest) {
  return R"({"schema":1,"id":"main","name":"N","minecraft":"1.20.1",)"
         R"("loader":{"type":"neoforge","version":"1","profile":"https://f/p.json"},)"
         R"("java":{"major":17},)" +
         rest + "}";
}

TEST(ManifestReading, MembersDefaultsAndRecordNames) {
  const std::string ctx = "https://files.example/packs/main/manifest.json";
  // A null server and an absent auth both read as no value, and the lists left out are empty.
  auto minimal = read_manifest(manifest_json(R"("server":null,"files":[])"), ctx);
  ASSERT_TRUE(minimal.ok()) << minimal.error().display();
  EXPECT_FALSE(minimal->server || minimal->auth);
  EXPECT_TRUE(minimal->jvm_args.empty() && minimal->managed_dirs.empty() && minimal->parts.empty());

  // A policy can be a plain string or a map with one key whose value is null, and {"managed":null}
  // equals "managed". The third file shows that "optional" is kept even under the default policy,
  // and that an unknown member is skipped.
  auto policies = read_manifest(
      manifest_json(R"("files":[)" + file_json("a", R"({"managed":null})") + "," +
                    file_json("b", R"("optional")", R"(,"optional":null)") + "," +
                    file_json("c", R"("default")", R"(,"optional":"minimap","zz":[{}])") + "]"),
      ctx);
  ASSERT_TRUE(policies.ok()) << policies.error().display();
  EXPECT_EQ(policies->files[0].policy, FilePolicy::Managed);
  EXPECT_EQ(policies->files[1].policy, FilePolicy::Optional);
  EXPECT_FALSE(policies->files[1].optional.has_value());
  EXPECT_EQ(policies->files[2].optional, "minimap");

  // Eleven positional values (no parts) read like the object.
  auto array_form = read_manifest(
      R"([1,"main","N","1.20.1",["neoforge","1","p"],[17],["h",25565],["https://a"],[],[],[]])",
      ctx);
  // The message for a wrong length speaks of 12 elements, yet eleven load because the parts at the
  // end may be left out. Ten, the first failure case below, are too few.
  ASSERT_TRUE(array_form.ok()) << array_form.error().display();
  EXPECT_EQ(array_form->server->port, 25565);
  EXPECT_EQ(array_form->auth->api, "https://a");

  struct Case {
    std::string body;
    std::string in_message;
  };
  // The policy cases cover the ways the map form can go wrong: a value other than null, no key,
  // and two keys. Variant names are matched with their case, so "Managed" is unknown.
  // "jvm_args":null fails where "server":null passed above, because a list may be absent but not
  // null.
  const Case failures[] = {
      {R"([1,"main","N","1.20.1",["t","1","p"],[17],null,null,[],[]])",
       "expected struct Manifest with 12 elements"},
      {R"({"schema":1,"id":"m","name":"N","minecraft":"1","loader":["t","v","p"],"java":[],"files":[]})",
       "invalid length 0, expected struct JavaRef with 1 element at"},
      {R"({"id":"main"})", "missing field `schema`"},
      {manifest_json(R"("files":[)" + file_json("a", R"("Managed")") + "]"),
       "unknown variant `Managed`, expected one of `managed`, `default`, `optional`"},
      {manifest_json(R"("files":[)" + file_json("a", R"({"managed":1})") + "]"),
       "expected unit variant"},
      {manifest_json(R"("files":[)" + file_json("a", "{}") + "]"),
       "expected a map with a single key"},
      {manifest_json(R"("files":[)" + file_json("a", R"({"managed":null,"default":null})") + "]"),
       "expected a map with a single key"},
      {manifest_json(R"("files":[)" + file_json("a", "5") + "]"),
       "invalid type: integer `5`, expected enum FilePolicy"},
      {manifest_json(R"("server":{"host":"h","port":70000},"files":[])"), "expected u16"},
      {manifest_json(R"("jvm_args":null,"files":[])"), "expected a sequence"},
      {manifest_json(R"("files":[],"files":[])"), "duplicate field `files`"},
      {manifest_json(R"("files":[])") + "\n{}", "trailing characters"},
  };
  for (const Case& c : failures) {
    auto r = read_manifest(c.body, ctx);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    EXPECT_TRUE(r.error().display().starts_with(
        "не удалось разобрать JSON из " + ctx +
        " (манифест сборки): это не тот документ, что ожидался (строка "))
        << r.error().display();
    EXPECT_EQ(r.error().display().find(c.in_message), std::string::npos) << r.error().display();
    EXPECT_NE(log_core_error(r.error()).find(c.in_message), std::string::npos)
        << c.body << " -> " << log_core_error(r.error());
  }
  // The body is complete apart from its version number, so the error can come from nothing but the
  // schema check. It has its own wording, without the JSON prefix used for the failures above.
  auto schema = read_manifest(R"({"schema":2,"id":"m","name":"N","minecraft":"1",)"
                              R"("loader":["t","v","p"],"java":[17],"files":[]})",
                              ctx);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().display(), "манифест сборки версии 2 не поддерживается, ожидалась 1");
}

TEST(ManifestReading, PathsThatLeaveTheGameFolderAreRefused) {
  // A path must mean the same file below the game folder on each system. That rules out climbing,
  // absolute and drive paths, backslashes, and empty or dot segments. It also rules out what
  // Windows treats specially: device names in any case and with any extension, a segment ending in
  // a dot or space, a colon, and reserved or control characters. The rules hold per segment, so
  // "mods /x" fails for its folder.
  const char* refused[] = {
      "../x",
      "/etc/x",
      "C:/x",
      "mods/../../x",
      "mods\\x",
      "..",
      ".",
      "",
      "mods//x",
      "mods/",
      "./mods/x",
      "//server/x",
      "\\\\?\\C:\\x",
      "x:stream",
      "CON",
      "con.txt",
      "mods/Aux",
      "mods/nul.tar.gz",
      "COM1",
      "lpt9.log",
      "COM\u00b9",
      "conout$",
      "mods/x.",
      "mods/x ",
      "mods /x",
      "prn .txt",
      "mods/x.jar:stream",
      "mods/a<b.jar",
      "mods/a>b.jar",
      "mods/\"q\".jar",
      "mods/a|b.jar",
      "mods/what?.jar",
      "mods/*.jar",
      "mods/a\tb.jar",
      "mods/a\x1f.jar",
      "mods/a\x7f.jar",
      "config/x/y.toml ",
  };
  for (const char* p : refused)
    EXPECT_FALSE(is_safe_pack_path(p)) << p;
  // The length is given explicitly, 5 for "mods/" plus 3 for a, the zero byte and b, making 8.
  // Built from a plain literal the string would end at the zero byte and the check would see just
  // "mods/a".
  EXPECT_FALSE(is_safe_pack_path(std::string("mods/a\0b", 8)));
  // Near misses that a broader rule would wrongly refuse: "console.log" merely begins like a
  // device name, "COM10" has two digits, "lpt" and "com.jar" have none, and dots are fine at the
  // start or in the middle of a name.
  const char* allowed[] = {
      "mods/a.jar",   "options.txt", "config/x/y.toml", "console.log", "COM10",
      "mods/com.jar", "lpt",         ".hidden",         "a..b",        "shaderpacks/x.zip.txt"};
  for (const char* p : allowed)
    EXPECT_TRUE(is_safe_pack_path(p)) << p;

  // Each place a path can stand in, refused with the path named.
  const std::string ctx = "https://f/m.json";
  struct Case {
    std::string rest;
    std::string text;
  };
  // Paths are checked in the manifest's own files, in the files of a part, and in the managed
  // folders. The first case puts a good file before the bad one, so checking just the first entry
  // would not pass. Folders have their own wording.
  const Case cases[] = {
      {R"("files":[)" + file_json("mods/ok.jar") + "," + file_json("mods/../../x") + "]",
       "в манифесте сборки «main» недопустимый путь файла «mods/../../x»"},
      {R"("files":[],"parts":[{"id":"lite","name":"L","files":[)" + file_json("C:/x") + "]}]",
       "в манифесте сборки «main» недопустимый путь файла «C:/x»"},
      {R"("files":[)" + file_json("mods/x.jar:stream") + "]",
       "в манифесте сборки «main» недопустимый путь файла «mods/x.jar:stream»"},
      {R"("managed_dirs":["mods","../saves"],"files":[])",
       "в манифесте сборки «main» недопустимая папка «../saves»"},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(manifest_json(c.rest), ctx);
    ASSERT_FALSE(r.ok()) << c.rest;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(ManifestReading, PathsOneGameFolderCannotHoldSideBySideAreRefusedEverywhere) {
  // Windows takes names that differ in case only for one file, and a file cannot also be a
  // folder: such a pack would install differently, or not at all, on one system or another.
  const std::string ctx = "https://f/m.json";
  // Builds a complete JSON array of files in the given order. The order matters, since the
  // case-only message names the earlier path first.
  auto files = [](std::initializer_list<const char*> paths) {
    std::string out;
    for (const char* p : paths)
      out += (out.empty() ? "" : ",") + file_json(p);
    return "[" + out + "]";
  };
  // Its files go through the same helper as the manifest's, so a case differs from its neighbours
  // in paths and not in other members.
  auto part = [&](const char* id, std::initializer_list<const char*> paths) {
    return std::string(R"({"id":")") + id + R"(","name":"P","files":)" + files(paths) + "}";
  };
  // The two braces are filled per case through fmt::runtime, because the format text is a run-time
  // string and cannot be checked at compile time.
  const std::string case_only =
      "в манифесте сборки «main» пути файлов «{}» и «{}» различаются "
      "только регистром букв, а в Windows это один файл";
  // Here the order is by role and not by position: the path that is a file comes first, then the
  // file that needs it as a folder, even when the document lists them the other way round.
  const std::string both =
      "в манифесте сборки «main» путь «{}» назван и файлом, и папкой файла «{}»";
  struct Case {
    const char* name;
    std::string files;
    std::string parts = "[]";
    std::string text;  // empty: read
  };
  // Clashes are found between distant entries ("mods/Dup.jar" and "mods/dup.jar" have another file
  // between them), in folder names, and beyond Latin letters. Each part is compared with the
  // manifest but not with other parts, so "mods/x.jar" and "mods/X.jar" pass in two parts. An
  // identical path in a part is a replacement, not a clash. A folder match must end at a slash:
  // "config/a" does not collide with "config/ab/x".
  const Case cases[] = {
      {"Latin letters", files({"mods/Dup.jar", "mods/a.jar", "mods/dup.jar"}), "[]",
       fmt::format(fmt::runtime(case_only), "mods/Dup.jar", "mods/dup.jar")},
      {"a folder spelled two ways", files({"Config/a.cfg", "config/A.CFG"}), "[]",
       fmt::format(fmt::runtime(case_only), "Config/a.cfg", "config/A.CFG")},
      {"Cyrillic letters", files({"config/Настройки.txt", "config/нАСТРОЙКИ.txt"}), "[]",
       fmt::format(fmt::runtime(case_only), "config/Настройки.txt", "config/нАСТРОЙКИ.txt")},
      {"ё and Ё", files({"config/ёж.txt", "config/Ёж.txt"}), "[]",
       fmt::format(fmt::runtime(case_only), "config/ёж.txt", "config/Ёж.txt")},
      {"a part's file beside the manifest's", files({"mods/a.jar"}),
       "[" + part("full", {"mods/A.jar"}) + "]",
       fmt::format(fmt::runtime(case_only), "mods/a.jar", "mods/A.jar")},
      {"a file and the folder of another", files({"config/turn", "config/turn/inner.cfg"}), "[]",
       fmt::format(fmt::runtime(both), "config/turn", "config/turn/inner.cfg")},
      {"the same, spelled otherwise and deeper", files({"config/Turn/deep/x.cfg", "config/turn"}),
       "[]", fmt::format(fmt::runtime(both), "config/turn", "config/Turn/deep/x.cfg")},
      {"a part's file is the folder of the manifest's", files({"config/turn/inner.cfg"}),
       "[" + part("full", {"config/turn"}) + "]",
       fmt::format(fmt::runtime(both), "config/turn", "config/turn/inner.cfg")},
      // What can stand together is read.
      {"names that differ in more than case",
       files(
           {"mods/a.jar", "mods/a.jar.txt", "mods/б.jar", "mods/в.jar", "config/a", "config/ab/x"}),
       "[]", ""},
      {"ß is not SS", files({"config/straße.txt", "config/STRASSE.txt"}), "[]", ""},
      {"a part's file takes the place of the manifest's", files({"mods/a.jar"}),
       "[" + part("full", {"mods/a.jar"}) + "]", ""},
      {"two parts are never installed together", files({"mods/core.jar"}),
       "[" + part("lite", {"mods/x.jar"}) + "," + part("full", {"mods/X.jar"}) + "]", ""},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(manifest_json(R"("files":)" + c.files + R"(,"parts":)" + c.parts), ctx);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
}

TEST(ManifestReading, AManagedFolderMayEndInASlash) {
  const std::string ctx = "https://f/m.json";
  // One and two trailing slashes are both dropped from a managed folder, although "mods//x" and
  // "mods/" are refused as file paths. The stored names are the trimmed ones.
  auto read =
      read_manifest(manifest_json(R"("managed_dirs":["mods/","config//","shaderpacks"],"files":[)" +
                                  file_json("mods/a.jar") + "]"),
                    ctx);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->managed_dirs, (std::vector<std::string>{"mods", "config", "shaderpacks"}));

  // The folders are scanned as themselves: each stray once, whatever the spelling.
  test::TempDir dir;
  const std::filesystem::path game = dir.path() / "game";
  test::write_file(game / "mods" / "old.jar", "x");
  test::write_file(game / "config" / "stale.cfg", "x");
  // The ledger is empty, so neither file is known from an earlier install. They are planned for
  // removal because they lie in managed folders and the manifest does not list them.
  auto planned = runtime::block_on(plan_sync(game, *read, Ledger{}, core::host_platform()));
  ASSERT_TRUE(planned.ok()) << planned.error().display();
  SyncPlan plan = std::move(planned).value();
  // A sorted copy makes the comparison independent of the order in which folders are scanned.
  // Since vectors are compared, a stray found twice would show up as an extra element.
  std::vector<std::filesystem::path> strays = plan.remove;
  std::sort(strays.begin(), strays.end());
  EXPECT_EQ(strays, (std::vector<std::filesystem::path>{game / "config" / "stale.cfg",
                                                        game / "mods" / "old.jar"}));

  // What leaves the game folder, or is the game folder itself, is refused still.
  for (const char* dir_text : {"/", "//", "../", "mods/../", "mods/../../", "./", "/mods/"}) {
    auto r = read_manifest(
        manifest_json(std::string(R"("managed_dirs":[")") + dir_text + R"("],"files":[])"), ctx);
    ASSERT_FALSE(r.ok()) << dir_text;
    EXPECT_EQ(r.error().display(),
              std::string("в манифесте сборки «main» недопустимая папка «") + dir_text + "»");
  }
}

// ---------------------------------------------------------------------------------------------
// Parts and optional mods

FileEntry file(const std::string& path, const std::string& sha1 = "m") {
  // The hash serves as a label of origin and not as a real digest: "m" by default for the
  // manifest's files, "p" and the like for those of a part.
  FileEntry f;
  f.path = path;
  f.sha1 = sha1;
  return f;
}

// Turns the files into "path=label" strings in order, so one comparison shows which files stayed,
// where they came from and how they are arranged.
std::vector<std::string> listing(const Manifest& m) {
  std::vector<std::string> out;
  for (const FileEntry& f : m.files)
    out.push_back(f.path + "=" + f.sha1);
  return out;
}

TEST(Selection, ApplyPart) {
  // The manifest is assembled directly and does not pass through the reader, which lets it hold
  // paths the reader would refuse, such as a backslash or two names differing in case.
  Manifest base;
  base.id = "main";
  base.files = {file("mods/a.jar"), file("config/x.json"), file("Mods/B.jar"), file("options.txt")};
  Part empty{"empty", "E", false, {}};
  Part lite{"lite",
            "L",
            false,
            {file("config/x.json", "p"), file("mods/b.jar", "p"), file("mods\\a.jar", "p"),
             file("extra.txt", "p"), file("extra.txt", "p2")}};
  // A second part with the same id: if it were chosen or merged, "never.txt" would appear in a
  // listing.
  Part lite_again{"lite", "L2", false, {file("never.txt", "q")}};
  base.parts = {empty, lite, lite_again};

  struct Case {
    const char* part;
    std::vector<std::string> files;  // empty: the call fails
  };
  // For "lite", the manifest's "config/x.json" is dropped because the part has the same text,
  // leaving three files, and the part's five follow, eight in total. A part without files changes
  // nothing. "Lite" is not "lite", so it fails.
  const Case cases[] = {
      {"empty", {"mods/a.jar=m", "config/x.json=m", "Mods/B.jar=m", "options.txt=m"}},
      // Same text replaces; another case or another slash is another path. The part's files
      // follow the rest in their order, duplicates included; the first "lite" is the one.
      {"lite",
       {"mods/a.jar=m", "Mods/B.jar=m", "options.txt=m", "config/x.json=p", "mods/b.jar=p",
        "mods\\a.jar=p", "extra.txt=p", "extra.txt=p2"}},
      {"Lite", {}},
  };
  for (const Case& c : cases) {
    // The call edits the manifest in place, so each case starts from a new copy.
    Manifest m = base;
    Status s = apply_part(m, c.part);
    if (c.files.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().display(),
                "в манифесте сборки «main» нет части «Lite», а в списке сборок она есть");
      // A failed call must leave the file list as it was; the part has to be looked up before any
      // file is taken out.
      EXPECT_EQ(listing(m), listing(base));
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.part;
    EXPECT_EQ(listing(m), c.files) << c.part;
    // Applying a part does not use up the list of parts, the chosen one included.
    EXPECT_EQ(m.parts.size(), 3u);
  }
}

// The second argument is the default state, used when the player has made no choice for this id.
// The name merely repeats the id.
OptionalMod mod(const std::string& id, bool on, std::vector<std::string> needs = {}) {
  OptionalMod m;
  m.id = id;
  m.name = id;
  m.default_ = on;
  m.requires_ = std::move(needs);
  return m;
}

TEST(Selection, EnabledOptionalMods) {
  using Set = std::set<std::string>;
  using Choices = std::map<std::string, bool>;
  struct Case {
    const char* what;
    std::vector<OptionalMod> mods;
    std::optional<Choices> choices;
    Set on;
  };
  // A mod stays on if its choice, or else its default, is on and the mods it requires are on too.
  // With a needing b and b needing c, c being off removes b and then a; a single pass in list
  // order would check a while b is still on, so the removal has to repeat until nothing changes.
  // Two mods that need each other give no reason to drop either. Of two entries with one id, one
  // that is on is enough.
  const Case cases[] = {
      {"defaults only",
       {mod("b", true), mod("a", false), mod("c", true)},
       std::nullopt,
       {"b", "c"}},
      {"choices win over defaults",
       {mod("a", true), mod("b", false)},
       Choices{{"a", false}, {"b", true}},
       {"b"}},
      {"a chain falls",
       {mod("a", true, {"b"}), mod("b", true, {"c"}), mod("c", false)},
       std::nullopt,
       {}},
      {"the chain in another order",
       {mod("c", false), mod("b", true, {"c"}), mod("a", true, {"b"})},
       std::nullopt,
       {}},
      {"mutual requirements hold",
       {mod("a", true, {"b"}), mod("b", true, {"a"})},
       std::nullopt,
       {"a", "b"}},
      {"a requirement switched off by choice",
       {mod("a", false, {"b"}), mod("b", true)},
       Choices{{"a", true}, {"b", false}},
       {}},
      {"itself", {mod("a", true, {"a"})}, std::nullopt, {"a"}},
      {"an unknown requirement", {mod("a", true, {"ghost"}), mod("b", true)}, std::nullopt, {"b"}},
      {"requirements never switch on", {mod("a", true, {"b"}), mod("b", false)}, std::nullopt, {}},
      {"unknown choices change nothing",
       {mod("a", true)},
       Choices{{"zzz", true}, {"b", true}},
       {"a"}},
      {"listed twice, on once", {mod("a", false), mod("a", true)}, std::nullopt, {"a"}},
      {"no mods", {}, Choices{{"a", true}}, {}},
      {"sorted by bytes",
       {mod("b", true), mod("B", true), mod("ab", true), mod("a", true)},
       std::nullopt,
       {"B", "a", "ab", "b"}},
  };
  for (const Case& c : cases) {
    // No choices at all is passed as a null pointer, which leaves the defaults in force.
    const Choices* choices = c.choices ? &*c.choices : nullptr;
    Set on = enabled_optional_mods(c.mods, choices);
    EXPECT_EQ(on, c.on) << c.what;
  }
  // The demo's shader settings need the shaders: on only once the player switches shaders on.
  std::vector<OptionalMod> demo = {mod("minimap", true), mod("shaders", false),
                                   mod("shader-presets", true, {"shaders"})};
  EXPECT_EQ(enabled_optional_mods(demo, nullptr), (Set{"minimap"}));
  Choices shaders_on{{"shaders", true}};
  EXPECT_EQ(enabled_optional_mods(demo, &shaders_on),
            (Set{"minimap", "shader-presets", "shaders"}));
}

}  // namespace
}  // namespace pellomire::core
