// The self-update's offline parts: the manifest reader, the version order, the endpoint list and
// the minisign check, the latter against files made by Debian's own minisign program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "core/base/runtime.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "core/update/update.hpp"
#include "tests/support/support.hpp"

// Works upwards from parsing text, through choosing addresses, to judging and installing a
// package. Tables of cases pair an input with a part of the expected error text, so a refusal for
// the wrong reason fails too. The Minisign fixture runs the external program once to make keys, a
// package and signature files in a temporary directory; its tests share those files and alter
// copies of them in memory. b64 and unb64 convert such files to and from the form the update
// functions take, and with_line swaps one line. The active region and the build settings outlive a
// single test, so the endpoint fixture puts them back. The legacy check is also compared with
// libsodium, which acts as the reference.
extern char** environ;

namespace pellomire {
namespace {

namespace fs = std::filesystem;
using namespace core::update;
using core::Status;

// ---- the manifest ---------------------------------------------------------------------------

TEST(UpdateManifest, ReadsPlatformsAndTheTopLevelPackage) {
  auto m = read_manifest(R"({
    "version": "0.12.1", "notes": "Новое", "pub_date": "2026-12-16T08:30:00Z", "extra": [1],
    "platforms": {
      "linux-x86_64": {"url": "https://files.example/p-linux", "signature": "c2ln"},
      "windows-x86_64": {"url": "https://files.example/p.exe", "signature": "d2lu"}
    }})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "0.12.1");
  EXPECT_EQ(m->notes, "Новое");
  EXPECT_EQ(m->pub_date, "2026-12-16T08:30:00Z");
  auto linux_package = package_for(*m, "linux-x86_64");
  ASSERT_TRUE(linux_package.ok());
  EXPECT_EQ(linux_package->url, "https://files.example/p-linux");
  EXPECT_EQ(linux_package->signature, "c2ln");
  // A manifest that lists platforms has no fallback: a platform not in the list is an error that
  // names it, so the user can see what was looked for.
  auto missing = package_for(*m, "linux-aarch64");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("linux-aarch64"), std::string::npos);

  // `name` stands for `version`; without `platforms` the top-level pair is the package, for
  // every platform.
  auto flat = read_manifest(
      R"({"name": "1.0.0-rc.1", "url": "https://files.example/p", "signature": "c2ln"})");
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(flat->version, "1.0.0-rc.1");
  EXPECT_FALSE(flat->notes);
  EXPECT_FALSE(flat->pub_date);
  auto any = package_for(*flat, "windows-x86_64");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->url, "https://files.example/p");
}

TEST(UpdateManifest, RefusesWhatIsNotAManifest) {
  struct Case {
    const char* text;
    // An empty reason is found in any error text, so such a case asks only that the text be
    // refused.
    const char* reason;  // a part of the error
  };
  const Case cases[] = {
      {R"({"version": "0.12.1"})", "`url`"},
      {R"({"version": "0.12.1", "url": "https://f/p"})", "`signature`"},
      {R"({"url": "https://f/p", "signature": "s"})", "missing field `version`"},
      {R"({"version": "0.12.1", "name": "0.12.1", "url": "u", "signature": "s"})", "duplicate"},
      {R"({"version": "0.12", "url": "u", "signature": "s"})", "semantic"},
      {R"({"version": "0.12.1", "pub_date": "2026-12-16", "url": "u", "signature": "s"})",
       "RFC 3339"},
      {R"({"version": "0.12.1", "pub_date": 5, "url": "u", "signature": "s"})", "invalid type"},
      {R"({"version": "0.12.1", "platforms": {"linux-x86_64": {"url": "u"}}})",
       "missing field `signature`"},
      {R"({"version": "0.12.1", "url": "u", "signature": "s"} x)", ""},
      {R"("0.12.1")", "invalid type"},
  };
  for (const Case& c : cases) {
    auto m = read_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_NE(m.error().find(c.reason), std::string::npos) << c.text << " -> " << m.error();
  }
  // Nesting in a member the reader skips is bounded too: the whole manifest is kept as a value.
  auto deep = read_manifest(R"({"version": "0.12.1", "url": "u", "signature": "s", "x": )" +
                            std::string(1000000, '[') + "}");
  // The million brackets are never closed, so the text is also malformed. Expecting the recursion
  // error shows that the depth bound stops the parser before it runs into the end of the text.
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

TEST(UpdateManifest, PublicationTimeIsRfc3339) {
  // Covers lower-case separators, a fraction of a second, a negative offset and second 60, which a
  // leap second needs. 2000 is divisible by 400 and so is a leap year, as 2024 is.
  for (const char* good :
       {"2026-12-16T08:30:00Z", "2026-12-16t08:30:00z", "2026-12-16T08:30:00.123456+03:00",
        "2024-02-29T23:59:60-11:30", "2000-02-29T00:00:00Z"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  // Each text breaks one rule. 2026 and 1900 have no 29 February, the latter because it is
  // divisible by 100 but not by 400. Hour 24, minute 60 and second 61 are just past their ranges,
  // and a time without an offset is refused.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16 08:30:00Z", "2026-12-16T08:30:00", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T08:60:00Z", "2026-12-16T08:30:61Z",
        "2026-12-16T08:30:00.Z", "2026-12-16T08:30:00+3:00", "2026-12-16T08:30:00+03:60",
        "2026-12-16T08:30:00Zjunk", "26-12-16T08:30:00Z"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

// ---- versions ---------------------------------------------------------------------------------

TEST(UpdateVersion, OrdersBySemverPrecedence) {
  // Each is below the next; the pre-release run is semver 2.0's own example.
  const char* ascending[] = {
      "0.9.9",
      "0.12.0",
      "0.12.1",
      "0.13.0",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.9.0",
      "1.10.0",
      "2.0.0-0",
      "2.0.0-1",
      "2.0.0-10",
      "2.0.0-1a",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Compares each version with itself and with every later one, in both directions: 20 entries
  // give 190 pairs. A new entry must therefore go exactly where it belongs in the order. 2.0.0-10
  // before 2.0.0-1a checks that a numeric identifier ranks below one with a letter, and 1.9.0
  // before 1.10.0 that numbers are not compared as text.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(compare_versions(*a, *a), std::strong_ordering::equal);
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_versions(*parse_semver("1.0.0+20260101"), *parse_semver("1.0.0+other.7")),
            std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(*parse_semver("1.0.0-rc.1+b"), *parse_semver("1.0.0-rc.1")),
            std::strong_ordering::equal);
}

TEST(UpdateVersion, RefusesWhatIsNoSemanticVersion) {
  // The last text is 2^64, one more than the largest major number in the ordering test, so it has
  // to be refused and not wrapped to 0. A leading zero is refused in the three numbers and in a
  // purely numeric pre-release identifier such as 01.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0",
                          "1.0.0 ", "-1.0.0", "1..0", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // The zeros here are allowed: 01a is not purely numeric, and build metadata has no such rule.
  // The pre-release part is split at its dots, while the build part stays one string.
  auto v = parse_semver("1.2.3-rc.01a.4+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "01a", "4"}));
  EXPECT_EQ(v->build, "build.007");
}

// ---- the endpoint list --------------------------------------------------------------------------

class UpdateEndpoints : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so a changed region or a broken address cannot
  // leak into the tests that follow.
  void TearDown() override {
    core::apply_region(core::home_region());
    core::override_build_settings(test::example_settings());
  }
};

TEST_F(UpdateEndpoints, ActiveRegionFirstThenTheOthers) {
  auto table = core::region_table();
  // The expected lists below hold exactly two addresses, one for each region, so a third region
  // has to be added to them as well.
  ASSERT_EQ(table.size(), 2u);
  struct Case {
    std::string active;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"eu", {"https://files.example/latest.json", "https://files-ru.example/latest.json"}},
      {"ru", {"https://files-ru.example/latest.json", "https://files.example/latest.json"}},
  };
  for (const Case& c : cases) {
    for (const auto& r : table) {
      if (r.id == c.active) core::apply_region(r);
    }
    // The region must be applied before this line, since the order is built around whichever
    // region is current at the call.
    auto order = check_order(core::current_region(), table);
    auto endpoints = update_endpoints(order);
    ASSERT_TRUE(endpoints.ok()) << endpoints.error();
    EXPECT_EQ(*endpoints, c.expected) << "active " << c.active;
  }
}

TEST_F(UpdateEndpoints, AnAddressThatDoesNotParseEndsTheList) {
  // Only one of the two addresses is broken, by the space in its host. The whole call still has to
  // fail instead of returning the other address alone, and the error quotes the address with
  // /latest.json already appended.
  auto s = test::example_settings();
  s.ru_files_base = "https://bad host";
  core::override_build_settings(s);
  auto endpoints = update_endpoints(check_order(core::home_region(), core::region_table()));
  ASSERT_FALSE(endpoints.ok());
  EXPECT_NE(endpoints.error().find("https://bad host/latest.json"), std::string::npos)
      << endpoints.error();
}

TEST(UpdateCheck, RefusesAnEndpointThatIsNotHttpsBeforeAskingAny) {
  CheckOptions o;
  // The plain http address comes second, so an error that names it shows that the list was looked
  // at beyond its first, acceptable entry.
  o.endpoints = {"https://files.example/latest.json", "http://files-ru.example/latest.json"};
  o.current_version = "0.12.0";
  auto r = core::runtime::block_on(check(o));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("http://files-ru.example/latest.json"), std::string::npos)
      << r.error().display();
}

TEST(UpdateMetadataJson, CompactMembersInOrderWithNulls) {
  UpdateMetadata m;
  m.rid = 7;
  m.current_version = "0.12.0";
  m.version = "0.12.1";
  m.raw_json = nlohmann::json::parse(R"({"version":"0.12.1","url":"u"})");
  // The outer members keep a fixed order, and the two unset ones are written as null, not left
  // out. Inside rawJson the url comes before the version although the input had them the other way
  // round, because nlohmann::json keeps object members sorted by key.
  EXPECT_EQ(core::json::to_compact(m),
            R"({"rid":7,"currentVersion":"0.12.0","version":"0.12.1","date":null,"body":null,)"
            R"("rawJson":{"url":"u","version":"0.12.1"}})");
  // The date is passed on as text: the fraction and the offset must come out unchanged, not
  // converted to UTC.
  m.date = "2026-12-16T08:30:00.5+03:00";
  m.body = "Новое";
  EXPECT_NE(
      core::json::to_compact(m).find(R"("date":"2026-12-16T08:30:00.5+03:00","body":"Новое")"),
      std::string::npos);
}

// ---- minisign -----------------------------------------------------------------------------------

std::string b64(std::string_view bytes) {
  // The length libsodium reports includes the terminating NUL it writes, so the buffer has room
  // for it.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL. Three bytes, for example, give a length of 5, of which 4 are characters.
  out.resize(out.size() - 1);
  return out;
}

std::string unb64(std::string_view text) {
  // Decoding never yields more bytes than there are characters, so the text's own length is enough
  // room; len then gives the real size.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // No characters are ignored, so the text must be one unbroken line: a newline in it fails. A
  // failure is recorded, but the calling test goes on.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Runs /usr/bin/minisign with the arguments, its input empty; true when it succeeded.
bool minisign(std::vector<std::string> args) {
  // The insertion must come before the pointers are collected, because it can move the strings.
  // args is a copy owned by this function, so the pointers stay valid until the child has been
  // started.
  args.insert(args.begin(), "/usr/bin/minisign");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  // The argument array has to end with a null pointer, which is how the child finds its end.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A prompt reads end of file here instead of making the test run wait for someone to type. The
  // error output is left alone, so minisign's own messages still show up beside a failed test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself. When it is not zero there is no child, so the
  // function must leave before waitpid.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waits for the child to finish, so the files it writes are complete when the function returns,
  // and no zombie process is left behind.
  waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure, just as a non-zero exit code does.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The name the package is published under, and its address.
const std::string kFile = "pellomire-0.12.1-linux-x86_64";
// Must stay below kFile: objects at namespace scope in one file are initialised from top to
// bottom, and this one reads the other.
const std::string kUrl = "https://files.example/updates/" + kFile;

// Two key pairs made by minisign, a package, and its signatures in both formats.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before the first Minisign test, so keys and signatures are not made again for every
  // test. The tests must treat the files as read-only.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // -W makes the secret keys without a password, so signing needs no input. Pair a signs the
    // fixture's package; pair b serves as the wrong key.
    for (const char* k : {"a", "b"}) {
      ASSERT_TRUE(minisign(
          {"-G", "-W", "-p", path(std::string(k) + ".pub"), "-s", path(std::string(k) + ".key")}));
    }
    // minisign signs this file while the tests pass package() from memory, so both must give the
    // same bytes on every call.
    test::write_file(dir() / "package", package());
    // The comments minisign writes by itself, for the file the package is published as.
    ASSERT_TRUE(
        minisign({"-S", "-s", path("a.key"), "-m", path("package"), "-x", path("prehashed.minisig"),
                  "-t", "timestamp:1797000000\tfile:" + kFile + "\thashed"}));
    // -l selects the legacy format, in which the package itself is signed and not its hash. Its
    // timestamp differs by one from that of the prehashed file, so that the two trusted comments
    // can be told apart.
    ASSERT_TRUE(minisign({"-S", "-l", "-s", path("a.key"), "-m", path("package"), "-x",
                          path("legacy.minisig"), "-t", "timestamp:1797000001\tfile:" + kFile}));
    // The same package signed as the file of an earlier release.
    ASSERT_TRUE(minisign({"-S", "-s", path("a.key"), "-m", path("package"), "-x",
                          path("old-release.minisig"), "-t",
                          "timestamp:1790000000\tfile:pellomire-0.11.0-linux-x86_64"}));
  }
  // The directory is owned through a plain pointer, so it is deleted here, once the last test of
  // the fixture has run.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path dir() { return dir_->path(); }
  static std::string path(const std::string& name) { return (dir() / name).string(); }
  // Gives the same 5018 bytes every time: 18 of text and 5000 of a pattern. The steps of 7 go
  // through all 256 byte values, NUL and newline among them, so code that treated the package as
  // text would be caught.
  static std::string package() {
    std::string p = "the next launcher\n";
    for (int i = 0; i < 5000; ++i)
      p += static_cast<char>(i * 7);
    return p;
  }
  static std::string file(const std::string& name) { return test::read_file(dir() / name); }
  // The reader takes the base64 of the whole key file, not just its key line. A failure is
  // recorded and an empty key returned, so the function can be used inside an expression.
  static PublicKey key(const std::string& name) {
    auto k = read_public_key(b64(file(name)));
    EXPECT_TRUE(k.ok()) << k.error().display();
    return k.ok() ? *k : PublicKey{};
  }
  // Turns the result into text, "ok" or the error, so the tables can compare strings. The
  // signature file is given as minisign writes it and wrapped in base64 here.
  static std::string verdict(std::string_view bytes, const std::string& signature_file,
                             const PublicKey& k) {
    Status s = verify_signature(bytes, b64(signature_file), k);
    return s.ok() ? "ok" : s.error().display();
  }

  static test::TempDir* dir_;
};

test::TempDir* Minisign::dir_ = nullptr;

// The signature file with one line replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Lines count from 0: the untrusted comment, the signature, the trusted comment, the global
  // signature. The result always ends with a newline, even when the input did not.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    // Without a final newline the search gives npos, substr takes the rest, and start moves to the
    // end to stop the loop. For "a\nb" start goes 0, 2, 3.
    start = nl == std::string::npos ? file.size() : nl + 1;
  }
  // An index past the last line throws, so a mistake in a test cannot go by as an unchanged file.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

TEST_F(Minisign, AcceptsBothFormatsOfTheRightKeyForTheExactBytes) {
  for (const char* sig : {"prehashed.minisig", "legacy.minisig"}) {
    EXPECT_EQ(verdict(package(), file(sig), key("a.pub")), "ok") << sig;
  }
  // The two files really are the two formats.
  auto algorithm = [](const std::string& f) {
    // Takes the second line of the file, decodes it and keeps the first two bytes, which name the
    // algorithm.
    std::size_t start = f.find('\n') + 1;
    return unb64(f.substr(start, f.find('\n', start) - start)).substr(0, 2);
  };
  // The two formats differ only in the case of the second letter, so the comparison must be
  // case-sensitive.
  EXPECT_EQ(algorithm(file("prehashed.minisig")), "ED");
  EXPECT_EQ(algorithm(file("legacy.minisig")), "Ed");
}

TEST_F(Minisign, RefusesEverythingElse) {
  std::string tampered = package();
  // Flips a single bit and keeps the length, so only the signature can reveal the change.
  tampered[100] ^= 1;
  const std::string good = file("prehashed.minisig");
  const std::string legacy = file("legacy.minisig");
  // A key with a's id but b's key bytes: the id alone must not be enough.
  PublicKey a_id_b_key = key("b.pub");
  // With the id matching, the check gets past the comparison of ids. The expected reason is
  // therefore a signature that does not fit the package, and not the one about another key.
  a_id_b_key.key_id = key("a.pub").key_id;

  std::string sig_line = good.substr(good.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  // These are 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  std::string raw_sig = unb64(sig_line);
  std::string unknown_algorithm = raw_sig;
  // Changes the second byte of the algorithm only. The id and the signature stay right, so nothing
  // else can be the reason for the refusal.
  unknown_algorithm[1] = 'x';

  struct Case {
    const char* what;
    std::string bytes;
    std::string signature_file;
    PublicKey key;
    const char* reason;
  };
  // The global signature covers the signature together with the trusted comment. That is why a
  // comment taken from the genuine legacy file is refused on the prehashed one, although both are
  // real. "AAAA" is valid base64 but decodes to 3 bytes instead of 64. For the three-line case the
  // search starts before the final newline, finds the one ending the third line and keeps the text
  // up to it.
  const Case cases[] = {
      {"tampered package", tampered, good, key("a.pub"), "не совпадает с пакетом"},
      {"tampered package, legacy", tampered, legacy, key("a.pub"), "не совпадает с пакетом"},
      {"package cut short", package().substr(0, 10), good, key("a.pub"), "не совпадает"},
      {"another key", package(), good, key("b.pub"), "другим ключом"},
      {"another key with the same id", package(), good, a_id_b_key, "не совпадает с пакетом"},
      {"tampered trusted comment", package(),
       with_line(good, 2, "trusted comment: timestamp:1797000000\tfile:pellomire-9.9.9"),
       key("a.pub"), "доверенного комментария"},
      {"trusted comment of the legacy file on the prehashed one", package(),
       with_line(good, 2, "trusted comment: timestamp:1797000001\tfile:" + kFile), key("a.pub"),
       "доверенного комментария"},
      {"no trusted comment line", package(), with_line(good, 2, "pellomire 0.12.1"), key("a.pub"),
       "не файл подписи"},
      {"global signature cut", package(), with_line(good, 3, "AAAA"), key("a.pub"),
       "глобальная подпись"},
      {"unknown algorithm", package(), with_line(good, 1, b64(unknown_algorithm)), key("a.pub"),
       "алгоритм"},
      {"signature line of the wrong length", package(),
       with_line(good, 1, b64(raw_sig.substr(0, 40))), key("a.pub"), "строка подписи"},
      {"three lines", package(), good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       key("a.pub"), "не файл подписи"},
      {"an extra line", package(), good + "more\n", key("a.pub"), "не файл подписи"},
      {"garbage", package(), "garbage", key("a.pub"), "не файл подписи"},
      {"empty", package(), "", key("a.pub"), "не файл подписи"},
  };
  for (const Case& c : cases) {
    std::string v = verdict(c.bytes, c.signature_file, c.key);
    EXPECT_NE(v.find(c.reason), std::string::npos) << c.what << ": " << v;
  }
  // Not base64 at all.
  Status s = verify_signature(package(), "%%% not base64", key("a.pub"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().display().find("base64"), std::string::npos);
}

TEST_F(Minisign, ReadsOnlyWholePublicKeyFiles) {
  std::string pub = file("a.pub");
  std::string key_line = pub.substr(pub.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  // The decoded key line is 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key.
  // Dropping the first byte, as one case does, leaves 41.
  std::string raw = unb64(key_line);
  std::string other_algorithm = raw;
  other_algorithm[0] = 'X';
  const std::string cases[] = {
      "",                                                    // not set
      "%%%",                                                 // not base64
      b64(key_line),                                         // the key line alone
      b64("untrusted comment: x\n" + b64(raw.substr(1))),    // a short key
      b64("untrusted comment: x\n" + b64(other_algorithm)),  // another algorithm
      b64("comment: x\n" + key_line + "\n"),                 // no untrusted comment
      b64(pub + "extra\n"),                                  // a third line
  };
  for (const auto& c : cases)
    EXPECT_FALSE(read_public_key(c).ok()) << c;
  // The demo settings carry the demo community's public key file, whole.
  auto demo = nlohmann::json::parse(test::read_file(PELLOMIRE_SOURCE_DIR "/settings/demo.json"));
  std::string demo_key = demo["update_pubkey"].get<std::string>();
  // 152 characters of base64 stand for 112 to 114 bytes, enough for the comment and the key line
  // together. A setting with the key line alone would be much shorter.
  EXPECT_EQ(demo_key.size(), 152u);
  EXPECT_EQ(unb64(demo_key),
            test::read_file(PELLOMIRE_SOURCE_DIR "/community/demo-keys/update.pub"));
  EXPECT_TRUE(read_public_key(demo_key).ok());
}

TEST_F(Minisign, InstallsOnlyASignedPackageOverTheTarget) {
  test::TempDir place;
  fs::path target = place / "pellomire";
  test::write_file(target, "the running launcher");
  // This is mode 0750, which a newly created file would not normally get, so finding it after the
  // install shows that the target's permissions were carried over.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::path pkg = place / "download.update";
  test::write_file(pkg, package());
  std::string pubkey = b64(file("a.pub"));
  // Lists everything in the directory, so a temporary file left behind shows up as a third name.
  // Sorting is needed because the iterator gives no fixed order.
  auto only_target = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(place.path()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  // The limit is exactly the package's size of 5018 bytes. The installs that use it must succeed
  // and those with one byte less must fail, so the limit itself is still allowed.
  const std::uint64_t room = package().size();
  auto install = [&](const std::string& signature, const std::string& key, std::string url,
                     std::string version, std::uint64_t max_bytes, const fs::path& to) {
    SignedPackage p{pkg, signature, std::move(url), std::move(version)};
    return core::runtime::block_on(install_package(p, key, max_bytes, to));
  };

  // Refused: wrong signature, wrong key, broken key setting, a signature that vouches for
  // another file or for none, an address whose file does not hold the offered version, a
  // package past the build's size. Nothing replaced, nothing left.
  std::string tampered_comment = with_line(file("prehashed.minisig"), 2, "trusted comment: x");
  const std::string good = b64(file("prehashed.minisig"));
  struct Refusal {
    const char* what;
    std::string signature;
    std::string key;
    std::string url;
    std::string version;
    std::uint64_t max_bytes;
    const char* reason;
  };
  // Apart from the value named in the first column, each row passes values that would be accepted.
  // In the case of the earlier release's name, the signed name and the address agree with each
  // other, so only the comparison with the offered version can refuse it.
  const Refusal refusals[] = {
      {"tampered comment", b64(tampered_comment), pubkey, kUrl, "0.12.1", room,
       "доверенного комментария"},
      {"another key", good, b64(file("b.pub")), kUrl, "0.12.1", room, "другим ключом"},
      {"no key", good, "", kUrl, "0.12.1", room, "ключ не задан"},
      {"signed as an earlier release", b64(file("old-release.minisig")), pubkey, kUrl, "0.12.1",
       room, "pellomire-0.11.0-linux-x86_64"},
      {"the earlier release's name offered as a newer version", b64(file("old-release.minisig")),
       pubkey, "https://files.example/updates/pellomire-0.11.0-linux-x86_64", "0.12.1", room,
       "не содержит версию 0.12.1"},
      {"a version the file does not hold", b64(file("prehashed.minisig")), pubkey, kUrl, "0.12.2",
       room, "не содержит версию 0.12.2"},
      {"one byte past the limit", good, pubkey, kUrl, "0.12.1", room - 1, "больше"},
  };
  for (const auto& r : refusals) {
    Status s = install(r.signature, r.key, r.url, r.version, r.max_bytes, target);
    ASSERT_FALSE(s.ok()) << r.what;
    EXPECT_NE(s.error().display().find(r.reason), std::string::npos)
        << r.what << ": " << s.error().display();
    // Checked after every refusal and not once at the end, so a case that touches the target is
    // reported under its own reason.
    EXPECT_EQ(test::read_file(target), "the running launcher");
    EXPECT_EQ(only_target(), (std::vector<std::string>{"download.update", "pellomire"}));
  }

  for (const char* sig : {"legacy.minisig", "prehashed.minisig"}) {
    // Puts the old content back for each format. Otherwise the second round would find the package
    // left by the first and pass without installing anything.
    test::write_file(target, "the running launcher");
    Status s = install(b64(file(sig)), pubkey, kUrl, "0.12.1", room, target);
    ASSERT_TRUE(s.ok()) << sig << ": " << s.error().display();
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(test::read_file(target) == package()) << "the package was not installed";
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The downloaded file is still there after a successful install: removing it is left to the
    // caller.
    EXPECT_EQ(only_target(), (std::vector<std::string>{"download.update", "pellomire"}));
  }

  // The refusal of a package past the bound says its size as the page writes sizes.
  Status big = install(good, pubkey, kUrl, "0.12.1", room - 1, target);
  ASSERT_FALSE(big.ok());
  // The size in the text is the limit, 5017 bytes here, and not the size of the package.
  EXPECT_EQ(big.error().display(), "пакет обновления " + core::path_text(pkg) + " больше " +
                                       core::byte_size_text(room - 1) +
                                       ": такой большой пакет лаунчер не принимает");

  // A target that is not there is an error, not a new file.
  Status gone =
      install(b64(file("legacy.minisig")), pubkey, kUrl, "0.12.1", room, place / "missing");
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(fs::exists(place / "missing"));
}

// A package of tens of MB in the legacy form, signed the right way and forged with the right
// key's id: either is judged with one piece of it held at a time, as the prehashed form is.
TEST_F(Minisign, ChecksTheLegacyFormAPieceAtATime) {
  test::TempDir place;
  const fs::path pkg = place / "download.update";
  constexpr std::size_t kPackage = 64 << 20;
  {
    // The inner block closes the stream, and so writes out its buffer, before minisign reads the
    // file.
    std::ofstream out(pkg, std::ios::binary);
    std::string piece = package();
    piece.resize(1 << 20, 'p');
    for (std::size_t at = 0; at < kPackage; at += piece.size()) {
      // Writes the offset into the start of each 1 MiB piece, so the 64 pieces all differ.
      // Skipping, repeating or swapping one would change the signed content.
      std::memcpy(piece.data(), &at, sizeof at);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const std::string comment = "timestamp:1797000002\tfile:" + kFile;
  ASSERT_TRUE(minisign({"-S", "-l", "-s", path("a.key"), "-m", pkg.string(), "-x",
                        (place / "a.minisig").string(), "-t", comment}));
  ASSERT_TRUE(minisign({"-S", "-l", "-s", path("b.key"), "-m", pkg.string(), "-x",
                        (place / "b.minisig").string(), "-t", comment}));
  // b's signature line under a's key id.
  const std::string a_file = test::read_file(place / "a.minisig");
  const std::string b_file = test::read_file(place / "b.minisig");
  auto line = [](const std::string& f, std::size_t index) { return test::lines_of(f).at(index); };
  std::string forged_sig = unb64(line(b_file, 1));
  const std::string a_sig = unb64(line(a_file, 1));
  // Bytes 2 to 9 of the signature line are the key id. With a's id in place the forgery is not
  // turned away as another key's, so the package has to be read to its end before it can be
  // refused.
  std::copy(a_sig.begin() + 2, a_sig.begin() + 10, forged_sig.begin() + 2);
  const std::string forged = with_line(b_file, 1, b64(forged_sig));

  for (const auto& [signature, verdict] :
       {std::pair{a_file, std::string("ok")}, std::pair{forged, std::string("не совпадает")}}) {
    Status s;
    // Measures only the check itself; the package was written to disk beforehand in pieces of 1
    // MiB.
    const double held = test::peak_growth_mb([&] {
      s = core::runtime::block_on(check_package(SignedPackage{pkg, b64(signature), kUrl, "0.12.1"},
                                                b64(file("a.pub")), kPackage));
    });
    const std::string got = s.ok() ? "ok" : s.error().display();
    EXPECT_NE(got.find(verdict), std::string::npos) << got;
    // The bound is a quarter of the 64 MiB package, so an implementation that read the file whole
    // would exceed it.
    EXPECT_LT(held, 16.0) << "MB held to check " << kPackage << " bytes: " << got;
  }
}

// The legacy form's check, fed a piece at a time, against libsodium's own check over the whole
// bytes, for right signatures and every kind of forgery: a changed byte of the bytes or of
// either half, a second half past the group order, a first half of small order, another key's.
// The keys are libsodium's own, keys with a component of order 2, 4 or 8 (A + T), for which a
// signer who knows a makes signatures that hold by taking a nonce whose k kills T, and the
// small-order points themselves.
TEST(MinisignLegacy, AgreesWithLibsodiumOverTheWholeBytes) {
  // sodium_init returns 1 when the library is already initialised, which is as good as 0 here;
  // only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  using Bytes = std::string;
  // libsodium works on unsigned bytes, while the strings hold char. The pointers from u and w are
  // used only within one call, since a string that is resized may move.
  auto u = [](const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  auto w = [](Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); };
  // The group order, little-endian.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // A point is encoded as its y coordinate, little-endian. The neutral point has y = 1, hence a
  // single 1 in front. The point of order two has y = -1, which is 2^255 - 20 and gives the bytes
  // ec, ff and so on up to 7f.
  Bytes identity(32, '\0');
  identity[0] = 1;
  Bytes order_two(32, '\xff');
  order_two[0] = '\xec';
  order_two[31] = '\x7f';
  const Bytes order_four(32, '\0');
  const Bytes order_eight = unb64("JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=");
  ASSERT_EQ(order_eight.size(), 32u);

  // The fixed seed repeats message lengths, flipped bits and piece sizes on each run. Keys and
  // nonces come from libsodium's own generator and differ every time.
  std::mt19937 random(38);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n, '\0');
    for (auto& c : b)
      c = static_cast<char>(random());
    return b;
  };
  // R and S of Ed25519 with the secret scalar `a` under `key`, whose k is a multiple of `kill`.
  auto sign_as = [&](const Bytes& a, const Bytes& key, const Bytes& m, unsigned kill) {
    // Draws nonces until k is a multiple of kill, about kill tries on average. With kill equal to
    // 1 the first usable nonce is taken.
    for (;;) {
      Bytes r(32, '\0');
      crypto_core_ed25519_scalar_random(w(r));
      Bytes big_r(32, '\0');
      // A non-zero result means that no usable point came out of this nonce, so another is drawn.
      if (crypto_scalarmult_ed25519_base_noclamp(w(big_r), u(r)) != 0) continue;
      Bytes h(64, '\0');
      crypto_hash_sha512_state state;
      crypto_hash_sha512_init(&state);
      crypto_hash_sha512_update(&state, u(big_r), 32);
      crypto_hash_sha512_update(&state, u(key), 32);
      crypto_hash_sha512_update(&state, u(m), m.size());
      crypto_hash_sha512_final(&state, w(h));
      Bytes k(32, '\0');
      crypto_core_ed25519_scalar_reduce(w(k), u(h));
      // k is little-endian and 256 is divisible by 2, 4 and 8, so the lowest byte alone decides
      // whether k is. For k[0] = 0x18, which is 24, and kill = 8 the remainder is 0 and the nonce
      // is kept.
      if (static_cast<unsigned char>(k[0]) % kill != 0) continue;
      Bytes s(32, '\0');
      // With the addition that follows this gives S = k·a + r. Against the key A + T the equation
      // holds because k times T is the neutral point, and so T drops out.
      crypto_core_ed25519_scalar_mul(w(s), u(k), u(a));
      crypto_core_ed25519_scalar_add(w(s), w(s), u(r));
      return big_r + s;
    }
  };

  struct Signer {
    Bytes key;
    std::function<Bytes(const Bytes&)> sign;   // a signature that holds, if the key can have one
    std::function<Bytes(const Bytes&)> other;  // another signature, made without the secret
  };
  std::vector<Signer> signers;
  for (int n = 0; n < 48; ++n) {
    Bytes pk(32, '\0');
    Bytes sk(64, '\0');
    crypto_sign_keypair(w(pk), w(sk));
    // A second, unrelated pair: its signatures are well formed but do not belong to pk.
    Bytes other_sk(64, '\0');
    Bytes other_pk(32, '\0');
    crypto_sign_keypair(w(other_pk), w(other_sk));
    // The returned function keeps its own copy of the key, as it is called long after this loop
    // pass has ended. u and w are held by reference and outlive the list of signers.
    auto with = [&u, &w](Bytes key) {
      return [&u, &w, key](const Bytes& m) {
        Bytes sig(64, '\0');
        crypto_sign_detached(w(sig), nullptr, u(m), m.size(), u(key));
        return sig;
      };
    };
    signers.push_back({pk, with(sk), with(other_sk)});
  }
  // kill is the order of the point it is paired with, so a k divisible by it turns that point into
  // the neutral one.
  for (const auto& [small, kill] :
       {std::pair{order_two, 2u}, std::pair{order_four, 4u}, std::pair{order_eight, 8u}}) {
    for (int n = 0; n < 8; ++n) {
      Bytes a(32, '\0');
      crypto_core_ed25519_scalar_random(w(a));
      Bytes plain(32, '\0');
      Bytes mixed(32, '\0');
      ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(w(plain), u(a)), 0);
      ASSERT_EQ(crypto_core_ed25519_add(w(mixed), u(plain), u(small)), 0);
      Bytes wrong(32, '\0');
      crypto_core_ed25519_scalar_random(w(wrong));
      signers.push_back({mixed, [=](const Bytes& m) { return sign_as(a, mixed, m, kill); },
                         [=](const Bytes& m) { return sign_as(wrong, mixed, m, kill); }});
    }
    // S = r and R = [r]B hold [S]B - [k]T = R whenever [k]T is neutral.
    const Bytes zero(32, '\0');
    // The equation can hold for these keys, yet libsodium refuses a public key of small order.
    // They test that the piecewise check does the same and does not rely on the equation alone.
    signers.push_back({small, [=](const Bytes& m) { return sign_as(zero, small, m, kill); },
                       [=](const Bytes& m) { return sign_as(zero, small, m, 1); }});
  }

  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const Signer& signer : signers) {
    const Bytes message = random_bytes(random() % 5000);
    const Bytes good = signer.sign(message);
    std::vector<std::pair<Bytes, Bytes>> cases = {{good, message}};
    // The random length can be 0, and an empty message has no byte to change.
    if (!message.empty()) {
      Bytes changed = message;
      changed[random() % changed.size()] ^= 1;
      cases.emplace_back(good, changed);
    }
    // These are the first and last byte of R and then of S, the two halves of the signature.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      Bytes changed = good;
      changed[at] ^= static_cast<char>(1 << (random() % 8));
      cases.emplace_back(changed, message);
    }
    Bytes past_order = good;
    // Adds the group order to S byte by byte. A byte of 0x20 plus 0xed makes 0x10d, so 0x0d is
    // stored and 1 carried. The sum is the same number modulo the order, so the equation would
    // still hold; only a check of the range of S tells it apart.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      carry += static_cast<unsigned char>(past_order[32 + i]) + order[i];
      past_order[32 + i] = static_cast<char>(carry & 0xFF);
      carry >>= 8;
    }
    cases.emplace_back(past_order, message);
    cases.emplace_back(identity + good.substr(32), message);
    cases.emplace_back(order_two + good.substr(32), message);
    cases.emplace_back(signer.other(message), message);

    PublicKey key;
    std::copy(signer.key.begin(), signer.key.end(), key.key.begin());
    // The same eight bytes are put into the signature file below, so the key id never decides a
    // case.
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& [sig, bytes] : cases) {
      // libsodium sees all the bytes at once, and its answer is the expected one. No outcome is
      // written into the cases themselves.
      const bool libsodium =
          crypto_sign_verify_detached(u(sig), u(bytes), bytes.size(), u(signer.key)) == 0;
      // The file around the signature: its global signature holds whenever the key has any.
      const Bytes trusted = "timestamp:1\tfile:x";
      // Signed anew for each case, over this very signature and comment. With a stale one, a
      // changed signature could be refused over the comment, and the comparison would say nothing
      // about the check of the package.
      const Bytes global = signer.sign(sig + trusted);
      const Bytes file = "untrusted comment: x\n" +
                         b64(Bytes("Ed") + "\x01\x02\x03\x04\x05\x06\x07\x08" + sig) +
                         "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n";
      // Starting has to succeed even for the forgeries: their file is well formed, and the verdict
      // comes only from finish.
      auto check = SignatureCheck::start(b64(file), key);
      ASSERT_TRUE(check.ok()) << check.error().display();
      for (std::string_view rest = bytes; !rest.empty();) {
        // Pieces of 1 to 700 bytes seldom end where a hash block does, so data held over between
        // calls is tested too. An empty message goes to finish without any update.
        const std::size_t n = std::min<std::size_t>(rest.size(), 1 + random() % 700);
        check->update(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      const Status verdict = check->finish();
      EXPECT_EQ(verdict.ok(), libsodium) << b64(signer.key) << ": " << b64(sig);
      (libsodium ? accepted : refused) += 1;
    }
  }
  // Every signer's good signature but the small-order keys'.
  EXPECT_EQ(accepted, 48u + 3 * 8);
  // A signer has ten cases, or nine when its message is empty. 75 signers give at least 675
  // verdicts, and less the 72 accepted ones at least 603 are refused, above the bound of 576.
  EXPECT_GT(refused, (48u + 3 * 8) * 8);
}

TEST(UpdateSignedFile, TheCommentNamesThePackageFileThatHoldsTheVersion) {
  const std::string url = "https://files.example/updates/pellomire-0.12.1-linux-x86_64";
  struct Case {
    const char* what;
    std::string comment;
    std::string url;
    std::string version;
    const char* refusal;  // a part of the text; null: accepted
  };
  const Case cases[] = {
      {"as minisign writes it", "timestamp:1797000000\tfile:pellomire-0.12.1-linux-x86_64\thashed",
       url, "0.12.1", nullptr},
      {"without the hashed mark", "timestamp:1\tfile:pellomire-0.12.1-linux-x86_64", url, "0.12.1",
       nullptr},
      {"a query does not count", "timestamp:1\tfile:pellomire-0.12.1-linux-x86_64", url + "?x=1",
       "0.12.1", nullptr},
      {"an escaped name", "timestamp:1\tfile:pellomire 0.12.1.exe",
       "https://f.example/pellomire%200.12.1.exe", "0.12.1", nullptr},
      {"a version after v", "timestamp:1\tfile:pellomire-v0.12.1.exe",
       "https://f.example/pellomire-v0.12.1.exe", "0.12.1", nullptr},
      {"a pre-release", "timestamp:1\tfile:p_1.0.0-rc.1_x64.msi",
       "https://f.example/p_1.0.0-rc.1_x64.msi", "1.0.0-rc.1", nullptr},
      {"another file", "timestamp:1\tfile:pellomire-0.11.0-linux-x86_64", url, "0.12.1",
       "pellomire-0.11.0-linux-x86_64"},
      {"no file", "timestamp:1797000000", url, "0.12.1", "file:"},
      {"no time", "file:pellomire-0.12.1-linux-x86_64", url, "0.12.1", "timestamp:"},
      {"a time that is no number", "timestamp:soon\tfile:pellomire-0.12.1-linux-x86_64", url,
       "0.12.1", "timestamp:"},
      {"a free text", "pellomire 0.12.1", url, "0.12.1", "file:"},
      {"a file named twice", "timestamp:1\tfile:pellomire-0.12.1-linux-x86_64\tfile:other", url,
       "0.12.1", "дважды"},
      {"the version inside a larger number", "timestamp:1\tfile:pellomire-10.12.1-linux",
       "https://f.example/pellomire-10.12.1-linux", "0.12.1", "не содержит версию"},
      {"the version as the start of a longer one", "timestamp:1\tfile:pellomire-0.12.10-linux",
       "https://f.example/pellomire-0.12.10-linux", "0.12.1", "не содержит версию"},
      {"the version before a fourth number", "timestamp:1\tfile:pellomire-0.12.1.5",
       "https://f.example/pellomire-0.12.1.5", "0.12.1", "не содержит версию"},
      {"an address without a file name", "timestamp:1\tfile:x", "https://f.example/", "0.12.1",
       "имени файла"},
  };
  for (const Case& c : cases) {
    Status s = check_signed_file(c.comment, c.url, c.version);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().display();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.what;
    // Every refusal opens with the same words, so the user learns that the signature was the
    // trouble before reading the particular reason.
    EXPECT_TRUE(s.error().display().starts_with("подпись обновления не принята: "))
        << s.error().display();
    EXPECT_NE(s.error().display().find(c.refusal), std::string::npos)
        << c.what << ": " << s.error().display();
  }
}

}  // namespace
}  // namespace pellomire
