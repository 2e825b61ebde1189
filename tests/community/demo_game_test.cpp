// The demo game of the demo community, run as the launcher runs it: the mirror's client jar on
// the demo Java runtime, in a game folder of its own, with a real argument list. What it prints
// is read through the launcher's game log parser; what it records is read from its files.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/mirror.hpp"
#include "core/base/hash.hpp"
#include "core/launch/gamelog.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using core::LogRecord;
using Json = nlohmann::ordered_json;

constexpr const char* kMainClass = "net.minecraft.client.main.Main";
// A guard against a game that hangs; the tests wait on output and exits, never on time.
constexpr int kStallMs = 60000;

// The demo runtime's java, unpacked by the build.
fs::path demo_java() {
  // SetUp stops a test when this path is empty, so the code that starts the game or compares paths
  // can take the result as a real file.
  return test::java_in(PELLOMIRE_DEMO_JAVA_UNPACKED_DIR);
}

// The client jar of 1.20.1 as the mirror serves it, written once per run.
const fs::path& client_jar() {
  // Both statics are built on the first call and kept until the process ends, so each test that
  // asks gets the same jar. The folder has to be built first because the jar's path is made from
  // it.
  static TempDir dir;
  static const fs::path jar = [] {
    Json doc = Json::parse(read_file(fs::path(PELLOMIRE_GAME_DATA_DIR) / "versions/1.20.1.json"));
    fs::path p = dir / "client.jar";
    write_file(p, community::demo_client_jar(doc));
    return p;
  }();
  return jar;
}

// A run of the demo game, its standard input and output on pipes and its standard error in a
// file of the test's folder. Killed if the test leaves it running.
class Game {
 public:
  // A pipe that cannot be made, or a spawn that fails, leaves pid_ at -1 instead of throwing. The
  // caller learns of it through started().
  Game(const fs::path& game_dir, const std::vector<std::string>& jvm_args,
       const std::vector<std::string>& game_args, const std::map<std::string, std::string>& env,
       const fs::path& errors) {
    // The order is fixed by the java command line: options for the virtual machine come before the
    // main class, and whatever follows that class reaches its main as arguments.
    std::vector<std::string> argv = {demo_java().string()};
    argv.insert(argv.end(), jvm_args.begin(), jvm_args.end());
    argv.insert(argv.end(), {"-cp", client_jar().string(), kMainClass});
    argv.insert(argv.end(), game_args.begin(), game_args.end());
    // The child gets just these variables and inherits none from the test process. That is what
    // lets a test compare the recorded environment for equality.
    std::vector<std::string> envp;
    for (const auto& [k, v] : env)
      envp.push_back(k + "=" + v);

    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child that held the write end
    // of its own standard input would not see that input end when close_input is called. The
    // copies that dup2 makes on descriptors 0 and 1 lose the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The file is truncated at each start, so a test that runs several games reads only the latest
    // one's errors.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, game_dir.c_str());
    // These pointers lead into the strings of argv, and envv does the same with envp. Neither
    // vector may be changed before posix_spawn returns.
    std::vector<char*> argp;
    for (auto& a : argv)
      argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envv;
    for (auto& e : envp)
      envv.push_back(e.data());
    envv.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, and pid_ cannot be relied on
    // after a failure. It is therefore put back to -1 below, which keeps kill and waitpid away
    // from a stray process id.
    int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envv.data());
    // Once the child is spawned, the parent gives up its copies of the child's pipe ends. If the
    // write end of the output stayed open here, read would block after the game's exit instead of
    // reporting the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
  }

  // After finish() the process is already reaped and pid_ is -1, so just the descriptors are
  // closed. Otherwise the kill is followed by a wait, which leaves no zombie behind.
  ~Game() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }

  // The assertion returns from this method alone, so the test goes on after a failed write. With
  // SIGPIPE ignored by the fixture, writing to a game that has exited gives -1 and fails here.
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Setting the descriptor to -1 makes a second call harmless. The destructor calls this too, and
  // by then the old number could belong to another open file.
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads records until one with this message (after those already waited for); false when the
  // output ends first.
  bool wait_for(const std::string& message) {
    while (true) {
      // seen_ outlives the call. If the match is record 6, seen_ becomes 7 and the next wait
      // begins there, even when one read brought in several records. Records passed over on the
      // way cannot be waited for later, so waits must follow the order of printing.
      for (; seen_ < records_.size(); ++seen_) {
        if (records_[seen_].message == message) {
          ++seen_;
          return true;
        }
      }
      if (!read_more()) return false;
    }
  }

  // Reads the output to its end and gives the exit status (-1 when the game was killed or its
  // output stalled).
  int finish() {
    // The output is drained before waiting for the process. A game with much left to print would
    // otherwise block on a full pipe and not reach its exit.
    while (read_more()) {
    }
    // This covers a game that did not start and a second call after the process was reaped.
    if (pid_ <= 0) return -1;
    if (!eof_) ::kill(pid_, SIGKILL);
    int status = reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<LogRecord>& records() const { return records_; }

 private:
  // Does one poll and at most one read, and hands the finished lines to the parser. True means the
  // caller may try again, not that a new record has arrived.
  bool read_more() {
    if (eof_ || stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    // The limit applies to each wait for output, not to the whole run, so a long run that keeps
    // printing is not cut off.
    int ready = ::poll(&p, 1, kStallMs);
    // A signal that interrupts the wait is not an end of output; the caller's loop simply polls
    // again.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) {
      ADD_FAILURE() << "the game printed nothing for " << kStallMs << " ms";
      eof_ = true;
      return false;
    }
    char buf[1 << 16];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof_ = true;
      // The last line may lack its newline, so it is parsed here. This comes before the flush,
      // which lets the parser give out what it still holds from earlier lines.
      if (!partial_.empty()) core::parse_log_line(parser_, partial_, records_);
      partial_.clear();
      core::flush_log_lines(parser_, records_);
      return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    // Reads cut the text anywhere, even inside a UTF-8 character, so only whole lines are parsed.
    // With "ab" kept and "c\nde" read, "abc" goes to the parser and "de" waits for the next read.
    std::size_t start = 0;
    for (std::size_t lf; (lf = partial_.find('\n', start)) != std::string::npos; start = lf + 1)
      core::parse_log_line(parser_, std::string_view(partial_).substr(start, lf - start), records_);
    // The erase comes after the loop because the parsed views point into partial_. One erase for
    // the whole batch also avoids shifting the buffer for each line.
    partial_.erase(0, start);
    return true;
  }

  // Waits until the child is gone, retrying when a signal interrupts. Clearing pid_ matters
  // because the system may give the number to another process, which a later kill would hit.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // Above zero only while a child is running or still has to be reaped.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool eof_ = false;
  // Bytes after the last newline read so far.
  std::string partial_;
  // Kept for the whole run because one record may span several lines, as the chat message and the
  // stack trace do.
  core::GameLogParser parser_;
  std::vector<LogRecord> records_;
  // Index of the first record wait_for has not examined; it may equal the number of records but
  // not exceed it.
  std::size_t seen_ = 0;
};

// Uses the wall clock, not a steady one, because the result is compared with the times in the
// game's log records.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The ordered JSON type keeps members as the file has them, so a comparison of dumps also checks
// their order.
Json read_json(const fs::path& p) {
  return Json::parse(read_file(p));
}

// Puts a command file into the game's folder for commands as a test should: whole, by a rename.
void drop_commands(const fs::path& game_dir, const std::string& name, const std::string& text) {
  // The temporary name lies in the same folder as the final one. The rename thus stays on one file
  // system and is atomic: a reader finds either no file of that name or the full text.
  const fs::path inbox = game_dir / "pellomire-demo" / "commands";
  fs::create_directories(inbox);
  write_file(inbox / ("." + name), text);
  fs::rename(inbox / ("." + name), inbox / name);
}

// Each test gets its own fixture and so its own folder. The games are locals of the test body, so
// they are killed and reaped before the fixture's members are destroyed.
class DemoGameTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test tries to spawn an empty
    // path.
    ASSERT_FALSE(demo_java().empty()) << "no java in " << PELLOMIRE_DEMO_JAVA_UNPACKED_DIR;
    // A game that ends early must fail the test, not kill it when a command is written.
    std::signal(SIGPIPE, SIG_IGN);
    // The child changes into this folder before it runs java, so the spawn would fail without it.
    fs::create_directories(game_dir_);
  }

  // A failed start is reported but the object is still returned. It has no output to read, so a
  // later wait_for gives false and finish gives -1.
  std::unique_ptr<Game> start(const std::vector<std::string>& jvm_args,
                              const std::vector<std::string>& game_args = {},
                              std::map<std::string, std::string> env = {{"LANG", "C.UTF-8"}}) {
    auto game = std::make_unique<Game>(game_dir_, jvm_args, game_args, env, errors());
    EXPECT_TRUE(game->started());
    return game;
  }

  fs::path errors() const { return dir_ / "stderr.txt"; }
  std::string stderr_text() const { return fs::exists(errors()) ? read_file(errors()) : ""; }

  // Members are initialised in the order they are declared, and game_dir_ is made from dir_, so
  // dir_ must stay first.
  TempDir dir_;
  // A folder name beyond ASCII, as a player's home folder may have.
  const fs::path game_dir_ = dir_ / "игра";
};

// Leaves time and throwable unset. A record from the game has to have both cleared before it can
// equal one made here.
LogRecord event(LogLevel level, std::string logger, std::string thread, std::string message) {
  LogRecord r;
  r.level = level;
  r.logger = std::move(logger);
  r.thread = std::move(thread);
  r.message = std::move(message);
  return r;
}

TEST_F(DemoGameTest, StartsAsAClientRecordsItsLaunchAndObeysACommandFile) {
  const std::string options =
      read_file(fs::path(PELLOMIRE_FIXTURES_DIR) / "game-config/options-1.21.1-neoforge.txt");
  write_file(game_dir_ / "options.txt", options);
  // Above the size whose text is recorded: only its digest is.
  std::string big_toml;
  // Each pass adds 71 bytes. After 923 passes the text has 65533, still within 65536, so the loop
  // ends after 924 with 65604.
  while (big_toml.size() <= 64 * 1024)
    big_toml += "[client.advanced.graphics.quality]\n\tlodChunkRenderDistanceRadius = 128\n";
  write_file(game_dir_ / "config" / "DistantHorizons.toml", big_toml);

  // Only the value of the log4j property is checked later; this test writes no file at that path.
  const std::vector<std::string> jvm = {
      "-Xmx1024M", "-Dfile.encoding=UTF-8",
      "-Dlog4j.configurationFile=" + (game_dir_ / "client-1.12.xml").string()};
  const std::vector<std::string> args = {"--username",
                                         "Стив",
                                         "--version",
                                         "1.20.1",
                                         "--gameDir",
                                         game_dir_.string(),
                                         "--accessToken",
                                         "demo-token",
                                         "--userType",
                                         "msa",
                                         "--quickPlayMultiplayer",
                                         "127.0.0.1:25565"};
  // The quotes and the tab need escaping in JSON and the letters are not ASCII, so the value shows
  // that the record keeps a variable exactly.
  const std::map<std::string, std::string> env = {
      {"LANG", "C.UTF-8"}, {"PELLOMIRE_DEMO_CHECK", "значение с \"кавычками\"\tи табом"}};
  // Taken before the start and again after the ready message, these two bound the time of each
  // start-up record.
  const std::uint64_t before = now_ms();
  auto game = start(jvm, args, env);
  ASSERT_TRUE(game->wait_for("Demo game ready")) << stderr_text();
  const std::uint64_t after = now_ms();

  // The text holds a line break, an ampersand, a tag and the sequence that ends an XML CDATA
  // section. It must still come back as one record with its text unchanged.
  const std::string chat =
      "[CHAT] <Сервер> Добро пожаловать, Стив!\nПравила сервера: /rules & /help\n"
      "Знаки ]]> и <тег> в чате журнал не ломают";
  // In the order of printing. The sound system error at index 4 is the one record that must carry
  // a stack trace.
  std::vector<LogRecord> want = {
      event(LogLevel::Info, "net.minecraft.client.main.Main", "main", "Setting user: Стив"),
      event(LogLevel::Info, "net.minecraft.client.Minecraft", "Render thread",
            "Backend library: LWJGL version 3.3.1 build 7"),
      event(LogLevel::Info, "net.minecraft.server.packs.resources.ReloadableResourceManager",
            "Render thread",
            "Reloading ResourceManager: vanilla, mod_resources, file/Мягкие тени 1.0.zip"),
      event(LogLevel::Warn, "net.minecraft.client.sounds.SoundEngine", "Render thread",
            "Missing sound for event: minecraft:item.goat_horn.play"),
      event(LogLevel::Error, "net.minecraft.client.sounds.SoundEngine", "Render thread",
            "Error starting SoundSystem. Turning off sounds & music"),
      event(LogLevel::Info, "net.minecraft.client.gui.components.ChatComponent", "Render thread",
            chat),
      event(LogLevel::Info, "pellomire.demo", "Render thread", "Demo game ready"),
  };
  // A copy, because the loop clears fields that the game object's own records should keep.
  std::vector<LogRecord> got = game->records();
  // The assertion guards the loop, which indexes want by the positions in got.
  ASSERT_EQ(got.size(), want.size()) << core::json::to_compact(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].time) << i;
    EXPECT_GE(*got[i].time, before) << i;
    EXPECT_LE(*got[i].time, after) << i;
    if (i == 4) {
      ASSERT_TRUE(got[i].throwable);
      const std::string& trace = *got[i].throwable;
      EXPECT_TRUE(
          trace.starts_with("java.lang.IllegalStateException: Failed to open OpenAL "
                            "device\n\tat pellomire.demo.DemoGame."))
          << trace;
      EXPECT_NE(trace.find("\n\tat net.minecraft.client.main.Main.main(Main.java:"),
                std::string::npos)
          << trace;
      EXPECT_NE(trace.find("\nCaused by: java.lang.UnsupportedOperationException: this computer "
                           "has no audio device\n"),
                std::string::npos)
          << trace;
    } else {
      EXPECT_FALSE(got[i].throwable) << i;
    }
    // Time and trace differ between runs and have been checked by now. Clearing them leaves
    // records that can be compared whole with the expected ones.
    got[i].time.reset();
    got[i].throwable.reset();
  }
  EXPECT_EQ(core::json::to_compact(got), core::json::to_compact(want));

  // The launch as the game received it.
  const fs::path record = game_dir_ / "pellomire-demo" / "launch.json";
  // The record holds the full argument list, access token included, and must be readable and
  // writable by its owner alone. The mask limits the comparison to the permission bits for owner,
  // group and others.
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Json launch = read_json(record);
  EXPECT_EQ(launch["argv"], Json(args));
  // The recorded folder has its symbolic links resolved, so the expected path is made canonical
  // too.
  EXPECT_EQ(launch["working_dir"], fs::canonical(game_dir_).string());
  std::vector<std::string> command_line = launch["command_line"];
  // Unlike argv, which starts after the main class, this list is the entire command with java, its
  // options and the class path.
  std::vector<std::string> want_line = {demo_java().string()};
  want_line.insert(want_line.end(), jvm.begin(), jvm.end());
  want_line.insert(want_line.end(), {"-cp", client_jar().string(), kMainClass});
  want_line.insert(want_line.end(), args.begin(), args.end());
  EXPECT_EQ(command_line, want_line);
  EXPECT_EQ(launch["properties"]["file.encoding"], "UTF-8");
  EXPECT_EQ(launch["properties"]["log4j.configurationFile"],
            (game_dir_ / "client-1.12.xml").string());
  // Two steps up from the program: home/bin/java gives home/bin, then home.
  EXPECT_EQ(launch["properties"]["java.home"], demo_java().parent_path().parent_path().string());
  // Equality means that no variable was added or lost. Ordered JSON objects also compare by
  // position, and the map sorts its names, so LANG has to come first in the record.
  EXPECT_EQ(launch["env"], Json(env));

  // The settings files it found at start: text and digest, or the digest alone of a big one.
  Json files = launch["files"];
  EXPECT_EQ(files["options.txt"]["size"], options.size());
  EXPECT_EQ(files["options.txt"]["sha1"], core::sha1_hex(options));
  EXPECT_EQ(files["options.txt"]["text"], options);
  EXPECT_EQ(files["config/DistantHorizons.toml"]["size"], big_toml.size());
  EXPECT_EQ(files["config/DistantHorizons.toml"]["sha1"], core::sha1_hex(big_toml));
  EXPECT_TRUE(files["config/DistantHorizons.toml"]["text"].is_null());

  // Its standard input ended, the game stays and takes a command file.
  game->close_input();
  // The second line ends the game, so its 3 must appear both as the exit status and in the last
  // record.
  drop_commands(game_dir_, "stop", "# the end\nexit 3\n");
  EXPECT_EQ(game->finish(), 3) << stderr_text();
  EXPECT_EQ(game->records().back().message, "Exiting with code 3");
  EXPECT_FALSE(fs::exists(game_dir_ / "pellomire-demo" / "commands" / "stop"));
}

TEST_F(DemoGameTest, TheLaunchRecordNamesMissingSettingsFiles) {
  // The commands come in a system property, so the game ends by itself and the test can go
  // straight to finish().
  auto game = start({"-Dpellomire.demo.commands=exit 0"});
  EXPECT_EQ(game->finish(), 0) << stderr_text();
  Json files = read_json(game_dir_ / "pellomire-demo" / "launch.json")["files"];
  EXPECT_EQ(files.dump(), R"({"options.txt":null,"config/DistantHorizons.toml":null})");
}

TEST_F(DemoGameTest, WritesTheMeasurementItIsAskedFor) {
  // These three values are what the measurement falls back on for frameLimit, vsync and
  // renderDistance when the command does not name them.
  write_file(game_dir_ / "options.txt", "maxFps:260\nenableVsync:false\nrenderDistance:24\n");
  auto game = start({});
  ASSERT_TRUE(game->wait_for("Demo game ready")) << stderr_text();

  const fs::path file = game_dir_ / "pellomire" / "performance.json";
  struct Case {
    const char* command;
    const char* want;  // the file's members in order, or the WARN that refused the command
  };
  // A bare command gives 600 seconds, median 60 and low 45, while frameLimit 260 comes from
  // options.txt. A named value wins over both sources, as vsync=true does over the file's false,
  // and omit leaves members out. The largest seconds accepted is 4294967295, the top of an
  // unsigned 32-bit number; one more is refused.
  const Case cases[] = {
      {"performance seconds=130 median=25 low=40 iris=true",
       R"({"seconds":130,"median":25,"low":40,"frameLimit":260,"vsync":false,"renderDistance":24,"distantHorizons":false,"iris":true})"},
      {"performance",
       R"({"seconds":600,"median":60,"low":45,"frameLimit":260,"vsync":false,"renderDistance":24,"distantHorizons":false,"iris":false})"},
      {"performance   seconds=4294967295 vsync=true distantHorizons=true renderDistance=0",
       R"({"seconds":4294967295,"median":60,"low":45,"frameLimit":260,"vsync":true,"renderDistance":0,"distantHorizons":true,"iris":false})"},
      {"performance median=5 omit=iris,low",
       R"({"seconds":600,"median":5,"frameLimit":260,"vsync":false,"renderDistance":24,"distantHorizons":false})"},
      {"performance seconds=4294967296",
       "Bad demo command: performance seconds=4294967296 (seconds=4294967296 is out of its "
       "range)"},
      {"performance median=-1",
       "Bad demo command: performance median=-1 (median=-1 is out of "
       "its range)"},
      {"performance iris=yes",
       "Bad demo command: performance iris=yes (iris=yes is out of its "
       "range)"},
      {"performance fps=60", "Bad demo command: performance fps=60 (no member fps)"},
      {"performance omit=fps", "Bad demo command: performance omit=fps (no member fps to omit)"},
      {"performance 60", "Bad demo command: performance 60 (expected name=value, got 60)"},
  };
  for (const Case& c : cases) {
    // Without this, a file left by an earlier case could pass for the result of this one. Removing
    // a file that is not there is no error.
    fs::remove(file);
    game->send(c.command);
    // An expected file begins with a brace and a refusal message does not, which tells the two
    // kinds of case apart.
    if (c.want[0] == '{') {
      // The file is read only after the game has reported it, since the write happens in another
      // process.
      ASSERT_TRUE(game->wait_for("Wrote pellomire/performance.json")) << c.command;
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(read_json(file).dump(), c.want) << c.command;
    } else {
      ASSERT_TRUE(game->wait_for(c.want)) << c.command;
      // A command gets one answer and the next is not sent yet, so the answer just waited for is
      // still the last record.
      EXPECT_EQ(game->records().back().level, LogLevel::Warn);
      EXPECT_FALSE(fs::exists(file)) << c.command;
    }
  }
  game->send("exit 0");
  EXPECT_EQ(game->finish(), 0) << stderr_text();
}

TEST_F(DemoGameTest, PrintsEventsOnCommandAndExitsWithTheCodeItIsGiven) {
  auto game = start({});
  ASSERT_TRUE(game->wait_for("Demo game ready")) << stderr_text();
  // The number of start-up records, so the first event is expected at this index.
  const std::size_t start = game->records().size();
  constexpr std::size_t kCount = 50000;
  game->send(fmt::format("events {}", kCount));
  ASSERT_TRUE(game->wait_for(fmt::format("Printed {} events", kCount)));
  const auto& records = game->records();
  // The extra one is the closing "Printed" record. An exact count shows that no line was lost,
  // split or doubled across the many reads.
  ASSERT_EQ(records.size(), start + kCount + 1);
  // Mismatches are counted and reported once, since a check on each record could print 50000
  // failures.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const LogRecord& r = records[start + i];
    if (r.message != fmt::format("Demo event {} of {}", i + 1, kCount) ||
        r.level != LogLevel::Info || r.logger != "pellomire.demo" || r.thread != "Render thread" ||
        !r.time || r.throwable)
      ++wrong;
  }
  EXPECT_EQ(wrong, 0u);

  // Commands it cannot run are answered and change nothing.
  const char* refused[][2] = {
      {"fly away", "Unknown demo command: fly away"},
      {"exit", "Bad demo command: exit (give the exit code)"},
      {"exit 256", "Bad demo command: exit 256 (an exit code is 0 to 255)"},
      {"exit soon", "Bad demo command: exit soon (For input string: \"soon\")"},
      {"events -1", "Bad demo command: events -1 (a negative number of events)"},
  };
  // The answers are waited for in turn, so each command has been dealt with before the next is
  // sent. 256 is the first number above the range of exit codes.
  for (const auto& [command, answer] : refused) {
    game->send(command);
    ASSERT_TRUE(game->wait_for(answer)) << command;
    EXPECT_EQ(game->records().back().level, LogLevel::Warn);
  }
  // No answer is awaited for the empty line; the game only has to go on and obey the command after
  // it.
  game->send("");
  game->send("exit 42");
  EXPECT_EQ(game->finish(), 42) << stderr_text();
  EXPECT_EQ(game->records().back().message, "Exiting with code 42");
}

TEST_F(DemoGameTest, TheAuthenticationAgentRecordsWhatItWasGiven) {
  const fs::path agent = PELLOMIRE_DEMO_AGENT_JAR;
  // The pack puts the agent at the game folder's root.
  fs::copy_file(agent, game_dir_ / "authlib-injector.jar");
  // The path can be resolved only once the copy exists. It is the expected value in both cases,
  // although the second names the jar relative to the game's folder.
  const fs::path jar = fs::canonical(game_dir_ / "authlib-injector.jar");
  const std::string api = "https://127.0.0.1:4443/api/yggdrasil";
  struct Case {
    std::vector<std::string> jvm;
    Json want;
  };
  // The first case gives an argument after the equals sign and the prefetched property; the second
  // gives neither, and both must be recorded as null.
  const Case cases[] = {
      {{"-javaagent:" + jar.string() + "=" + api,
        "-Dauthlibinjector.yggdrasil.prefetched=eyJtZXRhIjp7fX0="},
       {{"argument", api}, {"prefetched", "eyJtZXRhIjp7fX0="}}},
      {{"-javaagent:authlib-injector.jar"}, {{"argument", nullptr}, {"prefetched", nullptr}}},
  };
  for (const Case& c : cases) {
    // Removes the earlier run's agent.json, so a run whose agent recorded nothing cannot pass on
    // the old file.
    fs::remove_all(game_dir_ / "pellomire-demo");
    std::vector<std::string> jvm = c.jvm;
    // The semicolon separates two commands, which run in the order given; the last records checked
    // below rely on that.
    jvm.push_back("-Dpellomire.demo.commands=performance median=20;exit 0");
    auto game = start(jvm);
    EXPECT_EQ(game->finish(), 0) << stderr_text();
    // The two paths are added after the case's own members, and the dumps are compared as text, so
    // the agent must write the members in this same order.
    Json want = c.want;
    want["jar"] = jar.string();
    want["working_dir"] = fs::canonical(game_dir_).string();
    EXPECT_EQ(read_json(game_dir_ / "pellomire-demo" / "agent.json").dump(), want.dump());
    // The game runs as it does without the agent: its start-up, then the commands given.
    ASSERT_GE(game->records().size(), 3u);
    // No game arguments are passed here, so the name is the one the game uses without --username.
    EXPECT_EQ(game->records()[0].message, "Setting user: Player");
    // Counted from the end, so the number of start-up records in between does not matter. The size
    // check above keeps the iterators within the list.
    const auto tail = std::vector<LogRecord>(game->records().end() - 3, game->records().end());
    EXPECT_EQ(tail[0].message, "Demo game ready");
    EXPECT_EQ(tail[1].message, "Wrote pellomire/performance.json");
    EXPECT_EQ(tail[2].message, "Exiting with code 0");
    // Neither the Java runtime nor the agent may print a warning, even when the run succeeds.
    EXPECT_EQ(stderr_text(), "");
  }
}

}  // namespace
}  // namespace pellomire::test
