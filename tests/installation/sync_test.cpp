// The pack's files in its game folder against the manifest and the ledger: what the plan
// decides, strays, the player's answer about edited settings files, an apply cut short, and the
// demo community's packs with new revisions published through its control endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "community/catalogue.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/url.hpp"
#include "core/installation/sync.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using community::FaultRule;
using runtime::block_on;

// A managed file that differs from the pack is fetched again without a question. Default and
// optional files are first weighed against the ledger, so that an edit by the player is kept or
// asked about.
constexpr FilePolicy kManaged = FilePolicy::Managed;
constexpr FilePolicy kDefault = FilePolicy::Default;
constexpr FilePolicy kOptional = FilePolicy::Optional;

// Hash and size are both taken from the given bytes, so an entry describes exactly that content.
// The default URL is for tests that only make or print a plan; a test that downloads passes a real
// one, as SyncTest::served does.
FileEntry entry(const std::string& path, const std::string& bytes, FilePolicy policy,
                const std::string& url = "https://127.0.0.1:1/unused") {
  return FileEntry{path, sha1_hex(bytes), bytes.size(), url, policy, std::nullopt};
}

// Shifts only a to z, so the digits of a hex hash stay as they are: "ab12" becomes "AB12". The
// tests use it to spell a SHA-1 in capitals without changing its value.
std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// Every file under the folder (links as "-> target"), by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Empty folders leave no entry, so two equal snapshots prove nothing about them; tests that care
  // check is_directory as well.
  std::map<std::string, std::string> out;
  // A folder that is not there yet gives an empty map, which lets a test compare the state before
  // the first file is written.
  if (!fs::exists(folder)) return out;
  // With its default options the iterator does not enter linked folders. The strays test needs
  // this: it puts a link to the game folder inside the game folder, which would otherwise be
  // walked again.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), folder).generic_string();
    // Links must be asked about first: is_regular_file follows a link, so a link to a file would
    // be recorded as a plain file with the target's content.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = test::read_file(it->path());
    }
  }
  return out;
}

// A set makes the comparison independent of the order in which the plan lists its paths. Tests
// also call this after an apply, when the files are gone; fs::relative accepts paths that no
// longer exist.
std::set<std::string> relative_set(const std::vector<fs::path>& paths, const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& p : paths)
    out.insert(fs::relative(p, folder).generic_string());
  return out;
}

// The plan, which these folders never refuse.
SyncPlan planned(const fs::path& game, const Manifest& m, const Ledger& ledger,
                 Platform platform = Platform::linux_x64()) {
  // A refused plan fails the test with its error text and then yields an empty plan, so the caller
  // carries on without reading a value that is not there.
  auto plan = block_on(plan_sync(game, m, ledger, platform));
  EXPECT_TRUE(plan.ok()) << plan.error().display();
  return plan.ok() ? std::move(plan).value() : SyncPlan{};
}

std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.path);
  return out;
}

// A pack's files as a test lists them: path, content, policy.
using PackFiles = std::vector<std::tuple<std::string, std::string, FilePolicy>>;

// ---------------------------------------------------------------------------------------------
// The ledger on disk

TEST(LedgerTest, ReadLenientlyAndAnUnreadableOneStartsAfresh) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::map<std::string, std::string> files;
    // True when the load must log exactly one warning and leave the file's text untouched. In
    // these cases the resulting ledger is empty, even where part of the text could have been
    // understood.
    bool warned;
  };
  // Unknown members are skipped whatever their type, and white space may follow the object. One
  // wrong value, a second "files" member or any other text after the object discards the whole
  // ledger: {"files":{"a":1}} gives no entries rather than a converted "1".
  const Case cases[] = {
      {"no file", std::nullopt, {}, false},
      {"a ledger", R"({"files":{"b":"2","a":"1"}})", {{"a", "1"}, {"b", "2"}}, false},
      {"unknown members", R"({"v":[1,{}],"files":{"a":"1"},"x":null})", {{"a", "1"}}, false},
      {"no files", R"({})", {}, false},
      {"trailing white space", "{\"files\":{}}\n\t ", {}, false},
      {"two files members", R"({"files":{"a":"1"},"files":{}})", {}, true},
      {"a value that is no text", R"({"files":{"a":1}})", {}, true},
      {"text after it", R"({"files":{}} {})", {}, true},
      {"not JSON", "{\"files\":", {}, true},
      {"empty", "", {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path file = dir / ("ledger-" + std::to_string(n++) + ".json");
    // No text and empty text are different cases. A missing file is the normal start and stays
    // silent, while an existing file of zero bytes is unreadable and is warned about.
    if (c.text) test::write_file(file, *c.text);
    // The capture is made anew for each case and before the load, so the count below belongs to
    // this one ledger.
    test::LogCapture logs;
    Ledger ledger = block_on(load_ledger(file));
    EXPECT_EQ(ledger.files, c.files) << c.name;
    auto warnings =
        logs.matching("the ledger " + file.string() + " is unreadable, starting afresh: ");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      EXPECT_NE(warnings[0].find("WARN pellomire_core::sync:"), std::string::npos) << warnings[0];
      EXPECT_EQ(test::read_file(file), *c.text) << c.name << ": the file stays until a save";
    }
  }
}

// Checks the exact bytes of a saved ledger, then reads it back, so that the writer and the lenient
// reader are known to agree. It also covers parent folders that are missing or cannot be made.
TEST(LedgerTest, SavedIndentedInPathOrderThroughATemporaryFile) {
  test::TempDir dir;
  fs::path file = dir / "sync" / "main.json";
  test::write_file(file, "{\"files\":");  // unreadable: replaced by the save
  Ledger ledger;
  // The entries are given out of order on purpose; the text expected below has config/a.json,
  // config/b.json and options.txt in path order.
  ledger.files = {{"options.txt", "AB"}, {"config/b.json", "2"}, {"config/a.json", "1"}};
  ASSERT_TRUE(block_on(save_ledger(file, ledger)).ok());
  EXPECT_EQ(test::read_file(file),
            "{\n"
            "  \"files\": {\n"
            "    \"config/a.json\": \"1\",\n"
            "    \"config/b.json\": \"2\",\n"
            "    \"options.txt\": \"AB\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(snapshot(dir / "sync").size(), 1u);  // no temporary file left
  EXPECT_EQ(block_on(load_ledger(file)).files, ledger.files);

  // Two missing levels of folders are created by the save. An empty ledger still writes its
  // "files" member, as {} on one line.
  ASSERT_TRUE(block_on(save_ledger(dir / "new" / "deep" / "p.json", Ledger{})).ok());
  EXPECT_EQ(test::read_file(dir / "new" / "deep" / "p.json"), "{\n  \"files\": {}\n}");

  // A folder where the ledger's folder should be: the save fails naming it.
  test::write_file(dir / "blocked", "x");
  // "blocked" is a plain file, so it can be neither used nor created as the parent folder, and the
  // save must report an I/O error instead of succeeding quietly.
  auto failed = block_on(save_ledger(dir / "blocked" / "p.json", ledger));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
}

// The temporary name is predictable, the ledger's name plus ".tmp", so something may already stand
// there. Opening a link for writing would follow it and overwrite the file it points to.
TEST(LedgerTest, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  test::TempDir dir;
  fs::path file = dir / "sync" / "main.json";
  fs::path temp = dir / "sync" / "main.json.tmp";
  fs::path mine = dir / "players-own.txt";
  test::write_file(mine, "the player's own");
  fs::create_directories(file.parent_path());
  fs::create_symlink(mine, temp);
  Ledger ledger;
  ledger.files = {{"options.txt", "AB"}};
  ASSERT_TRUE(block_on(save_ledger(file, ledger)).ok());
  EXPECT_EQ(test::read_file(mine), "the player's own");
  // symlink_status looks at the entry itself. Had the planted link been renamed into place, a
  // check that follows links would still see a regular file and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(block_on(load_ledger(file)).files, ledger.files);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// ---------------------------------------------------------------------------------------------
// The plan: which files are fetched, recorded, asked about or left alone

TEST(PlanTest, TheLedgerTellsThePlayersEditsFromThePacksUpdates) {
  // For a default or optional file three hashes decide: disk, ledger and pack. Disk equal to pack
  // needs no fetch; disk equal to the ledger means the player left the file alone, so a new
  // version is downloaded; ledger equal to pack means the edit was already kept against this
  // version. When no two agree, the player is asked. A missing file is downloaded.
  test::TempDir dir;
  const fs::path game = dir / "game";
  // Record means that the disk already holds the pack's content but the ledger has no entry for it
  // or another hash: nothing is fetched and only the ledger is to change.
  enum class Goes { Download, Record, Ask, Unchanged };
  struct Case {
    const char* name;
    FilePolicy policy;
    std::optional<std::string> local;   // the file in the game folder; none: missing
    std::optional<std::string> ledger;  // the ledger's SHA-1 for it; none: no entry
    std::string pack = "pack v2";       // the manifest's content
    bool upper_manifest = false;        // the manifest writes its SHA-1 in capitals
    Goes goes;
  };
  const std::string v1 = sha1_hex("pack v1");
  const std::string v2 = sha1_hex("pack v2");
  const std::string mine = sha1_hex("the player's");
  // Traced for "default, both changed": the disk has the hash of "the player's", the ledger that
  // of "pack v1" and the manifest that of "pack v2". All three differ, so the file goes to ask.
  // With v2 in the ledger the same disk content is Unchanged. The rows in capitals show that
  // hashes are compared without regard to case.
  const Case cases[] = {
      {"managed, in place", kManaged, "pack v2", std::nullopt, "pack v2", false, Goes::Unchanged},
      {"managed, capitals", kManaged, "pack v2", std::nullopt, "pack v2", true, Goes::Unchanged},
      {"managed, changed", kManaged, "broken", v2, "pack v2", false, Goes::Download},
      {"managed, missing", kManaged, std::nullopt, std::nullopt, "pack v2", false, Goes::Download},
      {"default, missing (the player deleted it)", kDefault, std::nullopt, v2, "pack v2", false,
       Goes::Download},
      {"default, identical, no entry", kDefault, "pack v2", std::nullopt, "pack v2", false,
       Goes::Record},
      {"default, identical to capitals", kDefault, "pack v2", v1, "pack v2", true, Goes::Record},
      {"default, first time over a different file", kDefault, "the player's", std::nullopt,
       "pack v2", false, Goes::Ask},
      {"default, player's copy kept against this version", kDefault, "the player's", v2, "pack v2",
       false, Goes::Unchanged},
      {"default, kept against this version, capitals", kDefault, "the player's", upper(v2),
       "pack v2", false, Goes::Unchanged},
      {"default, untouched, the pack has a new version", kDefault, "pack v1", v1, "pack v2", false,
       Goes::Download},
      {"default, untouched, ledger in capitals", kDefault, "pack v1", upper(v1), "pack v2", false,
       Goes::Download},
      {"default, both changed", kDefault, "the player's", v1, "pack v2", false, Goes::Ask},
      {"optional, both changed", kOptional, "the player's", v1, "pack v2", false, Goes::Ask},
      {"optional, kept", kOptional, "the player's", v2, "pack v2", false, Goes::Unchanged},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a folder of its own. The game folder is shared by the loop, and a file left
    // by an earlier case beside a managed file would turn up in plan.remove.
    const std::string path = "case" + std::to_string(n++) + "/file.cfg";
    if (c.local) test::write_file(game / path, *c.local);
    FileEntry f = entry(path, c.pack, c.policy);
    // Only the spelling of the hash changes; the content it stands for is the same, so a managed
    // file in place must not be fetched again.
    if (c.upper_manifest) f.sha1 = upper(f.sha1);
    Manifest m;
    m.files = {f};
    Ledger ledger;
    if (c.ledger) ledger.files[path] = *c.ledger;
    const auto before = snapshot(game);

    SyncPlan plan = planned(game, m, ledger);
    EXPECT_EQ(snapshot(game), before) << c.name << ": a plan changes nothing";
    EXPECT_EQ(plan.download.size(), c.goes == Goes::Download ? 1u : 0u) << c.name;
    EXPECT_EQ(plan.ask.size(), c.goes == Goes::Ask ? 1u : 0u) << c.name;
    // A file that is only recorded counts as unchanged too, because the player's folder is already
    // right. The two counts therefore overlap.
    EXPECT_EQ(plan.unchanged, c.goes == Goes::Unchanged || c.goes == Goes::Record ? 1u : 0u)
        << c.name;
    // This one is an ASSERT because the next check reads record[0].
    ASSERT_EQ(plan.record.size(), c.goes == Goes::Record ? 1u : 0u) << c.name;
    if (c.goes == Goes::Record) {
      // The manifest's spelling is what the ledger takes.
      EXPECT_EQ(plan.record[0], std::make_pair(path, f.sha1)) << c.name;
    }
    EXPECT_TRUE(plan.remove.empty()) << c.name;
  }
}

// A folder at the path of a default file, with nothing in the ledger about it, cannot be hashed.
// The plan must not take that for a missing file and download over it; it counts the path as
// unchanged. For a managed file the same situation is refused, as a later test shows.
TEST(PlanTest, AFileThatCannotBeReadIsLeftAloneWithAWarning) {
  test::TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game / "config" / "folder.cfg");  // a folder where a file should be
  Manifest m;
  m.files = {entry("config/folder.cfg", "pack", kDefault)};
  test::LogCapture logs;
  SyncPlan plan = planned(game, m, Ledger{});
  EXPECT_TRUE(plan.download.empty());
  EXPECT_TRUE(plan.ask.empty());
  EXPECT_EQ(plan.unchanged, 1u);
  EXPECT_EQ(logs.matching("cannot read " + (game / "config" / "folder.cfg").string() +
                          ", leaving it alone: ")
                .size(),
            1u);
}

// Covers the texts and small conversions around a plan, on a plan filled in by hand, without
// touching the disk. With nothing to do the summary is one plain sentence; as soon as there is
// work it lists all four counts.
TEST(PlanTest, SummaryAndReplaceList) {
  SyncPlan plan;
  plan.unchanged = 4;
  EXPECT_EQ(plan_summary(plan), "the modpack is already current, 4 files in place");
  plan.ask = {entry("a.cfg", "x", kDefault), entry("b/c.cfg", "y", kOptional)};
  plan.remove = {"/g/mods/x.jar"};
  EXPECT_EQ(plan_summary(plan), "modpack: to download 0, to remove 1, to ask about 2, unchanged 4");
  EXPECT_EQ(quoted_list(ask_paths(plan)), R"(["a.cfg", "b/c.cfg"])");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(replace_list(plan, DefaultsAnswer::Replace),
            (std::vector<std::string>{"a.cfg", "b/c.cfg"}));
  // Only Replace yields paths. Keep and Ask both give an empty list, so apply_sync is never told
  // to overwrite an edited file unless the player said so.
  EXPECT_TRUE(replace_list(plan, DefaultsAnswer::Keep).empty());
  EXPECT_TRUE(replace_list(plan, DefaultsAnswer::Ask).empty());
  EXPECT_EQ(relative_display("/g/mods/x.jar", "/g"), "mods/x.jar");
  // A path outside the given folder is shown whole instead of as a chain of "..".
  EXPECT_EQ(relative_display("/elsewhere/x.jar", "/g"), "/elsewhere/x.jar");
}

// Two names are one file when their keys are equal, so each row compares keys and never a key's
// text. The Windows rule maps single characters to single characters and does no normalisation,
// which is why "é" and "e" with a combining accent stay two names.
TEST(NameRuleTest, WindowsComparesNamesAsNtfsDoesAndLinuxByteForByte) {
  struct Case {
    std::string a;
    std::string b;
    bool one_file_on_windows;
  };
  const Case cases[] = {
      {"mods/Minimap-2.3.0.jar", "mods/minimap-2.3.0.jar", true},
      {"Config/Настройки.TXT", "config/нАСТРОЙКИ.txt", true},
      {"ёлка/Ёж", "ЁЛКА/ёж", true},
      {"Ωmega", "ωMEGA", true},
      {"ǅ", "ǆ", true},                  // a title-case letter and its small form
      {"ı", "I", true},                  // NTFS upcases the dotless i to I
      {"ß", "SS", false},                // one character never becomes two
      {"é", "e\u0301", false},           // nothing is normalised
      {"a\xff.jar", "A\xff.jar", true},  // bytes that are no UTF-8 stand for themselves
      {"a\xff.jar", "a\xfe.jar", false},
      {"mods/a.jar", "mods/a.jar", true},
      {"mods/a.jar", "mods/b.jar", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::windows_x64().name_key(c.a) == Platform::windows_x64().name_key(c.b),
              c.one_file_on_windows)
        << c.a << " " << c.b;
    // On Linux the expected answer is worked out from the strings themselves, so a row that is
    // true for Windows tests the opposite here unless both spellings are identical.
    EXPECT_EQ(Platform::linux_x64().name_key(c.a) == Platform::linux_x64().name_key(c.b),
              c.a == c.b)
        << c.a << " " << c.b;
  }
  EXPECT_TRUE(Platform::windows_x64().names_ignore_case());
  EXPECT_FALSE(Platform::linux_x64().names_ignore_case());
}

// ---------------------------------------------------------------------------------------------
// Against the demo community: downloads, strays, answers

// What the game folder holds in the end, by the rule of one platform.
struct OnPlatform {
  const char* name;
  Platform platform;
  // The complete content of the game folder, in the form snapshot returns. A file left over fails
  // the comparison just as a missing one does.
  std::map<std::string, std::string> after;
};

// Runs the plan and the apply against files served over the network, with the game folder and the
// ledger side by side in one temporary folder. The sink collects progress reports, platform_ sets
// the rule for names, and next_ keeps served addresses apart.
class SyncTest : public test::NetTest {
 protected:
  // Some tests publish new revisions of the pack "main", and one expects its own first publication
  // to be revision 2. The demo catalogue is therefore published again after every test.
  void TearDown() override {
    community::publish_demo_catalogue(c());
    test::NetTest::TearDown();
  }

  fs::path game() const { return dir_.path() / "game"; }
  // An empty game folder and no ledger, planned and applied by the platform's rule for names.
  void start_afresh(const Platform& platform) {
    // Folder and ledger must go together. With an old ledger left behind, the next case's files
    // would be judged by the hashes of the case before. The platform stays in force for the sync
    // calls that follow.
    fs::remove_all(game());
    fs::remove(ledger_path());
    platform_ = platform;
  }
  fs::path ledger_path() const { return dir_.path() / "sync" / "main.json"; }
  // Reads the file each time, so a check sees what was really saved and not a ledger held in
  // memory.
  Ledger saved_ledger() { return block_on(load_ledger(ledger_path())); }

  // A file of a hand-made manifest, served by the community's file host.
  FileEntry served(const std::string& path, const std::string& bytes, FilePolicy policy) {
    // The counter gives every call its own address, so two versions of one path can be served at
    // once. In the test of an apply cut short, mods/a.jar is under /sync-test/0/ as "a v1" and
    // under /sync-test/2/ as "a v2".
    std::string at = "/sync-test/" + std::to_string(next_++) + "/" + path;
    c().put_file("eu-files", at, bytes);
    return entry(path, bytes, policy, base("eu-files") + at);
  }

  // A hand-made manifest of such files, each served.
  Manifest manifest_of(const PackFiles& files, std::vector<std::string> managed_dirs = {}) {
    // With no managed_dirs given, the only folders kept current are those that directly hold a
    // managed file of the list.
    Manifest m;
    m.managed_dirs = std::move(managed_dirs);
    for (const auto& [path, bytes, policy] : files)
      m.files.push_back(served(path, bytes, policy));
    return m;
  }

  // When asked is set, the run stopped after planning and nothing was applied. When the plan is
  // refused, the status holds the error and the plan stays empty.
  struct Outcome {
    SyncPlan plan;
    bool asked = false;
    Status status;
  };

  // The file half of one preparation: the ledger loaded, the plan made, a stop when the player
  // must be asked, else the plan carried out and the ledger saved.
  Outcome sync(const Manifest& m, DefaultsAnswer answer) {
    Outcome out;
    // The ledger comes from the disk on every call, as it would after a restart. Two calls in a
    // test share nothing but the files, so the second proves what the first left behind.
    Ledger ledger = block_on(load_ledger(ledger_path()));
    auto plan = block_on(plan_sync(game(), m, ledger, platform_));
    if (!plan.ok()) {
      out.status = std::move(plan).error();
      return out;
    }
    out.plan = std::move(plan).value();
    // Only the combination stops the run: there is something to ask about and the answer is still
    // Ask. With no question open, Ask goes on to the apply like the other answers.
    if (!out.plan.ask.empty() && answer == DefaultsAnswer::Ask) {
      out.asked = true;
      return out;
    }
    out.status =
        block_on(apply_sync(game(), out.plan, replace_list(out.plan, answer), ledger, sink_));
    // The ledger is saved only after a complete apply. If it were saved after a failed one, it
    // could claim versions that never reached the disk, and the next plan would take the old files
    // for the player's edits.
    if (out.status.ok()) out.status = block_on(save_ledger(ledger_path(), ledger));
    return out;
  }

  // The token comes from the API host but the session is remembered for the file host's origin,
  // because that is where the manifest and the files are fetched. It has to run before
  // demo_manifest.
  void sign_in() {
    auto account = block_on(auth::authenticate(base("eu-api"), community::kDemoPlayer,
                                               community::kDemoPassword, "client-token"));
    ASSERT_TRUE(account.ok()) << account.error().display();
    remember_session(Session{*url_origin(base("eu-files")), account->access_token});
  }

  // The demo pack "main" as the player with the full part and the default optional mods gets
  // it: the part merged in and the switched-off mods' files dropped.
  Manifest demo_manifest(const std::set<std::string>& off = {"shaders", "shader-presets"}) {
    auto m = block_on(fetch_manifest(base("eu-files") + "/packs/main/manifest.json"));
    EXPECT_TRUE(m.ok()) << m.error().display();
    if (!m.ok()) return {};
    EXPECT_TRUE(apply_part(*m, "full").ok());
    // The filter comes after the part is merged, so that it sees the part's files as well. Files
    // that belong to no optional mod always stay, and an empty set drops nothing.
    std::erase_if(m->files,
                  [&](const FileEntry& f) { return f.optional && off.count(*f.optional) != 0; });
    return std::move(m).value();
  }

  // Publishes a revision through the control endpoint, as a test in any language would.
  nlohmann::json publish(const std::string& pack, const nlohmann::json& change,
                         int expect_status = 200) {
    // Gives back the parsed answer for the caller to check. A missing answer becomes a null value,
    // and a body that is not JSON does not throw, because exceptions are turned off in the parse
    // call.
    httplib::Client control(c().control_base());
    auto res =
        control.Post("/control/packs/" + pack + "/revision", change.dump(), "application/json");
    EXPECT_TRUE(res) << "no answer from the control endpoint";
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expect_status) << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  Platform platform_ = Platform::linux_x64();
  int next_ = 0;
};

// A stray is a plain file lying directly in a folder that is kept current and not listed by the
// pack. The test surrounds four strays with near misses: links, subfolders, an empty folder,
// backups, and folders that hold only default files.
TEST_F(SyncTest, StraysArePlainFilesDirectlyInManagedFoldersAndNothingElse) {
  test::TempDir outside;
  test::write_file(outside / "precious.jar", "the player's other folder");

  Manifest m;
  // "mods" is named here, while "shaderpacks/sub" is kept current only because a managed file lies
  // in it. "config" holds just a default file and is not scanned. Neither is the game folder
  // itself, although root.dat in it is managed.
  m.managed_dirs = {"mods", "resourcepacks"};
  m.files = {
      served("mods/core.jar", "core", kManaged),
      served("mods/core.toml", "core settings", kDefault),
      served("config/client.cfg", "client", kDefault),
      served("root.dat", "in the game folder itself", kManaged),
      served("shaderpacks/sub/one.zip", "one", kManaged),
  };
  // The two ".bak" files differ in one thing: core.toml.bak has the listed mods/core.toml beside
  // its name and is kept, while notes.bak belongs to no listed file and goes.
  const std::map<std::string, std::string> players = {
      {"mods/old.jar", "a mod the pack dropped"},
      {"mods/core.part", "a download cut short by a crash"},
      {"mods/notes.bak", "no listed file is called notes"},
      {"mods/core.toml.bak", "the player's copy of a listed file"},
      {"mods/sub/deeper.jar", "below a managed folder"},
      {"config/extra.cfg", "beside default files only"},
      {"options.txt", "the game folder itself is never scanned"},
      {"screenshot.png", "nor is anything else in it"},
      {"shaderpacks/sub/two.zip", "beside a managed file: a stray"},
      {"shaderpacks/mine.zip", "one level up: left"},
  };
  for (const auto& [path, bytes] : players)
    test::write_file(game() / path, bytes);
  fs::create_directories(game() / "mods" / "empty-folder");
  // A link is not a plain file, so it stays although its name is not listed, and its target
  // outside must survive too.
  fs::create_symlink(outside / "precious.jar", game() / "mods" / "link.jar");
  fs::create_symlink(game(), game() / "resourcepacks");  // the game folder again

  auto first = sync(m, DefaultsAnswer::Ask);
  ASSERT_TRUE(first.status.ok()) << first.status.error().display();
  EXPECT_EQ(relative_set(first.plan.remove, game()),
            (std::set<std::string>{"mods/old.jar", "mods/core.part", "mods/notes.bak",
                                   "shaderpacks/sub/two.zip"}));

  auto after = snapshot(game());
  for (const auto& [path, bytes] : players) {
    bool stray = path == "mods/old.jar" || path == "mods/core.part" || path == "mods/notes.bak" ||
                 path == "shaderpacks/sub/two.zip";
    EXPECT_EQ(after.count(path), stray ? 0u : 1u) << path;
  }
  EXPECT_TRUE(fs::is_directory(game() / "mods" / "empty-folder"));
  EXPECT_TRUE(fs::is_symlink(game() / "mods" / "link.jar"));
  EXPECT_EQ(test::read_file(outside / "precious.jar"), "the player's other folder");
  EXPECT_EQ(after.at("mods/core.jar"), "core");
  EXPECT_EQ(after.at("root.dat"), "in the game folder itself");

  // Once clean, a plan finds nothing to remove, and nothing to fetch: one content report.
  sink_ = std::make_shared<test::RecordingSink>();
  auto second = sync(m, DefaultsAnswer::Ask);
  ASSERT_TRUE(second.status.ok());
  EXPECT_TRUE(second.plan.remove.empty());
  EXPECT_TRUE(second.plan.download.empty());
  // A sync with nothing to do still reports its stage as finished, one item of one, so a progress
  // display does not stay empty. The new sink above keeps the first sync's reports out of this
  // count.
  auto reports = sink_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stage, ProgressStage::Content);
  EXPECT_EQ(reports[0].unit, ProgressUnit::Items);
  EXPECT_EQ(reports[0].done, 1u);
  EXPECT_EQ(reports[0].total, 1u);
  EXPECT_FALSE(reports[0].detail.has_value());
}

// Removing strays through such a link would delete files in a folder that belongs to someone else.
// The whole sync is refused at the plan, before any file is fetched or removed.
TEST_F(SyncTest, AFolderToKeepCurrentThatLeadsOutOfTheGameFolderIsRefusedWithNothingChanged) {
  // As players link a pack's mods to a folder they share: the managed folder itself, a folder
  // above a managed one, the folder of a managed file.
  struct Case {
    const char* link;  // in the game folder, to the folder outside
    // The folder that the message must name. It is the pack's folder and not always the link: in
    // the second case "mods" is the link, but "mods/extra" is what the pack wants kept current.
    const char* named;
    Manifest manifest;
  };
  std::vector<Case> cases = {
      {"mods", "mods", {}},
      {"mods", "mods/extra", {}},
      {"shaderpacks", "shaderpacks", {}},
  };
  cases[0].manifest.managed_dirs = {"mods"};
  cases[0].manifest.files = {served("mods/core.jar", "core", kManaged)};
  cases[1].manifest.managed_dirs = {"mods/extra"};
  cases[2].manifest.files = {served("shaderpacks/one.zip", "one", kManaged)};
  for (const Case& c : cases) {
    test::TempDir outside;
    test::write_file(outside / "other.jar", "another program's");
    // The second case needs this subfolder: fs::canonical, used for the expected text below,
    // throws when the path does not exist.
    test::write_file(outside / "extra" / "other.jar", "another program's");
    fs::create_directories(game());
    fs::create_directory_symlink(outside.path(), game() / c.link);
    const auto inside = snapshot(outside.path());
    auto out = sync(c.manifest, DefaultsAnswer::Ask);
    ASSERT_FALSE(out.status.ok()) << c.named;
    EXPECT_EQ(out.status.error().display(),
              fmt::format("папка «{}» ведёт по символьной ссылке за пределы папки игры, в «{}»: "
                          "лаунчер убирает из неё файлы, которых нет в сборке, и не может делать "
                          "это в чужой папке. Замените ссылку обычной папкой",
                          c.named, path_text(fs::canonical(game() / c.named))));
    // other.jar would be a stray by name in every case, so an unchanged snapshot shows that the
    // refusal came before any removal.
    EXPECT_EQ(snapshot(outside.path()), inside) << c.named;
    // Removes the link and not the folder behind it. The next case needs the name free, since the
    // first two both link "mods".
    fs::remove(game() / c.link);
  }
}

// The check made while planning is not enough, because time passes before the apply. Each removal
// has to look again at where its path leads.
TEST_F(SyncTest, AStrayThatBecameALinkBeforeTheApplyIsLeftAlone) {
  test::TempDir outside;
  test::write_file(outside / "precious.jar", "outside");
  Manifest m;
  m.managed_dirs = {"mods"};
  test::write_file(game() / "mods" / "old.jar", "stray");
  Ledger ledger;
  SyncPlan plan = planned(game(), m, ledger);
  ASSERT_EQ(plan.remove.size(), 1u);

  // Between the plan and the apply the folder is swapped for a link out of the game folder.
  fs::rename(game() / "mods", game() / "mods-moved");
  fs::create_directory_symlink(outside.path(), game() / "mods");
  // The plan still holds the path mods/old.jar in the game folder, and through the new link that
  // path now leads to this file. The apply must skip it and still succeed.
  test::write_file(outside / "old.jar", "outside too");
  ASSERT_TRUE(block_on(apply_sync(game(), plan, {}, ledger, sink_)).ok());
  EXPECT_EQ(test::read_file(outside / "old.jar"), "outside too");
  EXPECT_EQ(test::read_file(outside / "precious.jar"), "outside");
}

// Follows one settings file through four states: installed, edited while the pack stands still,
// kept against a new revision, and replaced at the next one. Each sync relies on the ledger the
// previous one saved, so the order of the steps matters.
TEST_F(SyncTest, AnEditedDefaultFileInTheDemoPackIsAskedAboutKeptAndReplaced) {
  sign_in();
  const std::string config = "config/pellomire-core.json";

  // First Play over an empty folder: everything comes, the ledger holds exactly the default
  // and optional files.
  Manifest v1 = demo_manifest();
  auto first = sync(v1, DefaultsAnswer::Ask);
  ASSERT_TRUE(first.status.ok()) << first.status.error().display();
  std::set<std::string> expected_files;
  std::map<std::string, std::string> expected_ledger;
  for (const FileEntry& f : v1.files) {
    expected_files.insert(f.path);
    // Managed files are left out of the ledger. Their content is compared with the pack directly,
    // so there is no edit to remember.
    if (f.policy != kManaged) expected_ledger[f.path] = f.sha1;
    EXPECT_TRUE(block_on(file_has_sha1(game() / f.path, f.sha1))) << f.path;
  }
  EXPECT_EQ(saved_ledger().files, expected_ledger);
  EXPECT_TRUE(expected_ledger.count(config) == 1 && expected_ledger.count("options.txt") == 1);
  EXPECT_EQ(expected_ledger.count("mods/pellomire-core-1.0.0.jar"), 0u);

  // The player edits the pack's default file: while the pack keeps its version, nothing is
  // asked and the edit stays. A managed mod the player damaged is put right.
  const std::string edited = "{\"hud\": {\"showCoordinates\": false}}\n";
  test::write_file(game() / config, edited);
  test::write_file(game() / "mods" / "pellomire-core-1.0.0.jar", "damaged");
  // The settings file now differs from the pack, but the ledger still has the pack's hash, which
  // means the player's version wins. The damaged jar has no such protection and is the only
  // download.
  auto unchanged = sync(demo_manifest(), DefaultsAnswer::Ask);
  ASSERT_FALSE(unchanged.asked);
  ASSERT_TRUE(unchanged.status.ok());
  EXPECT_EQ(paths_of(unchanged.plan.download),
            std::vector<std::string>{"mods/pellomire-core-1.0.0.jar"});
  EXPECT_EQ(test::read_file(game() / config), edited);
  EXPECT_EQ(
      test::read_file(game() / "mods" / "pellomire-core-1.0.0.jar"),
      test::read_file(fs::path(PELLOMIRE_DEMO_DIR) / "main/files/mods/pellomire-core-1.0.0.jar"));

  // The community publishes a new revision of that file: the next Play asks about it and, while
  // the answer is ask, changes nothing at all.
  const std::string v2_text = "{\"hud\": {\"showCoordinates\": true, \"showTps\": true}}\n";
  // The inner list becomes a JSON object because each of its elements is a pair that begins with a
  // string. The same form is used for the third revision.
  nlohmann::json published = publish("main", {{"files", {{config, v2_text}}}});
  EXPECT_EQ(published["revision"], 2);
  EXPECT_EQ(published["files"][config], sha1_hex(v2_text));
  const auto before_ask = snapshot(game());
  // Taken together with the folder's snapshot: a question left open must change neither the files
  // nor the ledger, or the next Play would no longer know that it has to ask.
  const auto ledger_before_ask = test::read_file(ledger_path());
  auto asked = sync(demo_manifest(), DefaultsAnswer::Ask);
  ASSERT_TRUE(asked.asked);
  EXPECT_EQ(ask_paths(asked.plan), std::vector<std::string>{config});
  EXPECT_EQ(snapshot(game()), before_ask);
  EXPECT_EQ(test::read_file(ledger_path()), ledger_before_ask);

  // "keep": the player's copy stays, the ledger takes the pack's new hash, and the next Play
  // asks nothing.
  auto kept = sync(demo_manifest(), DefaultsAnswer::Keep);
  ASSERT_TRUE(kept.status.ok()) << kept.status.error().display();
  EXPECT_EQ(test::read_file(game() / config), edited);
  EXPECT_FALSE(fs::exists(game() / (config + ".bak")));
  // The ledger now says v2 while the disk has the player's text. This difference is how "kept
  // against this version" is stored: until the pack changes again, ledger and pack agree and no
  // question comes up.
  EXPECT_EQ(saved_ledger().files.at(config), sha1_hex(v2_text));
  auto after_keep = sync(demo_manifest(), DefaultsAnswer::Ask);
  EXPECT_FALSE(after_keep.asked);
  ASSERT_TRUE(after_keep.status.ok());
  EXPECT_EQ(test::read_file(game() / config), edited);

  // A third revision: asked again; "replace" puts the player's copy beside it as ".bak" (an
  // older backup is overwritten) and installs the pack's.
  test::write_file(game() / (config + ".bak"), "an older backup");
  const std::string v3_text = "{\"hud\": {\"showCoordinates\": true}, \"renderDistanceHint\": 8}\n";
  EXPECT_EQ(publish("main", {{"files", {{config, v3_text}}}})["revision"], 3);
  // After the keep the ledger has the hash of v2_text, the pack that of v3_text and the disk the
  // player's edit. No two agree, so the question returns.
  ASSERT_TRUE(sync(demo_manifest(), DefaultsAnswer::Ask).asked);
  // Started after the sync that only asked, so the message counted below comes from the
  // replacement alone.
  test::LogCapture logs;
  auto replaced = sync(demo_manifest(), DefaultsAnswer::Replace);
  ASSERT_TRUE(replaced.status.ok()) << replaced.status.error().display();
  EXPECT_EQ(test::read_file(game() / config), v3_text);
  EXPECT_EQ(test::read_file(game() / (config + ".bak")), edited);
  EXPECT_EQ(saved_ledger().files.at(config), sha1_hex(v3_text));
  EXPECT_EQ(logs.matching("replacing config/pellomire-core.json at the player's request, their "
                          "copy is at config/pellomire-core.json.bak")
                .size(),
            1u);

  // The next Play asks nothing and the backup is still there.
  auto next = sync(demo_manifest(), DefaultsAnswer::Ask);
  EXPECT_FALSE(next.asked);
  ASSERT_TRUE(next.status.ok());
  EXPECT_EQ(test::read_file(game() / (config + ".bak")), edited);
}

// The counterpart of the edited file: the player changed nothing, so a new revision is installed
// without a question. One publication replaces a file, drops one and adds one.
TEST_F(SyncTest, AnUntouchedDefaultFileFollowsTheNewRevisionAndADroppedModGoes) {
  sign_in();
  ASSERT_TRUE(sync(demo_manifest(), DefaultsAnswer::Ask).status.ok());
  const std::string new_options = "lang:ru_ru\nrenderDistance:8\n";
  publish("main",
          {{"files", {{"options.txt", new_options}}},
           {"remove", {"mods/detail-textures-1.1.0.jar"}},
           {"add",
            {{{"path", "mods/extra-1.0.jar"}, {"content", "PK extra"}, {"policy", "managed"}}}}});
  auto next = sync(demo_manifest(), DefaultsAnswer::Ask);
  // options.txt on disk still has the hash in the ledger, and that alone shows it to be the pack's
  // old copy and not an edit.
  ASSERT_FALSE(next.asked);
  ASSERT_TRUE(next.status.ok()) << next.status.error().display();
  EXPECT_EQ(test::read_file(game() / "options.txt"), new_options);
  EXPECT_EQ(saved_ledger().files.at("options.txt"), sha1_hex(new_options));
  // Nothing names the dropped mod for deletion. It goes because it lies in "mods" and the new
  // manifest no longer lists it, which makes it a stray.
  EXPECT_FALSE(fs::exists(game() / "mods" / "detail-textures-1.1.0.jar"));
  EXPECT_EQ(test::read_file(game() / "mods" / "extra-1.0.jar"), "PK extra");
}

// A mod that is switched off simply has its files missing from the manifest. What happens to them
// on disk then depends on the folder: in "mods" they are strays, elsewhere they are left.
TEST_F(SyncTest, SwitchingAnOptionalModOffRemovesItsFilesFromManagedFolders) {
  sign_in();
  auto on = sync(demo_manifest({}), DefaultsAnswer::Ask);  // every optional mod on
  ASSERT_TRUE(on.status.ok()) << on.status.error().display();
  for (const char* path :
       {"mods/minimap-2.3.0.jar", "mods/shader-loader-1.0.0.jar", "config/minimap.toml",
        "shaderpacks/soft-shadows-1.0.zip", "shaderpacks/soft-shadows-1.0.zip.txt"})
    EXPECT_TRUE(fs::exists(game() / path)) << path;

  // The set replaces the default argument and does not add to it, so the two shader entries have
  // to be repeated beside "minimap".
  auto off = sync(demo_manifest({"minimap", "shaders", "shader-presets"}), DefaultsAnswer::Ask);
  ASSERT_TRUE(off.status.ok()) << off.status.error().display();
  EXPECT_EQ(relative_set(off.plan.remove, game()),
            (std::set<std::string>{"mods/minimap-2.3.0.jar", "mods/shader-loader-1.0.0.jar"}));
  EXPECT_FALSE(fs::exists(game() / "mods" / "minimap-2.3.0.jar"));
  EXPECT_FALSE(fs::exists(game() / "mods" / "shader-loader-1.0.0.jar"));
  // Outside the managed folders the player's copies stay: the pack manages no such folder.
  EXPECT_TRUE(fs::exists(game() / "config" / "minimap.toml"));
  EXPECT_TRUE(fs::exists(game() / "shaderpacks" / "soft-shadows-1.0.zip"));
}

// The folder is scanned for strays on every Play, and the backup is a file the pack never lists.
// It must be recognised as the player's even after the file it was made from has left the pack.
TEST_F(SyncTest, ABackupInAManagedFolderSurvivesEveryLaterPlay) {
  Manifest m;
  m.managed_dirs = {"shaderpacks"};
  m.files = {served("shaderpacks/preset.txt", "preset v1", kOptional)};
  ASSERT_TRUE(sync(m, DefaultsAnswer::Ask).status.ok());
  test::write_file(game() / "shaderpacks" / "preset.txt", "my preset");

  m.files = {served("shaderpacks/preset.txt", "preset v2", kOptional)};
  // The disk has "my preset", the ledger the hash of "preset v1" and the pack "preset v2", so the
  // plan has a question and Replace answers it. This is what creates the backup.
  auto replaced = sync(m, DefaultsAnswer::Replace);
  ASSERT_TRUE(replaced.status.ok()) << replaced.status.error().display();
  EXPECT_EQ(test::read_file(game() / "shaderpacks" / "preset.txt.bak"), "my preset");
  // Two rounds, because the second plans from the ledger that the first one saved. A backup
  // protected only straight after it was made would disappear here.
  for (int play = 0; play < 2; ++play) {
    auto next = sync(m, DefaultsAnswer::Ask);
    ASSERT_TRUE(next.status.ok());
    EXPECT_TRUE(next.plan.remove.empty());
  }
  EXPECT_EQ(test::read_file(game() / "shaderpacks" / "preset.txt.bak"), "my preset");
  EXPECT_EQ(test::read_file(game() / "shaderpacks" / "preset.txt"), "preset v2");

  // The pack drops the file: the pack's copy goes, the player's stays theirs.
  m.files = {served("shaderpacks/other.txt", "other", kManaged)};
  test::LogCapture logs;
  auto dropped = sync(m, DefaultsAnswer::Ask);
  ASSERT_TRUE(dropped.status.ok()) << dropped.status.error().display();
  // preset.txt still has the content the launcher installed, so it is removed without a new
  // backup. A second backup would overwrite "my preset".
  EXPECT_EQ(relative_set(dropped.plan.remove, game()),
            std::set<std::string>{"shaderpacks/preset.txt"});
  EXPECT_TRUE(logs.matching("preset.txt.bak").empty());
  EXPECT_EQ(test::read_file(game() / "shaderpacks" / "preset.txt.bak"), "my preset");
  // By now preset.txt is in neither the manifest nor the folder, and its backup must still not
  // count as a stray.
  EXPECT_TRUE(sync(m, DefaultsAnswer::Ask).plan.remove.empty());
  EXPECT_EQ(test::read_file(game() / "shaderpacks" / "preset.txt.bak"), "my preset");
}

// Breaks one download in the middle of an apply and then repeats the sync. The second run has only
// the disk and the old ledger to go by, so every state the first may leave has to be one that a
// fresh plan can read.
TEST_F(SyncTest, AnApplyCutShortLeavesAStateTheNextOneCompletes) {
  Manifest m;
  m.managed_dirs = {"mods"};
  m.files = {served("mods/a.jar", "a v1", kManaged), served("config/a.cfg", "cfg v1", kDefault)};
  ASSERT_TRUE(sync(m, DefaultsAnswer::Ask).status.ok());
  const std::string ledger_v1 = test::read_file(ledger_path());
  test::write_file(game() / "config" / "a.cfg", "mine");
  test::write_file(game() / "mods" / "stray.jar", "stray");

  // A new revision; one of its files cannot be fetched this time.
  m.files = {served("mods/a.jar", "a v2", kManaged),
             served("mods/b.jar", std::string(70000, 'b'), kManaged),
             served("config/a.cfg", "cfg v2", kDefault)};
  FaultRule cut;
  cut.host = "eu-files";
  // Takes the origin off the URL of mods/b.jar to get the path the rule is for. That file has
  // 70000 bytes, well over the 1000 given in cut_after, so it cannot arrive whole.
  cut.path = m.files[1].url.substr(base("eu-files").size());
  cut.times = -1;
  cut.cut_after = 1000;
  c().faults().add(cut);
  // Replace is given so that the backup of config/a.cfg is part of the interrupted work, along
  // with the stray's removal.
  auto failed = sync(m, DefaultsAnswer::Replace);
  ASSERT_FALSE(failed.status.ok());
  // The fault has to be lifted before the second sync, which fetches the same file from the same
  // address.
  c().faults().clear();

  // What was done stays done, nothing is half written, and the ledger is as it was.
  EXPECT_FALSE(fs::exists(game() / "mods" / "stray.jar"));
  EXPECT_EQ(test::read_file(game() / "config" / "a.cfg.bak"), "mine");
  EXPECT_FALSE(fs::exists(game() / "mods" / "b.jar"));
  // ".part" is the ending of an unfinished download. The whole folder is searched, so one left
  // beside any of the files would be found.
  for (const auto& [path, bytes] : snapshot(game()))
    EXPECT_FALSE(path.ends_with(".part")) << path;
  EXPECT_EQ(test::read_file(ledger_path()), ledger_v1);

  // The next Play plans from the disk and the old ledger, and completes.
  auto next = sync(m, DefaultsAnswer::Replace);
  ASSERT_TRUE(next.status.ok()) << next.status.error().display();
  EXPECT_EQ(test::read_file(game() / "mods" / "a.jar"), "a v2");
  EXPECT_EQ(test::read_file(game() / "mods" / "b.jar"), std::string(70000, 'b'));
  EXPECT_EQ(test::read_file(game() / "config" / "a.cfg"), "cfg v2");
  // The second run also answers Replace, yet must not put anything else over the backup: the
  // player's text exists only there once the pack's version is installed.
  EXPECT_EQ(test::read_file(game() / "config" / "a.cfg.bak"), "mine");
  EXPECT_EQ(saved_ledger().files.at("config/a.cfg"), m.files[2].sha1);
  auto settled = sync(m, DefaultsAnswer::Ask);
  EXPECT_FALSE(settled.asked);
  EXPECT_TRUE(settled.plan.download.empty());
}

// The rule comes from platform_ and not from the file system the test runs on. On Windows a match
// keeps the spelling found on disk; on Linux each other spelling is a separate file, to be fetched
// or treated as a stray.
TEST_F(SyncTest, NamesInTheGameFolderAreComparedByThePlatformsRule) {
  // Files on disk spelled otherwise than the pack spells them: on Windows they are the pack's
  // files (current, replaced in place, the folder kept current), on Linux other files.
  const OnPlatform cases[] = {
      {"windows",
       Platform::windows_x64(),
       {{"mods/Minimap-2.3.0.jar", "minimap"},
        {"mods/core.jar", "core v2"},
        {"config/client.cfg", "the player's"},
        {"ResourcePacks/Pack.zip", "pack"}}},
      {"linux",
       Platform::linux_x64(),
       {{"mods/minimap-2.3.0.jar", "minimap"},
        {"mods/Core.jar", "core v2"},
        {"config/client.cfg", "the player's"},
        {"config/Client.cfg", "client"},
        {"ResourcePacks/Pack.zip", "pack"},
        {"ResourcePacks/old.zip", "old"},
        {"resourcepacks/pack.zip", "pack"}}},
  };
  // Example with core.jar: under the Windows rule it is the pack's mods/Core.jar, so "core v2" is
  // written under the old name. Under the Linux rule mods/Core.jar is missing and gets downloaded,
  // and mods/core.jar is a stray.
  for (const OnPlatform& c : cases) {
    start_afresh(c.platform);
    test::write_file(game() / "mods" / "Minimap-2.3.0.jar", "minimap");
    test::write_file(game() / "mods" / "core.jar", "core v1");
    test::write_file(game() / "config" / "client.cfg", "the player's");
    test::write_file(game() / "ResourcePacks" / "Pack.zip", "pack");
    test::write_file(game() / "ResourcePacks" / "old.zip", "old");
    // The launcher installed the settings file under the old spelling; the pack renamed it.
    Ledger ledger;
    // The entry has the same hash as the pack's config/Client.cfg. Windows must find it under the
    // other spelling, otherwise the edited file would look unknown and a question would follow.
    ledger.files["config/client.cfg"] = sha1_hex("client");
    ASSERT_TRUE(block_on(save_ledger(ledger_path(), ledger)).ok());
    Manifest m;
    m.managed_dirs = {"mods", "resourcepacks"};
    m.files = {served("mods/minimap-2.3.0.jar", "minimap", kManaged),
               served("mods/Core.jar", "core v2", kManaged),
               served("config/Client.cfg", "client", kDefault),
               served("resourcepacks/pack.zip", "pack", kManaged)};
    auto out = sync(m, DefaultsAnswer::Ask);
    ASSERT_FALSE(out.asked) << c.name;
    ASSERT_TRUE(out.status.ok()) << c.name << ": " << out.status.error().display();
    EXPECT_EQ(snapshot(game()), c.after) << c.name;

    // A spelling matched in one place but not in another would make the launcher fetch or remove
    // the same file on every Play. The second sync must therefore find nothing to do.
    auto again = sync(m, DefaultsAnswer::Ask);
    ASSERT_TRUE(again.status.ok()) << c.name;
    EXPECT_TRUE(again.plan.download.empty() && again.plan.remove.empty() && again.plan.ask.empty())
        << c.name;
    EXPECT_EQ(snapshot(game()), c.after) << c.name;
  }
}

// A stray that the ledger knows and whose content has changed is the player's work: it is renamed
// with ".bak" instead of being deleted. An unchanged one, here plain.toml, is removed outright.
TEST_F(SyncTest, AFileThePlayerEditedIsKeptAsABackupWhenThePackDropsOrRenamesIt) {
  const OnPlatform cases[] = {
      // A rename by letter case only is no rename here: the player's copy stays in place.
      {"windows",
       Platform::windows_x64(),
       {{"mods/core.jar", "core"},
        {"mods/minimap.toml.bak", "my minimap"},
        {"mods/tweaks.toml", "my tweaks"},
        {"mods/Names.toml", "my names"}}},
      {"linux",
       Platform::linux_x64(),
       {{"mods/core.jar", "core"},
        {"mods/minimap.toml.bak", "my minimap"},
        {"mods/tweaks.toml.bak", "my tweaks"},
        {"mods/Tweaks.toml", "tweaks"},
        {"mods/names.toml", "my names"}}},
  };
  for (const OnPlatform& c : cases) {
    start_afresh(c.platform);
    Manifest m;
    m.managed_dirs = {"mods"};
    m.files = {served("mods/core.jar", "core", kManaged),
               served("mods/minimap.toml", "minimap", kOptional),
               served("mods/tweaks.toml", "tweaks", kDefault),
               served("mods/plain.toml", "plain", kDefault),
               served("mods/names.toml", "names", kDefault)};
    ASSERT_TRUE(sync(m, DefaultsAnswer::Ask).status.ok()) << c.name;
    test::write_file(game() / "mods" / "minimap.toml", "my minimap");
    test::write_file(game() / "mods" / "tweaks.toml", "my tweaks");
    test::write_file(game() / "mods" / "names.toml", "my names");
    // Only under the Windows rule is the spelling on disk changed as well. On Linux, Names.toml
    // would be another file and no longer the listed one.
    if (c.platform.names_ignore_case())
      fs::rename(game() / "mods" / "names.toml", game() / "mods" / "Names.toml");

    // The pack drops two files and renames one by letter case.
    m.files = {served("mods/core.jar", "core", kManaged),
               served("mods/Tweaks.toml", "tweaks", kDefault),
               served("mods/names.toml", "names", kDefault)};
    test::LogCapture logs;
    auto out = sync(m, DefaultsAnswer::Ask);
    ASSERT_FALSE(out.asked) << c.name;
    ASSERT_TRUE(out.status.ok()) << c.name << ": " << out.status.error().display();
    EXPECT_EQ(snapshot(game()), c.after) << c.name;
    EXPECT_EQ(logs.matching("the player changed mods/minimap.toml, which the modpack no longer "
                            "has: keeping it as mods/minimap.toml.bak")
                  .size(),
              1u)
        << c.name;
    // The hash of plain.toml still matches its ledger entry, so there is nothing of the player's
    // to keep and no backup appears in the expected content.
    EXPECT_EQ(logs.matching("removing a stray file: mods/plain.toml").size(), 1u) << c.name;

    // The backups are the player's from now on: no later Play removes them.
    auto again = sync(m, DefaultsAnswer::Ask);
    ASSERT_TRUE(again.status.ok()) << c.name;
    EXPECT_TRUE(again.plan.remove.empty()) << c.name;
    EXPECT_EQ(snapshot(game()), c.after) << c.name;
  }
}

TEST_F(SyncTest, APackThatTurnsAFileIntoAFolderOrTheReverseKeepsWhatThePlayerChanged) {
  using Files = PackFiles;
  // One path, config/turn, is a file in one revision and a folder in the other. Since both cannot
  // exist at once, the old one has to leave before the new one can be written.
  const Files file_v1 = {{"config/turn", "turn", kDefault}};
  const Files folder_v1 = {{"config/turn/inner.cfg", "inner", kDefault},
                           {"config/turn/sub/deep.cfg", "deep", kOptional}};
  const Files file_v2 = {{"config/turn", "turn v2", kDefault}};
  const Files folder_v2 = {{"config/turn/inner.cfg", "inner v2", kDefault}};
  struct Case {
    const char* name;
    Files v1;
    // Runs after the first revision is installed. It plays the player's edits in some cases and a
    // killed launcher in others, by leaving the disk half way through the change.
    std::function<void(const fs::path&)> player;  // between the two revisions
    Files v2;
    std::map<std::string, std::string> after;
    Platform platform = Platform::linux_x64();
  };
  // What the ledger proves to be the launcher's own is removed; anything else moves to ".bak". A
  // folder moves as a whole if one file in it is changed or unknown, which is why the untouched
  // inner.cfg turns up under turn.bak. The managed file is kept because managed files have no
  // ledger entry to prove where they came from.
  const std::vector<Case> cases = {
      {"a file the launcher installed becomes a folder",
       file_v1,
       [](const fs::path&) {},
       folder_v2,
       {{"config/turn/inner.cfg", "inner v2"}}},
      {"a file the player changed becomes a folder",
       file_v1,
       [](const fs::path& g) { test::write_file(g / "config/turn", "my turn"); },
       folder_v2,
       {{"config/turn.bak", "my turn"}, {"config/turn/inner.cfg", "inner v2"}}},
      {"the same, after a kill that left the backup made and the folder not",
       file_v1,
       [](const fs::path& g) {
         // The edit is written and then renamed, as an interrupted run would have left it. Nothing
         // stands at config/turn any more, and the next run must not touch the backup while it
         // makes the folder.
         test::write_file(g / "config/turn", "my turn");
         fs::rename(g / "config/turn", g / "config/turn.bak");
       },
       folder_v2,
       {{"config/turn.bak", "my turn"}, {"config/turn/inner.cfg", "inner v2"}}},
      {"a file the ledger does not know is kept too",
       {{"config/turn", "turn", kManaged}},
       [](const fs::path&) {},
       folder_v2,
       {{"config/turn.bak", "turn"}, {"config/turn/inner.cfg", "inner v2"}}},
      {"a folder the launcher installed becomes a file",
       folder_v1,
       [](const fs::path&) {},
       file_v2,
       {{"config/turn", "turn v2"}}},
      {"a folder with a file the player changed becomes a file, over an older backup",
       folder_v1,
       [](const fs::path& g) {
         test::write_file(g / "config/turn/sub/deep.cfg", "my deep");
         // Here the older backup is a plain file and gives way to the new one, which is a folder
         // of the same name. An older backup that is a folder is treated differently, as the next
         // test shows.
         test::write_file(g / "config/turn.bak", "an older backup");
       },
       file_v2,
       {{"config/turn", "turn v2"},
        {"config/turn.bak/inner.cfg", "inner"},
        {"config/turn.bak/sub/deep.cfg", "my deep"}}},
      {"a folder with the player's own file in it",
       folder_v1,
       [](const fs::path& g) { test::write_file(g / "config/turn/mine.txt", "mine"); },
       file_v2,
       {{"config/turn", "turn v2"},
        {"config/turn.bak/inner.cfg", "inner"},
        {"config/turn.bak/sub/deep.cfg", "deep"},
        {"config/turn.bak/mine.txt", "mine"}}},
      {"the launcher's folder, half removed by a kill",
       folder_v1,
       [](const fs::path& g) {
         fs::remove(g / "config/turn/inner.cfg");
         // The files are gone but the folder and its empty "sub" remain. Empty folders hold
         // nothing of the player's, so they are cleared away without a backup.
         fs::remove(g / "config/turn/sub/deep.cfg");
       },
       file_v2,
       {{"config/turn", "turn v2"}}},
      {"at the top of the game folder",
       {{"turn", "turn", kDefault}},
       [](const fs::path&) {},
       {{"turn/inner.cfg", "inner", kDefault}},
       {{"turn/inner.cfg", "inner"}}},
      {"a folder spelled otherwise, where case is ignored",
       {{"Config/Turn/inner.cfg", "inner", kDefault}},
       [](const fs::path&) {},
       {{"config/turn", "turn v2", kManaged}},
       {{"Config/Turn", "turn v2"}},
       Platform::windows_x64()},
  };
  for (const Case& c : cases) {
    start_afresh(c.platform);
    auto manifest = [&](const Files& files) { return manifest_of(files); };
    ASSERT_TRUE(sync(manifest(c.v1), DefaultsAnswer::Ask).status.ok()) << c.name;
    c.player(game());
    const Manifest v2 = manifest(c.v2);
    auto out = sync(v2, DefaultsAnswer::Ask);
    ASSERT_FALSE(out.asked) << c.name;
    ASSERT_TRUE(out.status.ok()) << c.name << ": " << out.status.error().display();
    EXPECT_EQ(snapshot(game()), c.after) << c.name;

    // Settled: the next Play has nothing to do and keeps the backup.
    auto again = sync(v2, DefaultsAnswer::Ask);
    ASSERT_TRUE(again.status.ok()) << c.name << ": " << again.status.error().display();
    // The backup must neither start a second exchange of file and folder nor cause another
    // download.
    EXPECT_TRUE(again.plan.download.empty() && again.plan.reshape.empty()) << c.name;
    EXPECT_EQ(snapshot(game()), c.after) << c.name;
  }
}

TEST_F(SyncTest, AnOlderBackupThatIsAFolderIsNeverRemovedToMakeRoom) {
  // The backup's name is taken by a folder, which may hold the player's files: neither it nor the
  // player's changed copy is lost, and the text says what to move.
  struct Case {
    const char* name;
    std::string changed;  // the player's copy that must leave its place
    PackFiles v1, v2;
  };
  // In the first case the second revision is empty, so the edited x.toml becomes a stray in "mods"
  // and needs a backup. In the second the edited file blocks a folder the pack wants. Both need a
  // name that is taken.
  const Case cases[] = {
      {"a stray", "mods/x.toml", {{"mods/x.toml", "x", kDefault}}, {}},
      {"a file in the way of a folder",
       "config/turn",
       {{"config/turn", "turn", kDefault}},
       {{"config/turn/inner.cfg", "inner", kDefault}}},
  };
  for (const Case& c : cases) {
    start_afresh(Platform::linux_x64());
    auto manifest = [&](const PackFiles& files) { return manifest_of(files, {"mods"}); };
    ASSERT_TRUE(sync(manifest(c.v1), DefaultsAnswer::Ask).status.ok()) << c.name;
    test::write_file(game() / c.changed, "mine");
    // Writing a file below the backup's name turns that name into a folder with something in it.
    test::write_file(game() / (c.changed + ".bak") / "old.txt", "older");
    const auto before = snapshot(game());
    auto out = sync(manifest(c.v2), DefaultsAnswer::Ask);
    ASSERT_FALSE(out.status.ok()) << c.name;
    EXPECT_EQ(out.status.error().display(),
              fmt::format("лаунчер сохраняет «{}» под именем «{}», но папка с таким именем уже "
                          "есть. Перенесите или удалите эту папку и нажмите «Играть» снова",
                          path_text(game() / c.changed), path_text(game() / (c.changed + ".bak"))))
        << c.name;
    // The whole folder is compared, so the refusal has to come before any other step of the sync
    // changes a file.
    EXPECT_EQ(snapshot(game()), before) << c.name;
  }
}

// Three ways lead to a backup: a stray, a file in the way of a folder, and a replacement the
// player asked for. In each of them the name is checked against the manifest first, by the
// platform's rule, so "X.toml.BAK" blocks "x.toml.bak" on Windows.
TEST_F(SyncTest, ABackupNameThePackUsesForAFileOfItsOwnNeverTakesThePlayersCopy) {
  // The pack renames a file to what would be its backup's name, or lists that name beside it:
  // the player's copy put there would be the pack's file, and gone at the next download.
  using Files = PackFiles;
  struct Case {
    const char* name;
    std::string changed;  // the player's copy that would be backed up
    Files v1, v2;
    DefaultsAnswer answer = DefaultsAnswer::Ask;
    Platform platform = Platform::linux_x64();
  };
  const Case cases[] = {
      {"a stray",
       "mods/x.toml",
       {{"mods/x.toml", "x", kDefault}},
       {{"mods/x.toml.bak", "the pack's", kManaged}}},
      {"a stray, the name spelled otherwise where case is ignored",
       "mods/x.toml",
       {{"mods/x.toml", "x", kDefault}},
       {{"mods/X.toml.BAK", "the pack's", kManaged}},
       DefaultsAnswer::Ask,
       Platform::windows_x64()},
      {"a file in the way of a folder",
       "config/turn",
       {{"config/turn", "turn", kDefault}},
       {{"config/turn/inner.cfg", "inner", kDefault}, {"config/turn.bak", "the pack's", kDefault}}},
      {"a file replaced at the player's request",
       "config/a.cfg",
       {{"config/a.cfg", "a", kDefault}},
       {{"config/a.cfg", "a v2", kDefault}, {"config/a.cfg.bak", "the pack's", kManaged}},
       DefaultsAnswer::Replace},
  };
  for (const Case& c : cases) {
    start_afresh(c.platform);
    auto manifest = [&](const Files& files) { return manifest_of(files, {"mods"}); };
    ASSERT_TRUE(sync(manifest(c.v1), DefaultsAnswer::Ask).status.ok()) << c.name;
    test::write_file(game() / c.changed, "mine");
    // Only the last case passes Replace. Its file is edited and the pack has "a v2", so with Ask
    // the sync would stop at the question and never come to the backup's name.
    auto out = sync(manifest(c.v2), c.answer);
    ASSERT_FALSE(out.status.ok()) << c.name;
    EXPECT_EQ(out.status.error().display(),
              fmt::format("лаунчер сохраняет «{}» под именем «{}», но так называется файл сборки. "
                          "Перенесите «{}» в другое место и нажмите «Играть» снова",
                          path_text(game() / c.changed), path_text(game() / (c.changed + ".bak")),
                          path_text(game() / c.changed)))
        << c.name;
    EXPECT_EQ(test::read_file(game() / c.changed), "mine") << c.name;
  }
}

// Unlike a folder that the launcher installed, this one is not known to the ledger, not even when
// it is empty. It is neither removed nor moved aside, and the player is told which folder is in
// the way.
TEST_F(SyncTest, APlayersFolderWhereAManagedFileBelongsIsNamedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string folder;  // on disk
    std::map<std::string, std::string> inside;
    Platform platform = Platform::linux_x64();
  };
  const Case cases[] = {
      {"a folder with files", "mods/x.jar", {{"mods/x.jar/notes.txt", "mine"}}},
      {"an empty folder", "mods/x.jar", {}},
      {"spelled otherwise, where case is ignored",
       "mods/X.jar",
       {{"mods/X.jar/a/b.txt", "mine"}},
       Platform::windows_x64()},
  };
  for (const Case& c : cases) {
    start_afresh(c.platform);
    Manifest m;
    m.managed_dirs = {"mods"};
    // mods/y.jar and options.txt are missing and old.jar is a stray, so there is other work that
    // could be done. None of it may be, because the refusal covers the whole sync.
    m.files = {served("mods/x.jar", "x", kManaged), served("mods/y.jar", "y", kManaged),
               served("options.txt", "lang:ru_ru", kDefault)};
    test::write_file(game() / "mods" / "old.jar", "a stray");
    fs::create_directories(game() / c.folder);
    for (const auto& [path, bytes] : c.inside)
      test::write_file(game() / path, bytes);
    const auto before = snapshot(game());

    // Replace is an answer about edited settings files. It does not give leave to remove a folder.
    auto out = sync(m, DefaultsAnswer::Replace);
    ASSERT_FALSE(out.status.ok()) << c.name;
    // The text uses two spellings: the file as the pack writes it, mods/x.jar, and the folder as
    // it is on disk, which is mods/X.jar in the last case.
    EXPECT_EQ(out.status.error().display(),
              fmt::format("на месте файла сборки «mods/x.jar» стоит папка «{}»: лаунчер её не "
                          "удаляет, в ней могут быть ваши файлы. Перенесите или удалите эту папку "
                          "и нажмите «Играть» снова",
                          path_text(game() / c.folder)))
        << c.name;
    EXPECT_EQ(snapshot(game()), before) << c.name << ": nothing is changed";
    // The snapshot leaves out empty folders, so the second case depends on this check.
    EXPECT_TRUE(fs::is_directory(game() / c.folder)) << c.name;
    // No ledger existed before, and one is saved only after a successful apply, so the file must
    // still be missing.
    EXPECT_FALSE(fs::exists(ledger_path())) << c.name;
  }
}

TEST_F(SyncTest, TheRevisionCallRefusesWhatItCannotPublish) {
  struct Case {
    const char* name;
    std::string pack;
    nlohmann::json change;
    int status;
  };
  // An unknown pack is 404 and every fault in the change itself is 400. Nothing is skipped or
  // corrected: an unknown member is an error, "Managed" does not pass for "managed", and
  // "../x.jar" is refused because it leads out of the pack.
  const Case cases[] = {
      {"no such pack", "nope", nlohmann::json::object(), 404},
      {"not an object", "main", nlohmann::json::array(), 400},
      {"an unknown member", "main", {{"replace", nlohmann::json::object()}}, 400},
      {"a path the pack does not list", "main", {{"files", {{"config/none.json", "x"}}}}, 400},
      {"content that is no text", "main", {{"files", {{"options.txt", 5}}}}, 400},
      {"removing a file it lacks", "main", {{"remove", {"mods/none.jar"}}}, 400},
      {"adding outside the pack",
       "main",
       {{"add", {{{"path", "../x.jar"}, {"content", "x"}, {"policy", "managed"}}}}},
       400},
      {"an unknown policy",
       "main",
       {{"add", {{{"path", "mods/x.jar"}, {"content", "x"}, {"policy", "Managed"}}}}},
       400},
  };
  const std::string manifest = "/packs/main/manifest.json";
  // A copy of the published bytes, taken before the first call. It is compared once at the end, so
  // a change that was refused but partly carried out by any of the cases would show.
  const auto original = c().host("eu-files").files()->get(manifest)->bytes;
  for (const Case& k : cases) {
    auto answer = publish(k.pack, k.change, k.status);
    EXPECT_TRUE(answer.contains("error")) << k.name;
  }
  EXPECT_EQ(c().host("eu-files").files()->get(manifest)->bytes, original);
}

}  // namespace
}  // namespace pellomire::core
