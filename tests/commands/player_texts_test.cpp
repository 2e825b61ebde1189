// The texts a player reads after a failure, walked over every kind of fault the demo community
// scripts (on each road that fetches an answer: sign-in, heartbeat, access, profile, bug
// report, version manifest, pack list, Java service, update) and over the file-system causes
// made for real: each text is Russian, with no English phrase of the HTTP library, the system
// or the JSON reader, and names what failed, while the log keeps the library's words.
//
// A closed file or folder does not stop root, and a low limit on open files would starve this
// process's own threads: those causes, and the opener with no program for folders, are met in a
// child forked from the test (as an unprivileged user, with a low RLIMIT_NOFILE, without any
// desktop entries). A full and a read-only disk are small file systems of their own, which only
// root may mount; elsewhere those two cases are left out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/page_commands.hpp"
#include "app/state.hpp"
#include "community/accounts.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/hash.hpp"
#include "core/catalogue/access.hpp"
#include "core/catalogue/packs.hpp"
#include "core/diagnostics/bugreport.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/dirs.hpp"
#include "core/installation/java.hpp"
#include "core/installation/meta.hpp"
#include "core/launch/presence.hpp"
#include "core/update/update.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "tests/support/command_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/player_texts.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

template <class T>
std::optional<CoreError> failure_of(Result<T> r) {
  if (r.ok()) return std::nullopt;
  return std::move(r).error();
}

class PlayerTexts : public test::NetTest {
 protected:
  const std::vector<std::string> english = test::english_a_player_must_not_read();

  // The text is Russian: no phrase of the library, the system or the reader in it; it names
  // `named`; and the log line says the same failure in the library's words where the player's
  // text put them in Russian.
  void check(const std::string& what, const CoreError& e, const std::string& named) {
    const std::string text = e.display();
    EXPECT_EQ(test::english_in(text, english), std::nullopt) << what << ": " << text;
    if (!named.empty()) {
      EXPECT_NE(text.find(named), std::string::npos) << what << ": " << text;
    }
    const bool own_words = e.kind() == ErrorKind::Http || e.kind() == ErrorKind::Json;
    if (own_words && text.find("не тот документ") != std::string::npos) {
      EXPECT_NE(log_core_error(e), text) << what << ": the log lost the reader's words";
    }
  }
};

struct Road {
  std::string what;
  std::string host;
  std::string address;  // the answer's, which the fault is set on
  std::function<std::optional<CoreError>()> run;
};

TEST_F(PlayerTexts, NoScriptedFaultOnAnyRoadLeavesThePlayerEnglishToRead) {
  test::TempDir dir;
  const std::string api = base("eu-api");
  auto signed_in = block_on(
      auth::authenticate(api, community::kDemoPlayer, community::kDemoPassword, "walk-client"));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
  const Account account = *signed_in;
  Presence presence = new_presence("demo");

  const std::vector<Road> roads = {
      {"sign-in", "eu-api", api + "/api/yggdrasil/authserver/authenticate",
       [&] {
         return failure_of(block_on(auth::authenticate(api, community::kDemoPlayer,
                                                       community::kDemoPassword, "walk-client")));
       }},
      {"heartbeat", "eu-api", api + "/api/launcher/heartbeat",
       [&] { return failure_of(block_on(send_heartbeat(api, account, presence, false))); }},
      {"access", "eu-api", api + "/api/launcher/access",
       [&] { return failure_of(block_on(check_access(api, account))); }},
      {"profile", "eu-api",
       api + "/api/yggdrasil/sessionserver/session/minecraft/profile/" + account.uuid,
       [&] { return failure_of(block_on(auth::profile_textures(api, account.uuid))); }},
      {"bug report", "eu-api", api + "/api/launcher/bug-reports",
       [&] { return failure_of(block_on(send_bug_report(api, account, GatheredReport{}))); }},
      {"version manifest", "mirror", version_manifest_url(),
       [&] { return failure_of(block_on(load_version_info(dir.path(), "1.20.1"))); }},
      {"pack list", "eu-files", base("eu-files") + "/packs.json",
       [&] { return failure_of(block_on(fetch_pack_index(base("eu-files") + "/packs.json"))); }},
      {"Java service", "java", base("java") + "/v3/assets/latest/17/hotspot",
       [&] {
         return failure_of(block_on(
             get_json<std::vector<RuntimeAsset>>(base("java") + "/v3/assets/latest/17/hotspot",
                                                 bounds::kJavaService, "список сборок Java")));
       }},
      {"update", "eu-files", base("eu-files") + "/latest.json",
       [&] {
         return failure_of(block_on(update::check(
             {{base("eu-files") + "/latest.json"}, "0.0.1", std::chrono::seconds(20)})));
       }},
  };

  std::size_t failures = 0;
  for (const Road& road : roads) {
    ASSERT_TRUE(road.address.starts_with(base(road.host))) << road.what;
    for (const auto& [what, fault] : test::fault_kinds()) {
      c().faults().clear();
      community::FaultRule rule = fault;
      rule.host = road.host;
      rule.path = road.address.substr(base(road.host).size());
      c().faults().add(rule);
      std::optional<CoreError> e = road.run();
      if (!e) continue;
      ++failures;
      // A refusal the services word themselves ("Слишком много попыток…") names nothing.
      const bool names = e->kind() == ErrorKind::Http || e->kind() == ErrorKind::Json;
      check(road.what + ", " + what, *e, names ? road.address : "");
    }
  }
  c().faults().clear();
  // Nearly every fault fails nearly every road: the walk did reach them.
  EXPECT_GT(failures, roads.size() * test::fault_kinds().size() / 2);

  // An answer that is not the document at all, as a proxy's page sent with 200 every time it is
  // asked for: said by the document's kind, with the line and column in Russian; the reader's
  // words go to the log.
  c().faults().add({.host = "mirror",
                    .path = version_manifest_url().substr(base("mirror").size()),
                    .times = -1,
                    .status = 200,
                    .body = "<html>"});
  auto manifest = block_on(load_version_info(dir.path(), "1.20.1"));
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().display(),
            "не удалось разобрать JSON из " + version_manifest_url() +
                " (список версий Minecraft): это не тот документ, что ожидался (строка 1, "
                "столбец 1)");
  EXPECT_EQ(log_core_error(manifest.error()),
            "не удалось разобрать JSON из " + version_manifest_url() +
                " (список версий Minecraft): invalid literal at line 1 column 1");
  c().faults().add({.host = "eu-api",
                    .path = "/api/yggdrasil/authserver/authenticate",
                    .times = -1,
                    .status = 200,
                    .body = "<html>"});
  auto sign_in = block_on(
      auth::authenticate(api, community::kDemoPlayer, community::kDemoPassword, "walk-client"));
  ASSERT_FALSE(sign_in.ok());
  EXPECT_EQ(sign_in.error().display(),
            "ошибка сети при запросе " + api +
                "/api/yggdrasil/authserver/authenticate: сервер прислал не тот документ, что "
                "ожидался (строка 1, столбец 1)");
  EXPECT_EQ(log_core_error(sign_in.error()),
            "ошибка сети при запросе " + api +
                "/api/yggdrasil/authserver/authenticate: error decoding response body: invalid "
                "literal at line 1 column 1");
}

// ---- the file system ------------------------------------------------------------------------

// Runs `work` in a process forked from this one, after `setup` (a limit, another user) has run
// there, and gives what `work` wrote. Only this thread goes on in the child: `work` calls the
// launcher's blocking forms directly, never the runtime.
std::string in_child(const std::function<void()>& setup, const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    setup();
    const std::string out = work();
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Only a broken child takes this long; the limit keeps the test from hanging on one.
    if (::poll(&p, 1, 60'000) <= 0) {
      ::kill(pid, SIGKILL);
      out += " (the child hung)";
      break;
    }
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The player's text and the log's, one after the other, as a child hands them back.
std::string both_texts(const CoreError& e) {
  return e.display() + "\n" + log_core_error(e);
}

// Whether this process may read a file its mode closes to it: root may.
bool permissions_apply(const fs::path& folder) {
  const fs::path probe = folder / "closed";
  test::write_file(probe, "x");
  fs::permissions(probe, fs::perms::none);
  std::FILE* f = std::fopen(probe.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  fs::remove(probe);
  return f == nullptr;
}

void become_nobody() {
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
}

// No file can be opened any more: the limit is the lowest number a new one would get.
void no_more_files() {
  int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) ::_exit(3);
  ::close(lowest);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowest);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
}

Result<std::string> save_now(const fs::path& file, std::string_view bytes) {
  fs::path temp = file;
  temp += ".tmp";
  if (auto failed = platform::save_file(file, temp, bytes, true, 0600))
    return CoreError::io(failed->path, failed->error);
  return std::string();
}

class Opener final : public test::QuietHandle {
 public:
  std::optional<std::string> open_folder(const fs::path& folder) override {
    return platform::open_folder(folder);
  }
};

TEST_F(PlayerTexts, EveryFileSystemCauseIsSaidInRussianNamingThePath) {
  test::TempDir dir;
  const fs::path& d = dir.path();
  struct Met {
    std::string cause;
    std::string text;    // the player's
    std::string log;     // the log's, where the text came with one
    fs::path path;       // what the text must name
    std::string reason;  // how it must say the cause
  };
  std::vector<Met> met;
  auto meet = [&](std::string cause, const std::optional<CoreError>& e, fs::path path,
                  std::string reason) {
    if (!e) {
      ADD_FAILURE() << cause << ": nothing failed";
      return;
    }
    met.push_back(
        {std::move(cause), e->display(), log_core_error(*e), std::move(path), std::move(reason)});
  };
  auto hash = [](const fs::path& p) { return failure_of(block_on(sha1_file(p))); };
  auto write_settings = [](const fs::path& root) -> std::optional<CoreError> {
    Status done = block_on(write_config(root, Config{}));
    if (done.ok()) return std::nullopt;
    return std::move(done).error();
  };

  const std::string not_found = "нет такого файла или папки";
  const std::string not_a_folder = "часть пути — файл, а не папка";
  const std::string a_folder = "это папка, а нужен файл";
  const std::string too_long = "слишком длинное имя файла или путь";
  const std::string loop = "символические ссылки в пути зациклены";
  const std::string broken = "ошибка ввода-вывода: диск или носитель неисправен";
  const std::string read_only = "диск доступен только для чтения";
  const std::string full = "на диске не хватает места";
  const std::string no_rights = "нет прав доступа";
  const std::string too_many = "лаунчер открыл слишком много файлов сразу";

  // A missing file.
  meet("a missing file", hash(d / "missing.jar"), d / "missing.jar", not_found);
  // A file where a folder belongs, and a folder where a file belongs.
  test::write_file(d / "blocker", "x");
  meet("a file where a folder belongs (read)", hash(d / "blocker" / "lib.jar"),
       d / "blocker" / "lib.jar", not_a_folder);
  meet("a file where a folder belongs (settings)", write_settings(d / "blocker" / "data"),
       d / "blocker" / "data", not_a_folder);
  fs::create_directories(d / "folder.jar");
  meet("a folder where a file belongs (read)", hash(d / "folder.jar"), d / "folder.jar", a_folder);
  fs::create_directories(d / "data" / "launcher.json");
  meet("a folder where a file belongs (settings read)",
       failure_of(block_on(read_config(d / "data"))), d / "data" / "launcher.json", a_folder);
  meet("a folder where a file belongs (settings saved)", write_settings(d / "data"),
       d / "data" / "launcher.json", a_folder);
  // A name longer than the file system takes.
  const std::string long_name(300, 'n');
  meet("a name too long (read)", hash(d / long_name), d / long_name, too_long);
  meet("a name too long (settings)", write_settings(d / long_name), d / long_name, too_long);
  // Links that lead to each other.
  fs::create_symlink("loop_b", d / "loop_a");
  fs::create_symlink("loop_a", d / "loop_b");
  meet("links that loop (read)", hash(d / "loop_a"), d / "loop_a", loop);
  meet("links that loop (settings)", write_settings(d / "loop_a" / "data"), d / "loop_a" / "data",
       loop);
  // A read the system answers with an input/output error, as a failing disk does.
  meet("an input/output error", hash("/proc/self/mem"), "/proc/self/mem", broken);

  // A file system of its own, full or read-only (only root may mount one).
  test::OwnDisk disk(d / "disk", 1 << 20);
  if (disk.mounted()) {
    fs::create_directories(d / "disk" / "data");
    ASSERT_TRUE(disk.fill());
    meet("a full disk", write_settings(d / "disk" / "data"), d / "disk" / "data", full);
  }
  test::OwnDisk locked_disk(d / "locked-disk", 1 << 20);
  if (locked_disk.mounted() && locked_disk.make_read_only()) {
    meet("a read-only disk", write_settings(d / "locked-disk" / "data"), d / "locked-disk" / "data",
         read_only);
  }

  // The pack's game folder under a file where its folders belong: the command's own text.
  {
    test::write_file(d / "root" / "instances", "x");
    test::CommandRunner runner(d / "root");
    auto opened = runner.call("open_instance_folder", {{"pack", "main"}});
    ASSERT_FALSE(opened.ok());
    met.push_back({"the pack's folder under a file", opened.error().text, "",
                   d / "root" / "instances" / "main", not_a_folder});
  }

  // A reinstall that may not remove the versions: they are on a read-only disk.
  test::OwnDisk versions(d / "root" / "versions", 1 << 20);
  if (versions.mounted()) {
    test::write_file(d / "root" / "versions" / "1.20.1.jar", "x");
    ASSERT_TRUE(versions.make_read_only());
    test::CommandRunner runner(d / "root");
    auto reinstalled = runner.call("reinstall");
    ASSERT_FALSE(reinstalled.ok());
    met.push_back({"a reinstall on a read-only disk", reinstalled.error().text, "",
                   d / "root" / "versions", read_only});
  }

  // A file closed to the launcher's user, and a folder it may not write into: root is not
  // stopped by either, so a child that is nobody meets them.
  const fs::path shared = d / "shared";
  fs::create_directories(shared / "read-only");
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared / "read-only", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  test::write_file(shared / "closed.jar", "x");
  fs::permissions(shared / "closed.jar", fs::perms::none);
  const bool own_checks = permissions_apply(shared);
  auto as_player = [own_checks]() {
    if (!own_checks) become_nobody();
  };
  std::string closed = in_child(as_player, [&] {
    auto r = sha1_file_now(shared / "closed.jar");
    return r.ok() ? std::string("read") : both_texts(r.error());
  });
  std::string unwritable = in_child(as_player, [&] {
    auto r = save_now(shared / "read-only" / "launcher.json", "{}");
    return r.ok() ? std::string("written") : both_texts(r.error());
  });
  // As many files open as the limit allows: the next one cannot be.
  test::write_file(d / "game.jar", "x");
  std::string starved = in_child(no_more_files, [&] {
    auto r = sha1_file_now(d / "game.jar");
    return r.ok() ? std::string("read") : both_texts(r.error());
  });
  for (const auto& [cause, answer, path, reason] :
       {std::tuple{"a file closed to the player", closed, shared / "closed.jar", no_rights},
        std::tuple{"a folder closed to the player", unwritable, shared / "read-only", no_rights},
        std::tuple{"too many files open", starved, d / "game.jar", too_many}}) {
    auto lf = answer.find('\n');
    met.push_back({cause, answer.substr(0, lf),
                   lf == std::string::npos ? "" : answer.substr(lf + 1), path, reason});
  }

  // No program on the system opens folders: the desktop's entries are nowhere to be found.
  const fs::path logs = d / "logs";
  fs::create_directories(logs);
  fs::create_directories(d / "no-desktop");
  std::string opener = in_child(
      [&] {
        ::setenv("XDG_DATA_DIRS", (d / "no-desktop").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (d / "no-desktop").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (d / "no-desktop").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (d / "no-desktop").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      },
      [&] {
        Opener handle;
        auto r = app::open_folder(handle, logs);
        return r.ok() ? std::string("opened") : r.error().text;
      });
  met.push_back({"no program opens folders", opener, "", logs,
                 "в системе нет программы, которая открывает папки"});

  for (const Met& m : met) {
    EXPECT_EQ(test::english_in(m.text, english), std::nullopt) << m.cause << ": " << m.text;
    EXPECT_NE(m.text.find(path_text(m.path)), std::string::npos) << m.cause << ": " << m.text;
    EXPECT_NE(m.text.find(m.reason), std::string::npos) << m.cause << ": " << m.text;
    // The log keeps the system's own words.
    if (!m.log.empty()) {
      EXPECT_NE(m.log.find("(os error "), std::string::npos) << m.cause << ": " << m.log;
    }
  }
}

}  // namespace
}  // namespace pellomire::core
