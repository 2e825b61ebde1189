/*
 * Sends commands through a real dispatcher, built over a temporary data folder, and compares the
 * answers, log lines and files with exact expected text. The fixture turns a name and JSON text
 * into an invocation whose callback fills a promise, and waits on it, so each such call looks
 * synchronous to the test. What the commands open and what the emit functions publish lands in a
 * recording handle the tests inspect afterwards. Other tests call the logging, start-up, progress,
 * close signal and address checks directly. Several touch process-wide state (environment
 * variables, the effective user, a forked child), so they put it back or wait for it before they
 * end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include "app/commands/page_commands.hpp"
#include "app/dispatch.hpp"
#include "app/events.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "core/base/build_info.hpp"
#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/diagnostics/device.hpp"
#include "core/error.hpp"
#include "core/foundation/config.hpp"
#include "tests/support/support.hpp"

namespace pellomire::app {
namespace {

using namespace std::chrono_literals;

// Implements the shell's interface in memory: emitted events and opened targets are kept in call
// order, so a test can compare both what happened and in which order.
class RecordingHandle : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(event), std::move(payload));
  }
  // Runs the work at once on the calling thread, so no event loop is needed and fn has finished
  // when this returns.
  void post_to_main(std::function<void()> fn) override { fn(); }
  // The address is recorded before the outcome is decided, so a call that fails through open_error
  // still makes opened longer. Tests that check that nothing was opened have to compare against a
  // count taken just before.
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return open_error;
  }
  std::optional<std::string> open_folder(const std::filesystem::path& folder) override {
    opened.push_back(folder.string());
    return open_error;
  }
  std::vector<std::string> opened;
  // Empty means success. A text set here is returned by both open methods for every later call
  // until the test changes it.
  std::optional<std::string> open_error;

  // Guards events inside emit. The tests read events without it, after the emitting calls have
  // returned on their own thread.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

// Gives each test its own folder, state and dispatcher with the page commands registered, so files
// and pack states left by one test cannot reach the next.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : state(dir.path() / "data"), dispatcher(handle) {
    dispatcher.set_state(&state);
    register_commands(dispatcher);
  }

  // Sends one call and waits for its answer; nullopt when the name is not a command.
  std::optional<CommandResult> call(const std::string& name, const std::string& args) {
    // The callback holds a reference to this local promise, so the function may return only after
    // the answer has come, or when the dispatcher has refused the name and no answer is expected.
    std::promise<CommandResult> answer;
    auto f = answer.get_future();
    Invocation inv;
    inv.name = name;
    // Malformed JSON in a test's literal throws here, before anything is dispatched, so it cannot
    // be mistaken for a command's own refusal.
    inv.args = nlohmann::json::parse(args);
    // A promise takes one value: a command answering twice would make the second set_value throw.
    inv.respond = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
    if (!dispatcher.invoke_dispatch(std::move(inv))) return std::nullopt;
    return f.get();
  }

  // Expects a failure and returns its text. An unknown command or a success is recorded as a test
  // failure with the name and arguments, and gives an empty string, so a loop over many cases can
  // go on to the next one.
  std::string error_of(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r && !r->ok()) << name << " " << args;
    return r && !r->ok() ? r->error().text : "";
  }

  // The order of these members matters. state takes its path from dir, and dispatcher takes handle
  // and the address of state, so they are built after what they use. Destruction runs backwards:
  // the dispatcher goes first and the folder last.
  test::TempDir dir;
  RecordingHandle handle;
  AppState state;
  Dispatcher dispatcher;
};

// An unknown name is told by a missing result, not by an error result. The closing call with the
// right spelling shows that the refusals come from the names and not from a dispatcher that
// refuses everything.
TEST_F(DispatchTest, NamesMatchExactly) {
  for (const char* name : {"Play", "play ", "get_config ", "GET_CONFIG", ""}) {
    EXPECT_FALSE(call(name, "{}").has_value()) << name;
  }
  EXPECT_EQ(command_not_found("Play"), "Command Play not found");
  EXPECT_TRUE(call("get_config", "{}").has_value());
}

TEST_F(DispatchTest, ConfigRoundTripsThroughThePage) {
  auto first = call("get_config", "{}");
  ASSERT_TRUE(first && first->ok());
  // Reading the defaults must not write them: the file appears with the first save.
  EXPECT_FALSE(std::filesystem::exists(state.data_root / "launcher.json"));
  // value() is already JSON text, so it can be pasted into the arguments without encoding it
  // again. For the same reason a command with nothing to say answers with the text null, not with
  // an empty string.
  auto saved = call("save_config", "{\"config\":" + first->value() + "}");
  ASSERT_TRUE(saved && saved->ok());
  EXPECT_EQ(saved->value(), "null");
  EXPECT_EQ(call("get_config", "{}")->value(), first->value());

  // An account the page sends is stored; an empty object signs out and drops tuning.
  ASSERT_TRUE(call("save_config", R"({"config":{"account":{"username":"Steve","uuid":"u",
      "access_token":"a","client_token":"c"},"tuning":{"p":{"tier":"low"}},"zzz":1}})")
                  ->ok());
  // Read with the core function instead of get_config, so that the check covers what was stored in
  // the data folder. The unknown member zzz in the same save did not make it fail.
  auto cfg = core::runtime::block_on(core::read_config(state.data_root));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->account->username, "Steve");
  EXPECT_EQ(cfg->tuning.at("p").tier, core::Tier::Low);
  // Members left out go back to their defaults instead of keeping the stored values, so the page
  // has to send the whole config each time. The next line proves it: the answer equals the one
  // from before any save.
  ASSERT_TRUE(call("save_config", R"({"config":{}})")->ok());
  EXPECT_EQ(call("get_config", "{}")->value(), first->value());
}

TEST_F(DispatchTest, SaveConfigRefusalsLeaveTheFileAlone) {
  // A valid save comes first, so that there is a file whose bytes can be compared after the
  // refusals.
  ASSERT_TRUE(call("save_config", R"({"config":{"memory_mb":1000}})")->ok());
  auto before = test::read_file(state.data_root / "launcher.json");
  struct Case {
    const char* args;
    const char* error;
  };
  // Each text names the argument and the command, then the reason. The reason depends on how far
  // the value gets: 2048.5 has the wrong type, -1 is an integer but an invalid value for u32, and
  // the array [1,2] is judged by its length, 2 against 3, not refused for being an array.
  const Case cases[] = {
      {"{}",
       "invalid args `config` for command `save_config`: command save_config missing "
       "required key config"},
      {R"({"config":{"window":null}})",
       "invalid args `config` for command `save_config`: invalid type: null, expected struct "
       "WindowSize"},
      {R"({"config":{"parts":null}})",
       "invalid args `config` for command `save_config`: invalid type: null, expected a map"},
      {R"({"config":{"hide_on_launch":null}})",
       "invalid args `config` for command `save_config`: invalid type: null, expected a boolean"},
      {R"({"config":{"memory_mb":2048.5}})",
       "invalid args `config` for command `save_config`: invalid type: floating point `2048.5`, "
       "expected u32"},
      {R"({"config":{"memory_mb":-1}})",
       "invalid args `config` for command `save_config`: invalid value: integer `-1`, expected "
       "u32"},
      {R"({"config":{"account":{"username":"a","uuid":"u","access_token":"t"}}})",
       "invalid args `config` for command `save_config`: missing field `client_token`"},
      {R"({"config":{"tuning":{"p":{"tier":"ultra"}}}})",
       "invalid args `config` for command `save_config`: unknown variant `ultra`, expected one "
       "of `low`, `medium`, `high`"},
      {R"({"config":{"window":[1,2]}})",
       "invalid args `config` for command `save_config`: invalid length 2, expected struct "
       "WindowSize with 3 elements"},
      {R"({"config":"x"})",
       "invalid args `config` for command `save_config`: invalid type: string, expected struct "
       "Config"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("save_config", c.args), c.error) << c.args;
  EXPECT_EQ(test::read_file(state.data_root / "launcher.json"), before);
  // Null is allowed where the member is "or null"; 0 is a valid number.
  ASSERT_TRUE(
      call(
          "save_config",
          R"({"config":{"pack":null,"route":null,"account":null,"java_override":null,"memory_mb":0}})")
          ->ok());
}

// Sends twenty calls before waiting for the first answer, so reads and saves of the same config
// can overlap. Each must still succeed, in whatever order they finish.
TEST_F(DispatchTest, ConcurrentCallsAllAnswer) {
  std::vector<std::future<CommandResult>> answers;
  std::vector<std::shared_ptr<std::promise<CommandResult>>> promises;
  for (int i = 0; i < 20; ++i) {
    // Shared with the callback, which outlives this turn of the loop: the promise must exist until
    // its answer is set.
    auto p = std::make_shared<std::promise<CommandResult>>();
    answers.push_back(p->get_future());
    Invocation inv;
    inv.name = i % 2 ? "get_config" : "save_config";
    // Even turns save their own number, so i = 4 sends {"config":{"memory_mb":4}}. Odd turns call
    // get_config with the same shape, and the extra argument does not disturb it.
    inv.args = nlohmann::json::parse(R"({"config":{"memory_mb":)" + std::to_string(i) + "}}");
    inv.respond = [p](CommandResult r) { p->set_value(std::move(r)); };
    ASSERT_TRUE(dispatcher.invoke_dispatch(std::move(inv)));
  }
  for (auto& a : answers)
    EXPECT_TRUE(a.get().ok());
}

TEST_F(DispatchTest, MainThreadCommands) {
  auto closed = call("close_games", "{}");  // nobody listens: still null
  ASSERT_TRUE(closed && closed->ok());
  EXPECT_EQ(closed->value(), "null");
  auto mem = call("max_sensible_memory", "{}");
  ASSERT_TRUE(mem && mem->ok());
  // The answer is a bare number as JSON text. 1024 is also the lowest result in the table of
  // MemoryCeilingTest, so the bound holds on a machine with little memory.
  EXPECT_GE(std::stoul(mem->value()), 1024u);
}

// Handlers report failures as values, but one that throws all the same (memory running out, a
// file-system error escaping a helper, on the task or in a blocking job it waits for) fails only
// its own call: the player reads Russian, the log names the command, and the launcher goes on.
TEST_F(DispatchTest, ACommandThatThrowsAnswersAnErrorAndTheRestGoOn) {
  dispatcher.add_task("throws_bad_alloc", [](Context&) -> core::runtime::Task<CommandResult> {
    throw std::bad_alloc();
    // Never reached, but co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of being carried by the task, which is the separate case
    // of throws_before_its_task.
    co_return null_answer();
  });
  dispatcher.add_task("throws_in_a_job", [](Context&) -> core::runtime::Task<CommandResult> {
    // The exception starts inside the blocking job and has to travel back through co_await into
    // the command's task before the dispatcher can see it.
    co_await core::runtime::blocking([]() -> int {
      throw std::filesystem::filesystem_error("cannot list", "/some/folder",
                                              std::make_error_code(std::errc::io_error));
    });
    co_return null_answer();
  });
  // No co_await or co_return here, so this is an ordinary function that throws while it is being
  // called: there is no task yet that could hold the exception.
  dispatcher.add_task("throws_before_its_task", [](Context&) -> core::runtime::Task<CommandResult> {
    throw std::runtime_error("no task made");
  });
  dispatcher.add_main("throws_on_main",
                      [](Context&) -> CommandResult { throw std::runtime_error("main thread"); });
  test::LogCapture log;
  for (const auto& [name, detail] : {std::pair{"throws_bad_alloc", "std::bad_alloc"},
                                     {"throws_in_a_job", "cannot list"},
                                     {"throws_before_its_task", "no task made"},
                                     {"throws_on_main", "main thread"}}) {
    // All four kinds of failure give the player the same fixed text; the exception's own words
    // belong in the log alone.
    EXPECT_EQ(error_of(name, "{}"), core::runtime::kUnexpectedFailure) << name;
    // The log is searched without waiting, so the failure has to be logged before the answer is
    // handed out. Exactly one line per command is allowed.
    auto lines =
        log.matching(std::string("ERROR pellomire_lib::dispatch: command ") + name + " failed: ");
    ASSERT_EQ(lines.size(), 1u) << name;
    // Looks for the detail anywhere in the line, since filesystem_error adds the path and the
    // system's reason to the text it was given.
    EXPECT_NE(lines[0].find(detail), std::string::npos) << lines[0];
  }
  auto config = call("get_config", "{}");
  ASSERT_TRUE(config && config->ok());
}

// The shell's own long operations (the update's download and install) are answered the same way.
TEST(AnswerTaskTest, AThrowingOperationIsAnsweredOnceAndLogged) {
  test::LogCapture log;
  std::promise<CommandResult> answer;
  auto throwing = []() -> core::runtime::Task<CommandResult> {
    co_await core::runtime::blocking([]() -> int { throw std::runtime_error("disk gone"); });
    co_return null_answer();
  };
  // spawn does not wait for the task. The get() below does, and it also keeps the local promise
  // alive until the callback has used it.
  core::runtime::spawn(answer_task("shell:update_install", throwing(),
                                   [&](CommandResult r) { answer.set_value(std::move(r)); }));
  CommandResult r = answer.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, core::runtime::kUnexpectedFailure);
  EXPECT_EQ(
      log.matching("ERROR pellomire_lib::dispatch: command shell:update_install failed: disk gone")
          .size(),
      1u);
}

// A background task that throws is logged and ends alone; the runtime keeps serving the rest.
TEST(RuntimeTest, ABackgroundTaskThatThrowsEndsAloneAndIsLogged) {
  test::LogCapture log;
  // The lambda is a temporary that is gone once spawn's argument has been evaluated. That works
  // because it captures nothing: a coroutine lambda reads its captures from the lambda object, so
  // adding one here would leave the task reading a dead object.
  core::runtime::spawn([]() -> core::runtime::Task<void> {
    co_await core::runtime::blocking([] { throw std::runtime_error("a helper gave up"); });
  }());
  // Nobody receives this task's result, so there is no answer to wait on; the test waits for the
  // log line itself.
  EXPECT_TRUE(
      log.wait_for("ERROR pellomire_core::runtime: a background task failed: a helper gave up"));
  EXPECT_EQ(core::runtime::block_on([]() -> core::runtime::Task<int> { co_return 7; }()), 7);
  // Waiting for a task on a thread of one's own hands its exception over too.
  EXPECT_THROW(core::runtime::block_on([]() -> core::runtime::Task<void> {
                 throw std::length_error("too long");
                 co_return;
               }()),
               std::length_error);
}

// Checks how a context reads arguments, and the exact texts for a wrong type, a missing key,
// arguments that are no object and a bytes payload.
TEST(ArgumentReaderTest, ShellRules) {
  RecordingHandle h;
  // The null pointer stands where the state would be, which is why state() must report an error at
  // the end of this block. The last argument marks a call made with a bytes payload.
  Context ctx(h, nullptr, "set_texture",
              nlohmann::json::parse(R"({"cape":"yes","path":"/p","id":null,"n":1})"), false);
  EXPECT_EQ(ctx.boolean("cape").error().text,
            "invalid args `cape` for command `set_texture`: invalid type: string, expected a "
            "boolean");
  EXPECT_EQ(ctx.boolean("slim").error().text,
            "invalid args `slim` for command `set_texture`: command set_texture missing required "
            "key slim");
  EXPECT_EQ(*ctx.required_text("path"), "/p");
  // Null and an absent key both give a successful, empty result. A value of the wrong type is
  // still an error, so optional_text does not hide a page's mistake.
  EXPECT_FALSE(ctx.optional_text("id")->has_value());
  EXPECT_FALSE(ctx.optional_text("absent")->has_value());
  EXPECT_EQ(ctx.optional_text("n").error().text,
            "invalid args `n` for command `set_texture`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_EQ(ctx.state().ok(), false);

  // Arguments that are an array are reported as a missing key, not as a wrong type.
  Context not_object(h, nullptr, "register", nlohmann::json::array(), false);
  EXPECT_EQ(not_object.required_text("inviteCode").error().text,
            "invalid args `inviteCode` for command `register`: command register missing required "
            "key inviteCode");
  // The payload flag decides before the key is looked up: the arguments are an empty object, yet
  // the text speaks of the bytes payload and not of a missing key.
  Context bytes(h, nullptr, "login", nlohmann::json::object(), true);
  EXPECT_EQ(bytes.required_text("username").error().text,
            "invalid args `username` for command `login`: command login expected a value for key "
            "username but the IPC call used a bytes payload");
}

TEST(MemoryCeilingTest, PhysicalMemoryMinusTwoGiBAtLeastOne) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t mib;
  };
  // Has a 64-bit type so that the products below are computed in 64 bits: 16384 * M is
  // 17179869184, which does not fit in 32.
  const std::uint64_t M = 1 << 20;
  // 16384 MiB less 2048 gives 14336. 3072 lands exactly on the floor of 1024 and 3073 just above
  // it. 17179869183 is one byte short of 16 GiB, so it counts as 16383 whole MiB and gives 14335.
  // Zero bytes gives the floor instead of wrapping below zero.
  const Case cases[] = {{16384 * M, 14336}, {8192 * M, 6144}, {4096 * M, 2048},
                        {3072 * M, 1024},   {3073 * M, 1025}, {17179869183ull, 14335},
                        {0, 1024}};
  for (const auto& c : cases)
    EXPECT_EQ(core::memory_ceiling(c.bytes), c.mib) << c.bytes;
}

// A log of exactly 2 MiB is appended to, one byte more is emptied first; the logs folder is
// made when missing, and the file gets no colour codes.
TEST(LoggingTest, TheTwoMebibyteRule) {
  struct Case {
    std::optional<std::size_t> before;  // none: no logs folder at all
    bool kept;
  };
  // 2097152 is 2 * 1024 * 1024, the largest size that is kept.
  const Case cases[] = {{std::nullopt, false}, {2097152, true}, {2097153, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto file = dir / "logs" / "launcher.log";
    if (c.before) test::write_file(file, std::string(*c.before, 'x'));
    auto sink = open_launcher_log(dir.path());
    ASSERT_NE(sink, nullptr);
    sink->set_formatter(core::log::line_formatter());
    spdlog::logger logger("pellomire_lib", sink);
    logger.info("launcher log: {}", file.string());
    // The logger still has the file open, so anything buffered has to be pushed out before the
    // file is read by its name.
    logger.flush();
    std::string text = test::read_file(file);
    std::string previous = c.kept ? std::string(*c.before, 'x') : std::string();
    // Makes sure a line was added at all, and that the substr calls below start within the text.
    ASSERT_GT(text.size(), previous.size()) << c.before.value_or(0);
    EXPECT_EQ(text.substr(0, previous.size()), previous);
    // Compares the end of the line only, because the formatter puts text before the level that the
    // test does not know.
    EXPECT_TRUE(text.substr(previous.size())
                    .ends_with(" INFO pellomire_lib: launcher log: " + file.string() + "\n"))
        << text.substr(previous.size());
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
}

// A second start logs into the running launcher's file: it never empties it, however long the
// run has made it, and neither overwrites the other's lines.
TEST(LoggingTest, TwoLaunchersShareTheLogWithoutLosingLines) {
  test::TempDir dir;
  auto file = dir / "logs" / "launcher.log";
  // One byte over the limit, so the first start empties the file. That is why the first line read
  // back is the running launcher's and not a run of x.
  test::write_file(file, std::string(2097153, 'x'));
  auto logger_of = [&](const char* name) {
    auto sink = open_launcher_log(dir.path());
    EXPECT_NE(sink, nullptr);
    sink->set_formatter(core::log::line_formatter());
    return std::make_shared<spdlog::logger>(name, sink);
  };
  auto running = logger_of("running");
  running->info("the running launcher's first line");
  // The run grows the log past the limit before the second start.
  std::string grown(2097152, 'y');
  { std::ofstream(file, std::ios::app) << grown << "\n"; }
  // The two launchers are two opens of one file within this process, so whatever tells the second
  // start that the log is in use has to work between opens, not just between processes.
  auto second = logger_of("second");
  second->info("the second start's line");
  // Written after the other logger's line, through a file opened before that line existed. It has
  // to land at the current end, not where this logger last stopped.
  running->info("the running launcher's next line");
  // Both loggers are let go before the file is read, as neither was flushed explicitly.
  second.reset();
  running.reset();

  auto lines = test::lines_of(test::read_file(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("running: the running launcher's first line")) << lines[0];
  EXPECT_EQ(lines[1], grown);
  EXPECT_TRUE(lines[2].ends_with("second: the second start's line")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("running: the running launcher's next line")) << lines[3];
}

// A link planted at the log's name is not followed: the file it names stays as it was, and the
// log goes to the console only.
TEST(LoggingTest, ALinkAtTheLogsNameIsNotFollowed) {
  // One size below the limit and one above it, because appending and emptying are different ways
  // to damage the linked file.
  for (std::size_t size : {std::size_t(10), std::size_t(2097153)}) {
    test::TempDir dir;
    auto victim = dir / "victim";
    test::write_file(victim, std::string(size, 'v'));
    std::filesystem::create_directories(dir / "data" / "logs");
    std::filesystem::create_symlink(victim, dir / "data" / "logs" / "launcher.log");
    auto sink = open_launcher_log(dir / "data");
    // Runs when the link was followed after all: writing a line then lets the comparison below
    // show the harm as well as the missing refusal.
    if (sink) {
      sink->set_formatter(core::log::line_formatter());
      spdlog::logger logger("pellomire_lib", sink);
      logger.info("a line");
      logger.flush();
    }
    EXPECT_EQ(sink, nullptr) << size;
    // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of text.
    EXPECT_TRUE(test::read_file(victim) == std::string(size, 'v')) << size;
  }
}

TEST(LoggingTest, NoColorTurnsColoursOffOnlyWhenNotEmpty) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied at once, because the pointer from getenv may stop being valid when the variable is
  // changed below. The checks are EXPECT and not ASSERT, so the code that puts the value back is
  // reached even when one fails.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colours());
  ::setenv("NO_COLOR", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_TRUE(console_colours());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colours());
  if (restore) {
    ::setenv("NO_COLOR", restore->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(SetupTest, LogsTheVersionAndTheDataFolderAndSetsTheVersionOnce) {
  // Has to exist before make_app_state, which writes the lines searched for below.
  test::LogCapture log;
  auto state = make_app_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(
      log.matching(std::string(" INFO pellomire_lib: Pellomire ") + core::build_info::kVersion)
          .size(),
      1u);
  EXPECT_EQ(log.matching(" INFO pellomire_lib::state: data folder: " +
                         core::path_text((*state)->data_root))
                .size(),
            1u);
  EXPECT_EQ(core::launcher_version(), core::build_info::kVersion);
  // A second setting keeps the first: the user agent and the reports carry one version a run.
  core::set_launcher_version("99.0.0");
  EXPECT_EQ(core::launcher_version(), core::build_info::kVersion);
}

// Another local user must not choose what the launcher writes where: a data folder that is not
// the player's, or that anyone may write into, is refused at start with a text naming it, and
// no log file is opened in it.
TEST(SetupTest, ADataFolderOfAnotherUserOrOpenToAllIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    bool refused;
    const char* text;  // after the folder's path
  };
  const Case cases[] = {
      {"missing", [](auto&) {}, false, ""},
      {"the player's", [](auto& root) { std::filesystem::create_directories(root); }, false, ""},
      {"open to the player's group",
       [](auto& root) {
         // The mode is set in a separate step because the umask may remove write bits from a
         // folder as it is created. Write access for the group is accepted; write access for
         // everyone is what the next case refuses.
         std::filesystem::create_directories(root);
         ::chmod(root.c_str(), 0775);
       },
       false, ""},
      {"writable by others",
       [](auto& root) {
         std::filesystem::create_directories(root);
         ::chmod(root.c_str(), 0777);
       },
       true, " может писать любой пользователь компьютера"},
      {"writable by others, sticky",
       [](auto& root) {
         // The sticky bit keeps users from deleting each other's files, but they could still
         // create new ones in the folder, so it is refused like plain 0777.
         std::filesystem::create_directories(root);
         ::chmod(root.c_str(), 01777);
       },
       true, " может писать любой пользователь компьютера"},
      {"another user's",
       [](auto& root) {
         std::filesystem::create_directories(root);
         // ASSERT inside a lambda leaves only the lambda: a failure is recorded, and the loop
         // below still goes on with this case.
         ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
       },
       true, " принадлежит другому пользователю"},
      {"a link of another user's to the player's folder",
       [](auto& root) {
         // The real folder belongs to the player and only the link does not; lchown changes the
         // link itself. The refusal therefore depends on looking at the link and not just at what
         // it leads to.
         std::filesystem::create_directories(root.parent_path() / "real");
         std::filesystem::create_symlink(root.parent_path() / "real", root);
         ASSERT_EQ(::lchown(root.c_str(), 4242, 4242), 0);
       },
       true, " принадлежит другому пользователю"},
  };
  for (const auto& c : cases) {
    // Only root can give a folder to another user.
    if (std::string(c.what).find("another user") != std::string::npos && ::geteuid() != 0) continue;
    test::TempDir home;
    // Leads make_app_state into the temporary folder. root below must be spelled exactly as
    // make_app_state derives it, or prepare would set up a folder that nobody checks.
    test::ScopedEnv env("XDG_DATA_HOME", (home / "data").string());
    auto root = home / "data" / "PellomireLauncher";
    c.prepare(root);
    auto state = make_app_state();
    EXPECT_EQ(!state.ok(), c.refused) << c.what;
    // The log opener is asked separately, since it has to refuse such a folder by itself and not
    // rely on the state having been refused first.
    EXPECT_EQ(open_launcher_log(root) == nullptr, c.refused) << c.what;
    if (c.refused) {
      if (!state.ok()) {
        EXPECT_EQ(state.error().kind(), core::ErrorKind::Other);
        EXPECT_NE(state.error().display().find(root.string() + c.text), std::string::npos)
            << state.error().display();
      }
      // Refusing must come before any folder is created inside.
      EXPECT_FALSE(std::filesystem::exists(root / "logs")) << c.what;
    }
  }
}

TEST(EventsTest, PayloadsInTheirExactForm) {
  RecordingHandle h;
  emit_pack_state(h, "main", PackState::Preparing);
  // A missing message is sent as null, not left out, so the page finds the key every time a pack
  // is closed.
  emit_remote(h, RemoteNotice{RemoteNotice::Closed{"main", std::nullopt}});
  emit_remote(h, RemoteNotice{RemoteNotice::Banned{"нарушение"}});
  emit_remote(h, RemoteNotice{RemoteNotice::SignedOut{}});
  // logger, thread and throwable are left unset and must appear as null in the payload.
  core::LogRecord rec;
  rec.message = "hi";
  rec.level = core::LogLevel::Info;
  rec.time = 1700000000000ull;
  emit_log_record(h, "main", rec);
  // The values go by position: true is slow, 30 is median, 12 is low and the final false is
  // shaders, as the expected payload shows.
  emit_tuning_hint(h, TuningHint{"main", true, core::Tier::Low, 30, 12, false});
  const std::pair<std::string, std::string> expected[] = {
      {"pellomire://state", R"({"pack":"main","state":"preparing"})"},
      {"pellomire://remote", R"({"kind":"closed","pack":"main","message":null})"},
      {"pellomire://remote", R"({"kind":"banned","message":"нарушение"})"},
      {"pellomire://remote", R"({"kind":"signedOut"})"},
      {"pellomire://log",
       R"({"pack":"main","record":{"time":1700000000000,"level":"info","logger":null,"thread":null,"message":"hi","throwable":null}})"},
      {"pellomire://tuning-hint",
       R"({"pack":"main","slow":true,"tier":"low","median":30,"low":12,"shaders":false})"},
  };
  // Stops here on a different count, so the loop cannot index past the expected list.
  ASSERT_EQ(h.events.size(), std::size(expected));
  for (std::size_t i = 0; i < h.events.size(); ++i)
    EXPECT_EQ(h.events[i], expected[i]);
}

TEST(ProgressReporterTest, ThrottleKeepsStageChangesAndCompletedSteps) {
  RecordingHandle h;
  auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  // The reporter asks this function for the time, so the test moves now by hand instead of
  // sleeping. now is captured by reference and must outlive the reporter.
  auto reporter = new_progress_reporter(h, [&] { return now; });
  using core::ProgressStage;
  auto rep = [&](ProgressStage s, std::uint64_t done, std::uint64_t total) {
    reporter->report(
        core::ProgressPayload{s, done, total, core::ProgressUnit::Bytes, std::nullopt});
  };
  struct Step {
    // Measured from t0, not from the step before.
    std::chrono::milliseconds at;
    ProgressStage stage;
    std::uint64_t done, total;
    bool sent;
  };
  const Step steps[] = {
      {0ms, ProgressStage::Content, 0, 0, true},     // first report, total 0
      {50ms, ProgressStage::Content, 1, 10, false},  // within 100 ms
      {120ms, ProgressStage::Content, 2, 10, true},  // 120 ms after the last sent
      {130ms, ProgressStage::Content, 5, 5, true},   // a completed step always passes
      {140ms, ProgressStage::Content, 0, 0, false},  // a total of 0 never counts as complete
      {141ms, ProgressStage::Java, 0, 10, true},     // a stage change, even backwards
      {200ms, ProgressStage::Java, 1, 10, false},
      {240ms, ProgressStage::Java, 2, 10, false},  // 99 ms after the last sent
      {241ms, ProgressStage::Java, 3, 10, true},   // 100 ms after the last sent
  };
  // Running count of reports that got through. It ends at 5: those at 0, 120, 130, 141 and 241 ms.
  // A dropped report does not restart the wait, so 241 ms is measured from 141 and not from 240.
  std::size_t expected = 0;
  for (const auto& s : steps) {
    now = t0 + s.at;
    rep(s.stage, s.done, s.total);
    if (s.sent) ++expected;
    EXPECT_EQ(h.events.size(), expected) << s.at.count();
  }
  EXPECT_EQ(h.events[0].second,
            R"({"stage":"content","done":0,"total":0,"unit":"bytes","detail":null})");
  // A clock that goes backwards counts as no time elapsed.
  now = t0;
  // The last report went out at 241 ms, so the difference is now -241 ms. Stage and completion
  // give no reason to send either, so only a mishandled clock could let this through.
  rep(ProgressStage::Java, 4, 10);
  EXPECT_EQ(h.events.size(), expected);
}

TEST(CloseSignalTest, ReachesOnlyThoseListening) {
  auto ch = CloseSignal::make();
  // send returns how many receivers it reached, and having none is no error.
  EXPECT_EQ(ch->send(), 0u);  // nobody listens
  auto rx = ch->subscribe();
  std::atomic<bool> got{false};
  // This lambda and waiter capture by reference and are kept in named variables, because their
  // coroutines read the captures while they run. Waiting on done keeps the test from leaving
  // before both are through.
  auto wait = [&]() -> core::runtime::Task<void> {
    co_await rx.recv();
    got = true;
  };
  std::promise<void> done;
  auto waiter = [&]() -> core::runtime::Task<void> {
    co_await wait();
    done.set_value();
  };
  core::runtime::spawn(waiter());
  // The receiver was subscribed before the send, so the message reaches it whether or not it is
  // already waiting.
  ch->send();
  // done is set after got, so once this wait returns the flag has its final value.
  done.get_future().wait();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace pellomire::app

namespace pellomire::app {
namespace {

TEST(PageAdmissionTest, HttpsEverywhereHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    const char* result;  // the normal form, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", true},
      {"HTTPS://EXAMPLE.COM/a?b#c", "https://example.com/a?b#c", true},
      {"http://localhost", "http://localhost/", true},
      {"http://127.0.0.1:8080/x?y=1", "http://127.0.0.1:8080/x?y=1", true},
      {"http://LOCALHOST:1/", "http://localhost:1/", true},
      {"http://example.com/", "лаунчер открывает только адреса https, а не http://example.com/",
       false},
      {"http://[::1]/", "лаунчер открывает только адреса https, а не http://[::1]/", false},
      {"http://localhost./", "лаунчер открывает только адреса https, а не http://localhost./",
       false},
      {"file:///etc/passwd", "лаунчер открывает только адреса https, а не file:///etc/passwd",
       false},
      {"mailto:a@b.c", "лаунчер открывает только адреса https, а не mailto:a@b.c", false},
  };
  for (const auto& c : cases) {
    auto r = admit_page_url(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    EXPECT_EQ(r.ok() ? r.value() : r.error().text, c.result) << c.url;
  }
  // Besides what does not parse: what a browser would read otherwise than the check does (it
  // takes "\\" for "/", drops tabs and line breaks, trims blanks and controls), so that the
  // host checked is always the host opened.
  const std::string refused[] = {
      "",
      "example.com",
      "http://evil.example\\@localhost/",
      "https://example.com\\path",
      "http://local\thost/",
      "http://localhost\n.evil.example/",
      "https://example.com/a b",
      " https://example.com/",
      "https://example.com/\r",
      std::string("https://example.com/\0x", 22),
      "https://example.com/\x7f",
      "https://example.com/\u0085",
      "https://example.com/\u00a0",
      "https://example.com/\u3000",
  };
  for (const std::string& bad : refused) {
    auto r = admit_page_url(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (r.ok()) continue;
    // rfind with position 0 tests for a prefix. The address must be quoted unchanged; the reason
    // after the colon is left open.
    EXPECT_EQ(r.error().text.rfind("неверный адрес " + bad + ": ", 0), 0u) << r.error().text;
  }
}

TEST_F(DispatchTest, OpenPageHandsTheNormalFormToTheOpener) {
  ASSERT_TRUE(call("open_page", R"({"url":"https://Example.com"})")->ok());
  ASSERT_EQ(handle.opened.size(), 1u);
  EXPECT_EQ(handle.opened[0], "https://example.com/");
  handle.open_error = "no browser";
  // The opener is given the normal form, but the error quotes the address as the page sent it,
  // with its capital E.
  EXPECT_EQ(error_of("open_page", R"({"url":"https://Example.com"})"),
            "не удалось открыть https://Example.com: no browser");
  // The address a browser would take for evil.example never reaches the opener.
  std::size_t opened = handle.opened.size();
  // The two backslashes in the raw string are JSON's escape for a single one, the same single
  // backslash the expected text contains.
  EXPECT_TRUE(error_of("open_page", R"({"url":"http://evil.example\\@localhost/"})")
                  .starts_with("неверный адрес http://evil.example\\@localhost/: "));
  EXPECT_EQ(handle.opened.size(), opened);
}

TEST_F(DispatchTest, FolderCommands) {
  ASSERT_TRUE(call("open_logs_folder", "{}")->ok());
  EXPECT_FALSE(std::filesystem::exists(state.data_root / "logs"));  // never created
  // An upper-case letter, a slash, a parent folder, an empty name and an overlong one. The name
  // becomes part of a path, so each is refused before a folder is made.
  for (const char* bad : {"Main", "a/b", "..", "",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(error_of("open_instance_folder", nlohmann::json{{"pack", bad}}.dump()),
              std::string("недопустимый идентификатор сборки «") + bad + "»");
  }
  EXPECT_FALSE(std::filesystem::exists(state.data_root / "instances"));
  // Unlike the logs folder, a pack's folder is created when missing. The repeated call below
  // covers the case where it already exists.
  ASSERT_TRUE(call("open_instance_folder", R"({"pack":"main"})")->ok());
  EXPECT_TRUE(std::filesystem::is_directory(state.data_root / "instances" / "main"));
  ASSERT_TRUE(call("open_instance_folder", R"({"pack":"main"})")->ok());
  EXPECT_EQ(handle.opened.back(), (state.data_root / "instances" / "main").string());
  handle.open_error = "в системе нет программы, которая открывает папки";
  EXPECT_EQ(error_of("open_logs_folder", "{}"),
            "не удалось открыть " + core::path_text(state.data_root / "logs") +
                ": в системе нет программы, которая открывает папки");
}

TEST_F(DispatchTest, ReinstallRemovesInstalledGameFilesOnly) {
  const auto& r = state.data_root;
  // A mix of what is installed and what belongs to the player or is costly to fetch again.
  // Instance two has no mods folder, which must not count as a failure.
  for (const char* f :
       {"versions/1.20.1/1.20.1.jar", "libraries/a/b.jar", "meta/m.json",
        "instances/one/mods/x.jar", "instances/one/options.txt", "instances/two/config/c.toml",
        "assets/objects/ab/abcd", "java/17/bin/java", "sync/one.json", "logs/launcher.log"}) {
    test::write_file(r / f, "x");
  }
  // A plain file where instance folders are expected: it must neither stop the removal nor be
  // removed.
  test::write_file(r / "instances" / "file-entry", "x");
  test::LogCapture log;
  ASSERT_TRUE(call("reinstall", "{}")->ok());
  for (const char* gone : {"versions", "libraries", "meta", "instances/one/mods"}) {
    EXPECT_FALSE(std::filesystem::exists(r / gone)) << gone;
  }
  for (const char* kept :
       {"instances/one/options.txt", "instances/two/config/c.toml", "assets/objects/ab/abcd",
        "java/17/bin/java", "sync/one.json", "logs/launcher.log", "instances/file-entry"}) {
    EXPECT_TRUE(std::filesystem::exists(r / kept)) << kept;
  }
  EXPECT_EQ(log.matching(" INFO pellomire_lib::commands: the modpacks were removed, they will be "
                         "installed again on the next start")
                .size(),
            1u);
  ASSERT_TRUE(call("reinstall", "{}")->ok());  // nothing left to remove
}

TEST_F(DispatchTest, ReinstallNamesThePathItCouldNotRemove) {
  const auto& r = state.data_root;
  // One file in each of three folders shows the order: versions goes first, libraries fails, and
  // meta is still there because the removal stops at the first failure.
  test::write_file(r / "versions/v/v.jar", "x");
  test::write_file(r / "libraries/locked/a.jar", "x");
  test::write_file(r / "meta/m.json", "x");
  // A file nobody may remove: read-only folder for a user, the immutable flag for root.
  auto locked = r / "libraries/locked";
  // Permission bits do not hold root back, so as root the test needs the immutable flag instead.
  bool root = ::geteuid() == 0;
  if (root) {
    if (std::system(("chattr +i '" + (locked / "a.jar").string() + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "this file system has no immutable flag";
  } else {
    // Deleting a file takes write permission on its folder, not on the file, so the folder is what
    // gets locked.
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  // The result is kept and checked after the lock is undone, so that a failing check cannot leave
  // a folder that the clean-up is unable to delete.
  auto e = error_of("reinstall", "{}");
  if (root) {
    std::system(("chattr -i '" + (locked / "a.jar").string() + "'").c_str());
  } else {
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  }
  // The text names the top folder being removed, not the locked file within it.
  EXPECT_EQ(e.rfind("не удалось удалить " + (r / "libraries").string() + ": ", 0), 0u) << e;
  EXPECT_FALSE(std::filesystem::exists(r / "versions"));
  EXPECT_TRUE(std::filesystem::exists(r / "meta/m.json"));
}

// A preparation in another launcher process holds the data folder's preparation lock: the
// reinstall removes nothing under it, and goes ahead once the lock is free.
TEST_F(DispatchTest, ReinstallRemovesNothingWhileAnotherProcessPrepares) {
  const auto& r = state.data_root;
  for (const char* f :
       {"versions/1.20.1/1.20.1.jar", "libraries/a/b.jar", "instances/one/mods/x.jar"})
    test::write_file(r / f, "x");
  // One pipe for each direction: the child reports that it holds the lock, and the parent later
  // tells it to let go.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  // Built before the fork, so the child has no need to allocate memory: other threads' locks may
  // be left held in a forked copy.
  const std::string lock_file = (r / "prepare.lock").string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes system calls only and ends with _exit, which skips the parent's exit handlers
  // and test clean-up. It also has to close its own copy of to_child's write end, or its read
  // would never see the end of the pipe and it would hold the lock forever.
  if (child == 0) {
    // The other process: takes the lock as a preparation does, says so, holds it until told.
    ::close(to_child[1]);
    ::close(from_child[0]);
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0644);
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(from_child[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char taken = 0;
  // Blocks until the child has reported, so the reinstall below cannot run before the lock is
  // taken.
  ASSERT_EQ(::read(from_child[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');

  test::LogCapture log;
  // The player reads the same text as when a pack is busy in this launcher; the log line checked
  // next tells the two apart.
  EXPECT_EQ(error_of("reinstall", "{}"),
            "Переустановка невозможна, пока сборка готовится к запуску или игра запущена: "
            "закройте игру и попробуйте снова");
  EXPECT_EQ(log.matching("another launcher process is preparing a modpack in " + r.string() +
                         ", not reinstalling")
                .size(),
            1u);
  for (const char* kept :
       {"versions/1.20.1/1.20.1.jar", "libraries/a/b.jar", "instances/one/mods/x.jar"})
    EXPECT_TRUE(std::filesystem::exists(r / kept)) << kept;

  ::close(to_child[1]);
  int status = 0;
  // Closing the pipe ended the child's read without a byte, so it exits and its lock goes with it.
  // Waiting for the exit makes certain the lock is free before the second reinstall.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(from_child[0]);
  ASSERT_TRUE(call("reinstall", "{}")->ok());
  for (const char* gone : {"versions", "libraries", "instances/one/mods"})
    EXPECT_FALSE(std::filesystem::exists(r / gone)) << gone;
}

TEST_F(DispatchTest, ReinstallRefusesWhileAPackIsBusy) {
  test::write_file(state.data_root / "versions/v/v.jar", "x");
  {
    // pack_states pairs a mutex with the map it guards. The block releases the mutex before the
    // call, since this thread then waits for a command that has to look at the same map.
    std::lock_guard lock(state.pack_states->first);
    state.pack_states->second["main"] = PackState::Running;
  }
  EXPECT_EQ(error_of("reinstall", "{}"),
            "Переустановка невозможна, пока сборка готовится к запуску или игра запущена: "
            "закройте игру и попробуйте снова");
  EXPECT_TRUE(std::filesystem::exists(state.data_root / "versions/v/v.jar"));
}

}  // namespace
}  // namespace pellomire::app
