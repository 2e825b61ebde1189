// The version document model on the game maker's real documents, and its reading rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/hash.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/meta.hpp"
#include "tests/installation/installation_data.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;

// Turns JSON text into the version, manifest and asset index models and checks both what is
// accepted and how a refusal is worded. Some tests load saved documents from under kGame, others
// parse short inline texts that isolate one rule each. The read helper returns a Result, so a test
// looks at ok() first and then at either the parsed value or the error text. Parsed models are
// then handed to the functions that use them: name checks, version lookup, asset jobs and the
// client jar job. The tests share no state.
Result<VersionInfo, json::JsonError> read(const std::string& text) {
  return json::from_text<VersionInfo>(text);
}

TEST(VersionDocumentTest, EveryPublishedDocumentReads) {
  struct Case {
    const char* file;
    bool old_arguments;
    std::optional<std::uint32_t> java;
    // std::nullopt means the document must name no client log file at all, as for 1.5.2.
    std::optional<std::string> logging;
    const char* asset_index;
  };
  // The columns vary independently: 1.20.1 has the new argument form but still names
  // client-1.12.xml, and an asset index id can be a plain "5" rather than a version number.
  const Case cases[] = {
      {"1.5.2.json", true, 8, std::nullopt, "pre-1.6"},
      {"1.7.10.json", true, 8, "client-1.7.xml", "1.7.10"},
      {"1.12.2.json", true, 8, "client-1.12.xml", "1.12"},
      {"1.20.1.json", false, 17, "client-1.12.xml", "5"},
      {"1.21.4.json", false, 21, "client-1.21.2.xml", "19"},
  };
  for (const auto& c : cases) {
    std::string bytes = test::read_file(kGame / "versions" / c.file);
    auto info = read(bytes);
    // The streamed message is evaluated only on failure, so error() is not reached for a good
    // result. ASSERT leaves the test here, because everything below dereferences info.
    ASSERT_TRUE(info.ok()) << c.file << ": " << info.error().text();
    EXPECT_EQ(info->id + ".json", c.file);
    EXPECT_EQ(info->minecraft_arguments.has_value(), c.old_arguments) << c.file;
    // In these documents exactly one of the two argument forms is present. The reader does not
    // enforce that: ReadingRules accepts a text carrying both.
    EXPECT_EQ(info->arguments.has_value(), !c.old_arguments) << c.file;
    // Both sides are optionals, so a missing javaVersion shows up as a mismatch with the expected
    // number instead of a dereference of nothing.
    EXPECT_EQ(info->java_version ? std::optional(info->java_version->major_version) : std::nullopt,
              c.java)
        << c.file;
    ASSERT_TRUE(info->asset_index) << c.file;
    EXPECT_EQ(info->asset_index->id, c.asset_index);
    ASSERT_TRUE(info->downloads);
    EXPECT_EQ(info->downloads->client.sha1.size(), 40u);
    std::optional<std::string> logging;
    // Either level may be absent. Then the local stays empty, which is what the 1.5.2 row expects.
    if (info->logging && info->logging->client) logging = info->logging->client->file.id;
    EXPECT_EQ(logging, c.logging) << c.file;
    EXPECT_FALSE(info->libraries.empty());
    // Absent, not merely empty: the member is optional, and an explicit "processors":[] reads as a
    // present empty list.
    EXPECT_FALSE(info->processors);
    EXPECT_TRUE(check_version_names(*info).ok());
  }
}

TEST(VersionDocumentTest, ModernArgumentsKeepTheirRulesAndValues) {
  auto info = read(test::read_file(kGame / "versions" / "1.20.1.json"));
  ASSERT_TRUE(info.ok());
  const auto& jvm = info->arguments->jvm;
  // Elements 0 and 2 are indexed below, so at least three must exist.
  ASSERT_GE(jvm.size(), 3u);
  const auto* first = std::get_if<ConditionalArgument>(&jvm[0]);
  ASSERT_TRUE(first);
  // A value is either one string or a list. A one-element JSON array stays a list and is not
  // collapsed to a string, unlike "-Xss1M" below, which was written as a bare string. std::get
  // throws if the other form is held.
  EXPECT_EQ(std::get<std::vector<std::string>>(first->value),
            std::vector<std::string>{"-XstartOnFirstThread"});
  ASSERT_EQ(first->rules.size(), 1u);
  EXPECT_EQ(first->rules[0].os->name, OsName::Osx);
  EXPECT_EQ(std::get<std::string>(std::get<ConditionalArgument>(jvm[2]).value), "-Xss1M");
  EXPECT_EQ(std::get<ConditionalArgument>(jvm[2]).rules[0].os->arch, Arch::X86);
  const auto& game = info->arguments->game;
  // An argument without rules is held directly as a string, in the same list as the conditional
  // ones.
  EXPECT_EQ(std::get<std::string>(game[0]), "--username");
}

TEST(VersionDocumentTest, TheManifestAndAnAssetIndexRead) {
  auto manifest =
      json::from_text<VersionManifest>(test::read_file(kGame / "version_manifest_v2.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().text();
  EXPECT_EQ(manifest->latest.release, "26.2");
  const VersionEntry* v = find_version(manifest->versions, "1.7.10");
  ASSERT_TRUE(v);
  // The published document is the one the manifest names, byte for byte.
  EXPECT_EQ(v->sha1, sha1_hex(test::read_file(kGame / "versions" / "1.7.10.json")));
  // Lookup is by exact id: a trailing space or a different letter case finds nothing and gives a
  // null pointer.
  EXPECT_FALSE(find_version(manifest->versions, "1.7.10 "));
  EXPECT_FALSE(find_version(manifest->versions, "1.20.1-RC1"));
  EXPECT_TRUE(find_version(manifest->versions, "1.20.1-rc1"));

  auto index =
      json::from_text<AssetIndex>(test::read_file(kGame / "asset-indexes" / "1.7.10.json"));
  ASSERT_TRUE(index.ok()) << index.error().text();
  EXPECT_EQ(index->objects.size(), 686u);
  auto jobs = asset_download_jobs("/data", *index);
  ASSERT_EQ(jobs.size(), index->objects.size());
  // Comparing the first job with the first map entry relies on jobs being made in the iteration
  // order of objects.
  const auto& [name, object] = *index->objects.begin();
  EXPECT_EQ(jobs[0].path, asset_object_path("/data", object.hash));
  // The first two characters of the hash form the folder, so a hash starting "3fa…" is asked for
  // at "/3f/3fa…".
  EXPECT_EQ(jobs[0].url, "https://assets.example/" + object.hash.substr(0, 2) + "/" + object.hash);
  EXPECT_EQ(jobs[0].sha1, object.hash);
  EXPECT_EQ(jobs[0].size, object.size);
}

TEST(VersionDocumentTest, ReadingRules) {
  // The closing brace is left off on purpose, so that each case can append members and close the
  // object itself.
  const std::string head = R"({"id":"x","mainClass":"M")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Null is accepted for optional members such as javaVersion but refused for libraries, which may
  // only be left out. Any fault inside an argument, even an unknown OS name deep in a rule,
  // surfaces as the one untagged enum message. A struct may also be written as an array in field
  // order: ["x",null,"M"] reads because mainClass is third and the later fields may be missing,
  // while ["x"] stops at length 1.
  const Case cases[] = {
      {head + "}", ""},
      {head + R"(,"minecraftArguments":"--a b","arguments":{"game":["x"]}})", ""},
      {head + R"(,"libraries":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"processors":[]})", ""},
      {head +
           R"(,"javaVersion":null,"assetIndex":null,"downloads":null,"logging":null,"data":null})",
       ""},
      {head + R"(,"assetIndex":{"id":"a","sha1":"s","url":"u","size":1}})", ""},
      {head + R"(,"assetIndex":{"id":"a","sha1":"s","url":"u"}})", "missing field `size`"},
      {head + R"(,"downloads":{"client":{"sha1":"s","size":1,"url":"u"}}})", ""},
      {head + R"(,"downloads":{"server":{"sha1":"s","size":1,"url":"u"}}})",
       "missing field `client`"},
      {head + R"(,"arguments":{"game":[1]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[true]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[null]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[{"rules":[]}]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[{"value":5}]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[["a"]]}})",
       "data did not match any variant of untagged enum Argument"},
      {head +
           R"(,"arguments":{"jvm":[{"rules":[{"action":"allow","os":{"name":"beos"}}],"value":"x"}]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"arguments":{"game":[{"value":"a","value":"b"}]}})",
       "data did not match any variant of untagged enum Argument"},
      {head + R"(,"javaVersion":{"majorVersion":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {head + R"(,"javaVersion":{"majorVersion":17.5}})", "expected u32"},
      {head + R"(,"id":"y"})", "duplicate field `id`"},
      {head + "} x", "trailing characters"},
      {R"({"id":"x"})", "missing field `mainClass`"},
      {R"(["x"])", "invalid length 1, expected struct VersionInfo with 14 elements"},
      {R"(["x",null,"M"])", ""},
      {"5", "invalid type: integer `5`, expected struct VersionInfo"},
      {head + R"(,"libraries":[{"name":"a","rules":null}]})",
       "invalid type: null, expected a sequence"},
      {head + R"(,"libraries":[[]]})", "invalid length 0, expected struct Library with 8 elements"},
      {head + R"(,"libraries":[{"name":"a","downloads":{"artifact":["p","s"]}}]})",
       "invalid length 2, expected struct Artifact with 4 elements"},
      {head + R"(,"libraries":[{"name":"a","rules":[[]]}]})",
       "invalid length 0, expected struct Rule with 3 elements"},
      {head + R"(,"libraries":[{"name":"a","extract":{"exclude":null}}]})", "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The expected text is searched for within the message, so a case may list just the telling
      // part, such as "expected u32".
      EXPECT_NE(r.error().text().find(c.error), std::string::npos)
          << c.text << ": " << r.error().text();
    }
  }
}

TEST(VersionDocumentTest, ArgumentFormsAndTheirValues) {
  auto r = read(R"({"id":"x","mainClass":"M","arguments":{"game":[{"value":"a"},
      {"rules":[{"action":"allow"}],"value":["b","c"]},"plain"]},"processors":[]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& g = r->arguments->game;
  ASSERT_EQ(g.size(), 3u);
  const auto& a = std::get<ConditionalArgument>(g[0]);
  // Leaving out "rules" gives an empty list, whereas leaving out "value" makes the argument
  // unreadable.
  EXPECT_TRUE(a.rules.empty());
  EXPECT_EQ(std::get<std::string>(a.value), "a");
  EXPECT_EQ(std::get<std::vector<std::string>>(std::get<ConditionalArgument>(g[1]).value),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(std::get<std::string>(g[2]), "plain");
  // Present and empty is kept apart from absent, which is how data reads on the next line.
  EXPECT_TRUE(r->processors && r->processors->empty());
  EXPECT_FALSE(r->data);
}

TEST(VersionDocumentTest, ManifestEntriesAndAssetObjects) {
  auto m = json::from_text<VersionManifest>(R"({"latest":{"release":"r","snapshot":"s"},"versions":[
      {"id":"a","type":"release","url":"u","sha1":"1"},
      {"id":"a","type":"release","url":"u2","sha1":"2","release_time":null},
      {"id":"b","type":"release","url":"u","sha1":"3","release_time":"2020","releaseTime":5}]})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Two entries share the id "a" with urls "u" and "u2"; the lookup returns the earlier one.
  EXPECT_EQ(find_version(m->versions, "a")->url, "u");
  // The value comes from release_time. The releaseTime beside it is a number, yet it neither
  // replaces the string nor fails the document.
  EXPECT_EQ(m->versions[2].release_time, "2020");
  auto idx = json::from_text<AssetIndex>(
      R"({"objects":{"n":{"hash":"11","size":1},"n":{"hash":"22","size":2}},"map_to_resources":true})");
  ASSERT_TRUE(idx.ok());
  ASSERT_EQ(idx->objects.size(), 1u);
  // A key repeated in the objects map is not an error and the last one wins, so "22" replaces
  // "11". A repeated struct field such as id is refused instead.
  EXPECT_EQ(idx->objects.at("n").hash, "22");
  EXPECT_FALSE(json::from_text<AssetIndex>(R"({"objects":{"n":{"hash":"11"}}})").ok());
}

TEST(VersionDocumentTest, NamesThatCannotBeFileNamesFailTheDocument) {
  struct Case {
    const char* doc;
    // The start of the expected error, naming the offending field and its value; nullptr means the
    // names must pass.
    const char* member;
  };
  // Refused are path separators of both kinds, "..", an empty name and a colon. For the backslash
  // case, the JSON escape in the raw string and the C++ escape in the expected text both stand for
  // a\b.
  const Case cases[] = {
      {R"({"id":"../x","mainClass":"M"})", "Поле id версии «../x»"},
      {R"({"id":"a/b","mainClass":"M"})", "Поле id версии «a/b»"},
      {R"({"id":"..","mainClass":"M"})", "Поле id версии «..»"},
      {R"({"id":"","mainClass":"M"})", "Поле id версии «»"},
      {R"({"id":"x","mainClass":"M","assetIndex":{"id":"a\\b","sha1":"s","size":1,"url":"u"}})",
       "Поле assetIndex.id «a\\b»"},
      {R"({"id":"x","mainClass":"M","logging":{"client":{"argument":"a","type":"t",
          "file":{"id":"c:x","sha1":"s","size":1,"url":"u"}}}})",
       "Поле logging.client.file.id «c:x»"},
      {R"({"id":"1.20.1","mainClass":"M"})", nullptr},
      {R"({"id":"x","mainClass":"M","logging":{"client":{"argument":"a","type":"t",
          "file":{"id":"../log.xml","sha1":"s","size":1,"url":"u"}}}})",
       "Поле logging.client.file.id «../log.xml»"},
  };
  for (const auto& c : cases) {
    auto info = read(c.doc);
    // Reading succeeds even with an unusable name. The refusal comes from check_version_names, so
    // a document that has merely been read is not yet fit to name files.
    ASSERT_TRUE(info.ok()) << c.doc;
    Status s = check_version_names(*info);
    if (c.member == nullptr) {
      EXPECT_TRUE(s.ok()) << c.doc;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.doc;
    EXPECT_EQ(s.error().display(), std::string(c.member) + " не годится как имя файла");
  }
  // "1.20.1-forge-47.2.0" and ids with capitals are real version names.
  EXPECT_TRUE(require_file_name("1.20.1-forge-47.2.0", "id версии").ok());
  // Spaces inside a name are accepted too.
  EXPECT_TRUE(require_file_name("Fabric Loader 1.21", "id версии").ok());
}

TEST(VersionDocumentTest, ClientJarNeedsDownloads) {
  auto info = read(R"({"id":"x","mainClass":"M"})");
  std::vector<DownloadJob> jobs;
  // The function returns the jar's path and adds the download to jobs. Without a downloads block
  // it has no address or checksum to use, and returns an error naming the version.
  auto jar = client_jar_job(*info, "x", "/data", jobs);
  ASSERT_FALSE(jar.ok());
  EXPECT_EQ(jar.error().display(), "в манифесте x нет блока downloads");
  auto full = read(test::read_file(kGame / "versions" / "1.20.1.json"));
  jar = client_jar_job(*full, "1.20.1", "/data", jobs);
  ASSERT_TRUE(jar.ok());
  EXPECT_EQ(*jar, version_jar_path("/data", "1.20.1"));
  // The same vector went through both calls, so a single job also proves that the failed call
  // added none.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].sha1, full->downloads->client.sha1);
  EXPECT_EQ(jobs[0].size, full->downloads->client.size);
}

}  // namespace
}  // namespace pellomire::core
