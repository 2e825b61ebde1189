// The tuning commands against the demo community's catalogue: the offer for the pack the
// settings choose (on surveys built here and on this computer's own), the choice recorded in
// launcher.json with the pending tier beside it, and the hints silenced for a pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/commands/tuning_commands.hpp"
#include "community/accounts.hpp"
#include "core/accounts/auth.hpp"
#include "core/diagnostics/device.hpp"
#include "core/diagnostics/tuning.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/dirs.hpp"
#include "tests/support/command_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {
namespace {

namespace fs = std::filesystem;
using core::runtime::block_on;
using nlohmann::json;

// Each test gets a data folder of its own under `dir`, with `run` calling commands on it. A test
// usually writes launcher.json with `save`, calls a command through `ok` or `refused`, then reads
// the result back with `saved` or straight from the files. `offer_with` goes past the command's
// name and hands the offer a made-up survey.
class TuningCommandsTest : public NetTest {
 protected:
  TuningCommandsTest() : run(dir.path() / "data") {}

  const fs::path& root() const { return run.state.data_root; }
  fs::path pending(const std::string& pack) const { return core::tuning_file(root(), pack); }

  // Settings of a signed-in player who chose `pack`.
  core::Config player_on(const std::string& pack) {
    core::Config config = core::default_config();
    auto account = block_on(core::auth::authenticate(base("eu-api"), community::kDemoPlayer,
                                                     community::kDemoPassword, "client-token"));
    // A failed sign-in is recorded here but does not stop the test: the settings then come back
    // without an account, and the calling test runs on to its own checks.
    EXPECT_TRUE(account.ok()) << (account.ok() ? "" : account.error().display());
    if (account.ok()) config.account = *account;
    config.pack = pack;
    return config;
  }

  void save(const core::Config& config) {
    auto written = block_on(core::write_config(root(), config));
    // ASSERT in a void helper leaves the helper, not the test that called it. `written.error()` is
    // evaluated only on failure, as gtest streams the message in the failing branch.
    ASSERT_TRUE(written.ok()) << written.error().display();
  }

  core::Config saved() {
    auto config = block_on(core::read_config(root()));
    EXPECT_TRUE(config.ok());
    return config.ok() ? *config : core::Config{};
  }

  // The answer of a command that must succeed, as JSON.
  json ok(const std::string& name, const json& args = json::object()) {
    auto answer = run.call(name, args);
    EXPECT_TRUE(answer.ok()) << name << ": " << (answer.ok() ? "" : answer.error().text);
    // A refused command gives null JSON after the failed expectation, so a later `at` on it throws
    // and gtest reports that as well. A test that expects null still fails, because the
    // expectation above has already been recorded.
    return answer.ok() ? json::parse(answer.value()) : json();
  }

  std::string refused(const std::string& name, const json& args = json::object()) {
    auto answer = run.call(name, args);
    EXPECT_FALSE(answer.ok()) << name << " answered " << (answer.ok() ? answer.value() : "");
    // An unexpected success returns an empty string, in which a search for the expected text finds
    // nothing, so the caller's check fails too.
    return answer.ok() ? std::string() : answer.error().text;
  }

  json offer_with(core::DeviceSpecs specs) {
    // The lambda keeps its own copy of the specs and ignores both arguments, so it answers alike
    // whatever folder and number the offer passes.
    auto survey = [specs](const fs::path&, std::uint32_t) { return specs; };
    auto answer = block_on(app::tuning_offer_for(root(), survey, app::kTuningSurveyLimit));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().text);
    return answer.ok() ? json::parse(answer.value()) : json();
  }

  // Must stay declared before `run`, whose initialiser calls `dir.path()`: members are built in
  // the order of declaration and destroyed in reverse, so `run` also goes first.
  TempDir dir;
  CommandRunner run;
};

// The plan memory the command gives this computer for a tier's target.
std::uint32_t plan_memory(std::uint32_t target) {
  // The expected memory depends on the computer that runs the test, so it is computed and not
  // written out. With a target of 3072 and a sensible maximum of 2900, the minimum is 2900, and
  // taking off 2900 % 512 = 340 leaves 2560. A maximum of 700 would round down to 512 and be
  // raised to 1024.
  std::uint32_t m = std::min(target, core::max_sensible_memory());
  m -= m % 512;
  return std::max<std::uint32_t>(m, 1024);
}

TEST_F(TuningCommandsTest, TheOfferForTheTuningPackOnASurveyOfTheTest) {
  save(player_on("horizon"));
  core::DeviceSpecs specs;
  specs.memory_mb = 16384;
  specs.cpu = core::CpuInfo{"CPU", 6, 12, 3000};
  // The adapter expected in the assessment stands second, so merely taking the first in the list
  // would fail. Its 6144 MB are the "6 ГБ" of the one expected limit, while 16384 MB of memory and
  // 12 threads add no limit.
  specs.gpus = {core::GpuInfo{"Intel(R) UHD Graphics 620", "Intel Corporation", std::nullopt,
                              "2019-01-01", std::nullopt},
                core::GpuInfo{"NVIDIA GeForce RTX 3060 Laptop GPU", "NVIDIA", "31.0.15.3623",
                              "2099-01-01", 6144}};
  const json offer = offer_with(specs);
  EXPECT_EQ(offer.at("assessment"),
            json::parse(R"({"tier":"medium","gpu":{"name":"NVIDIA GeForce RTX 3060 Laptop GPU",)"
                        R"("integrated":false,"vramMb":6144},"memoryMb":16384,"threads":12,)"
                        R"("limits":["6 ГБ видеопамяти"],"driverWarning":null})"));
  ASSERT_EQ(offer.at("plans").size(), 3u);
  const json& low = offer["plans"][0];
  const json& medium = offer["plans"][1];
  const json& high = offer["plans"][2];
  EXPECT_EQ(low.at("tier"), "low");
  EXPECT_EQ(low.at("memoryMb"), plan_memory(3072));
  EXPECT_EQ(low.at("optional"),
            json::parse(R"({"distant-horizons":false,"iris":false,"sodium":true})"));
  EXPECT_EQ(low.at("game"), json::parse(R"([{"label":"Графика","value":"Быстрая"},)"
                                        R"({"label":"Дальность прорисовки","value":"8 чанков"}])"));
  EXPECT_EQ(medium.at("memoryMb"), plan_memory(4096));
  EXPECT_EQ(medium.at("optional"),
            json::parse(R"({"distant-horizons":true,"iris":true,"sodium":true})"));
  EXPECT_EQ(medium.at("game").back(),
            json::parse(R"({"label":"Distant Horizons","value":"до 128 чанков, попроще"})"));
  EXPECT_EQ(high.at("memoryMb"), plan_memory(6144));
  EXPECT_EQ(high.at("game").size(), 3u);
  // The members in the page's order.
  auto answer = block_on(app::tuning_offer_for(
      root(), [specs](const fs::path&, std::uint32_t) { return specs; }, app::kTuningSurveyLimit));
  // The raw text is checked because `json` keeps its members sorted by key: once parsed, the order
  // in which the command wrote them is lost.
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().starts_with(R"({"assessment":{"tier":"medium","gpu":{"name":)"))
      << answer.value();
  EXPECT_NE(answer.value().find(R"(,"plans":[{"tier":"low","memoryMb":)"), std::string::npos);
}

TEST_F(TuningCommandsTest, OnThisComputerTheAdapterIsNotRecognised) {
  save(player_on("horizon"));
  const json offer = ok("tuning_offer");
  const json& a = offer.at("assessment");
  EXPECT_TRUE(a.at("gpu").is_null());
  EXPECT_TRUE(a.at("driverWarning").is_null());
  // The adapter caps the verdict at medium; the memory and processor may cap it lower.
  EXPECT_NE(a.at("tier"), "high");
  // Only a medium verdict is sure to name the adapter first. When memory or processor bring it
  // down to low, the test makes no claim about the limits.
  if (a.at("tier") == "medium") {
    EXPECT_EQ(a.at("limits").at(0), "видеокарту распознать не удалось");
  }
  // The same survey is taken directly for comparison, so the test holds on a computer with any
  // amount of memory, as long as the survey can tell it.
  EXPECT_EQ(a.at("memoryMb"), core::survey_computer(root(), {}, 4096).memory_mb.value());
  EXPECT_EQ(offer.at("plans").size(), 3u);
}

TEST_F(TuningCommandsTest, APackWithNothingToTuneHasNoOffer) {
  save(player_on("main"));
  EXPECT_TRUE(ok("tuning_offer").is_null());
  // The choice comes from the pack resolution: a player who never chose gets the first pack.
  save(player_on("nothing-of-that-name"));
  EXPECT_TRUE(ok("tuning_offer").is_null());
}

TEST_F(TuningCommandsTest, TheOfferFailsWithTheSurveyOrThePackList) {
  save(player_on("horizon"));
  std::promise<void> release;
  // A shared_future can be copied into the lambda and waited on from its const call operator; a
  // plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  auto stuck = [released](const fs::path&, std::uint32_t) {
    released.wait();
    return core::DeviceSpecs{};
  };
  // The survey cannot finish before `release` is set, so the 1 ms limit is sure to run out. The
  // expected sentence still says 30 seconds: it does not follow the limit passed in.
  auto late = block_on(app::tuning_offer_for(root(), stuck, std::chrono::milliseconds(1)));
  // Lets the waiting survey end before an assertion can leave the test.
  release.set_value();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "Система не сказала, что стоит в компьютере, за 30 секунд");

  auto broken = [](const fs::path&, std::uint32_t) -> core::DeviceSpecs {
    throw std::runtime_error("no system information");
  };
  // The player reads Russian; the log keeps what went wrong.
  test::LogCapture log;
  auto failed = block_on(app::tuning_offer_for(root(), broken, app::kTuningSurveyLimit));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, core::runtime::kUnexpectedFailure);
  EXPECT_EQ(log.matching("ERROR pellomire_lib::commands: the computer survey for the tuning offer "
                         "failed: the job failed: no system information")
                .size(),
            1u);

  // A 503 on every try: one alone would be tried again and pass.
  c().faults().add({.host = "eu-files", .path = "/packs.json", .times = -1, .status = 503});
  // The settings and the computer's own survey are in order here, so the status in the refusal can
  // come only from the pack list.
  EXPECT_NE(refused("tuning_offer").find("503"), std::string::npos);
}

TEST_F(TuningCommandsTest, ApplyingATierWritesTheSettingsAndThePendingTier) {
  core::Config config = player_on("horizon");
  // 5000 is no multiple of 512, so no plan can give that number and the check below proves that
  // the tier replaced it.
  config.memory_mb = 5000;
  // `extra-mod` is not among the mods a tier switches and must survive, as must the choices of the
  // other pack. The `quiet` flag starts true so that its reset shows.
  config.optional["horizon"] = {{"iris", true}, {"extra-mod", true}};
  config.optional["main"] = {{"minimap", false}};
  config.tuning["horizon"] = core::Tuned{core::Tier::Medium, true};
  save(config);

  const json high = ok("apply_tuning", {{"tier", "high"}});
  EXPECT_EQ(high.at("memory_mb"), plan_memory(6144));
  EXPECT_EQ(high.at("optional").at("horizon"),
            json::parse(R"({"distant-horizons":true,"extra-mod":true,"iris":true,"sodium":true})"));
  EXPECT_EQ(high.at("optional").at("main"), json::parse(R"({"minimap":false})"));
  EXPECT_EQ(high.at("tuning").at("horizon"), json::parse(R"({"tier":"high","quiet":false})"));
  EXPECT_EQ(read_file(pending("horizon")), R"({"tier":"high"})");
  // The answer is the settings as saved, in get_config's form.
  EXPECT_EQ(high, ok("get_config"));
  EXPECT_EQ(saved().tuning.at("horizon").tier, core::Tier::High);

  // A tier is also accepted as an object whose one key is the tier and whose value is null, with
  // the same effect as the plain string.
  const json low = ok("apply_tuning", {{"tier", {{"low", nullptr}}}});
  EXPECT_EQ(low.at("memory_mb"), plan_memory(3072));
  EXPECT_EQ(
      low.at("optional").at("horizon"),
      json::parse(R"({"distant-horizons":false,"extra-mod":true,"iris":false,"sodium":true})"));
  EXPECT_EQ(read_file(pending("horizon")), R"({"tier":"low"})");

  // No tier: the player keeps their own settings, and nothing is pending any more.
  const json own = ok("apply_tuning", {{"tier", nullptr}});
  // The memory is still that of the low tier applied before: giving up the tier does not bring
  // back the 5000 from the start.
  EXPECT_EQ(own.at("memory_mb"), plan_memory(3072));
  EXPECT_EQ(own.at("optional"), low.at("optional"));
  EXPECT_EQ(own.at("tuning").at("horizon"), json::parse(R"({"tier":null,"quiet":false})"));
  EXPECT_FALSE(fs::exists(pending("horizon")));
  // Leaving the argument out counts as null, and doing it a second time, with no pending file left
  // to remove, succeeds as well.
  EXPECT_EQ(ok("apply_tuning").at("tuning").at("horizon"), own.at("tuning").at("horizon"));
}

TEST_F(TuningCommandsTest, AnOldStylePackGetsTheSettingsButNoPendingTier) {
  core::Config config = player_on("main");
  config.memory_mb = 2048;
  save(config);
  // A pending tier left from before stays for the launch to find.
  write_file(pending("main"), R"({"tier":"low"})");
  const json answer = ok("apply_tuning", {{"tier", "high"}});
  EXPECT_EQ(answer.at("memory_mb"), plan_memory(6144));
  // The pack offers none of the mods the tiers switch: its choices stay empty.
  EXPECT_EQ(answer.at("optional"), json::parse(R"({"main":{}})"));
  EXPECT_EQ(answer.at("tuning").at("main"), json::parse(R"({"tier":"high","quiet":false})"));
  // The choice was high, yet the file still says low: for this pack the command neither wrote nor
  // removed it.
  EXPECT_EQ(read_file(pending("main")), R"({"tier":"low"})");
  EXPECT_FALSE(fs::exists(pending("horizon")));
}

TEST_F(TuningCommandsTest, AWrongTierTouchesNothing) {
  core::Config config = player_on("horizon");
  save(config);
  const std::string before = read_file(core::config_path(root()));
  // Each reason is the part of the message that follows the common prefix; together they cover an
  // unknown name, a number, an object with a value other than null and an array.
  const std::pair<json, const char*> cases[] = {
      {"ultra", "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {5, "invalid type: integer `5`, expected enum Tier"},
      {json::parse(R"({"low":true})"), "invalid type: boolean `true`, expected unit variant"},
      {json::array({"low"}), "invalid type: sequence, expected enum Tier"},
  };
  for (const auto& [tier, reason] : cases) {
    EXPECT_EQ(refused("apply_tuning", {{"tier", tier}}),
              std::string("invalid args `tier` for command `apply_tuning`: ") + reason);
  }
  EXPECT_EQ(read_file(core::config_path(root())), before);
  // Not even the folder of the pending tiers may appear, which shows that the argument is refused
  // before anything is written.
  EXPECT_FALSE(fs::exists(root() / "tuning"));
}

TEST_F(TuningCommandsTest, AFailedSaveUndoesThePendingTier) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    json tier;
  };
  // The last case starts from `["medium"]`, a form the command does not write itself. Finding
  // those very bytes afterwards shows that the old content was put back and not written anew from
  // a tier.
  const Case cases[] = {
      {"a new tier over none", std::nullopt, "medium"},
      {"a new tier over another", R"({"tier":"low"})", "high"},
      {"no tier over one", R"(["medium"])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(player_on("horizon"));
    // Clears what the case before left, so that `before` alone decides whether a pending file
    // exists.
    fs::remove_all(root() / "tuning");
    if (c.before) write_file(pending("horizon"), *c.before);
    const std::string settings = read_file(core::config_path(root()));
    // The settings' temporary file cannot be made while a folder stands at its name.
    fs::create_directories(root() / "launcher.json.tmp" / "x");
    // The folder standing in the way holds another folder, so a plain remove or rename over it
    // fails too. The refusal has to name the path that could not be written.
    EXPECT_NE(refused("apply_tuning", {{"tier", c.tier}}).find("launcher.json.tmp"),
              std::string::npos);
    // The obstacle must go before the next round, whose own `save` writes the settings again.
    fs::remove_all(root() / "launcher.json.tmp");
    EXPECT_EQ(read_file(core::config_path(root())), settings);
    // An ASSERT, because the comparison below reads the file and needs it to be there.
    ASSERT_EQ(fs::exists(pending("horizon")), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(read_file(pending("horizon")), *c.before);
    }
    // Nothing else is left in the folder, no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "tuning"), fs::directory_iterator()),
              c.before ? 1 : 0);
  }
}

TEST_F(TuningCommandsTest, QuietingSilencesOnePackUntilTheNextChoice) {
  core::Config config = player_on("horizon");
  // One pack starts with a tier and the other with no entry: quieting keeps the first one's medium
  // and makes an entry with a null tier for the second.
  config.tuning["main"] = core::Tuned{core::Tier::Medium, false};
  save(config);

  const json first = ok("quiet_tuning", {{"pack", "horizon"}});
  EXPECT_EQ(first.at("tuning").at("horizon"), json::parse(R"({"tier":null,"quiet":true})"));
  const json second = ok("quiet_tuning", {{"pack", "main"}});
  EXPECT_EQ(second.at("tuning").at("main"), json::parse(R"({"tier":"medium","quiet":true})"));
  // Any id is taken as it is: the pack list is not asked.
  EXPECT_EQ(ok("quiet_tuning", {{"pack", "Gone Pack"}}).at("tuning").at("Gone Pack"),
            json::parse(R"({"tier":null,"quiet":true})"));
  // Read back from the file: the two packs quieted first and the unknown one each have an entry.
  EXPECT_EQ(saved().tuning.size(), 3u);

  EXPECT_EQ(refused("quiet_tuning"),
            "invalid args `pack` for command `quiet_tuning`: command quiet_tuning missing "
            "required key pack");
  // Choosing again ends the silence.
  EXPECT_EQ(ok("apply_tuning", {{"tier", "medium"}}).at("tuning").at("horizon"),
            json::parse(R"({"tier":"medium","quiet":false})"));
}

}  // namespace
}  // namespace pellomire::test
