// Regions: the rewrite table, the probe race against both API hosts of the demo community, and
// the region commands through a temporary data folder.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "community/probe.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

using community::FaultRule;
using test::NetTest;

// Checks how a region is chosen and what the choice changes. choose_region applies a named region
// directly or else races a probe against both API hosts; set_region also stores the id in the data
// folder, and settle_region starts from what is stored. They share one process-wide current
// region, which apply_region sets and rewrite_url reads, so tests set it to a known start where
// the outcome depends on it. In region_table() entry 0 is the home region "eu" and entry 1 is
// "ru". probes_in counts the probes in the request log, to tell a race from a direct choice.
std::size_t probes_in(const std::vector<community::LoggedRequest>& log) {
  std::size_t n = 0;
  for (const auto& r : log)
    n += r.path == "/api/launcher/probe";
  return n;
}

class RegionRewrite : public NetTest {};

TEST_F(RegionRewrite, HomeRegionRewritesNothing) {
  const BuildSettings& s = build_settings();
  for (const std::string& a : {s.eu_files_base + "/packs.json", s.eu_api_base, s.site_url}) {
    EXPECT_EQ(rewrite_url(a), a);
  }
  EXPECT_EQ(current_region().id, "eu");
}

TEST_F(RegionRewrite, SecondRegionRewritesOnlyWholeHomeBases) {
  const BuildSettings& s = build_settings();
  apply_region(region_table()[1]);
  EXPECT_EQ(current_region().id, "ru");
  std::string eu_api_upper = s.eu_api_base;
  // Only the five letters of the scheme change, to show that matching is by exact letter case.
  eu_api_upper.replace(0, 5, "HTTPS");
  struct Case {
    std::string in;
    std::string out;
  };
  // A base counts only when the address ends there or goes on with a slash, a question mark or a
  // hash. With "0/x" appended the text still begins with the base but names something else, so it
  // stays. substr(5) cuts off "https" to build the plain http variant.
  const Case cases[] = {
      {s.eu_api_base, s.ru_api_base},
      {s.eu_api_base + "/api/x?y=1", s.ru_api_base + "/api/x?y=1"},
      {s.eu_files_base + "?q=1", s.ru_files_base + "?q=1"},
      {s.eu_files_base + "#frag", s.ru_files_base + "#frag"},
      {s.eu_files_base + "/a/b.jar", s.ru_files_base + "/a/b.jar"},
      // The home host's name continued, a port after it, another scheme or letter case: kept.
      {s.eu_api_base + "0/x", s.eu_api_base + "0/x"},
      {s.eu_api_base + ":1/x", s.eu_api_base + ":1/x"},
      {"http" + s.eu_api_base.substr(5) + "/x", "http" + s.eu_api_base.substr(5) + "/x"},
      {eu_api_upper + "/x", eu_api_upper + "/x"},
      {s.site_url + "/x", s.site_url + "/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite_url(c.in), c.out) << c.in;

  // Going home must switch rewriting off again, not just change the reported id.
  apply_region(region_table()[0]);
  EXPECT_EQ(current_region().id, "eu");
  EXPECT_EQ(rewrite_url(s.eu_api_base + "/x"), s.eu_api_base + "/x");
}

TEST(RegionView, CompactJsonInMemberOrder) {
  Region eu = region_table()[0];
  // Compared as whole text, so member order, spacing and a null for a missing error are all fixed.
  EXPECT_EQ(region_view_to_json(region_view(eu, true, std::nullopt)),
            R"({"id":"eu","name":"Европа","auto":true,"error":null,)"
            R"("regions":[{"id":"eu","name":"Европа"},{"id":"ru","name":"Россия"}]})");
  // The quotes inside the error must come out escaped.
  EXPECT_EQ(region_view_to_json(region_view(region_table()[1], false, "x \"y\"")),
            R"({"id":"ru","name":"Россия","auto":false,"error":"x \"y\"",)"
            R"("regions":[{"id":"eu","name":"Европа"},{"id":"ru","name":"Россия"}]})");
}

class RegionProbe : public NetTest {};

TEST_F(RegionProbe, NamedRouteMakesNoRequest) {
  // Home comes last, so its pass has to switch back from "ru" rather than find the region already
  // set.
  for (const char* id : {"ru", "eu"}) {
    RegionView v = runtime::block_on(choose_region(std::string(id)));
    EXPECT_EQ(v.id, id);
    EXPECT_FALSE(v.automatic);
    EXPECT_FALSE(v.error.has_value());
    EXPECT_EQ(current_region().id, id);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(RegionProbe, FirstAnswerWinsAndTheOtherIsCancelled) {
  // Created before the race, since the line it looks for is written during choose_region.
  test::LogCapture logs;
  // The other region would answer in an hour: the race returns only because it is abandoned.
  c().faults().add(
      FaultRule{.host = "ru-api", .path = "/api/launcher/probe", .delay = std::chrono::hours(1)});
  RegionView v = runtime::block_on(choose_region(std::nullopt));
  EXPECT_EQ(v.id, "eu");
  EXPECT_TRUE(v.automatic);
  EXPECT_FALSE(v.error.has_value());
  auto lines = logs.matching("pellomire_core::region: ");
  // Exactly one line: the abandoned probe must not log an outcome of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(" INFO pellomire_core::region: region eu "
                                                     "answered the probe in [0-9]+ ms$")))
      << lines[0];
}

TEST_F(RegionProbe, FailingHomePicksTheOther) {
  c().faults().add(FaultRule{.host = "eu-api", .path = "/api/launcher/probe", .status = 500});
  apply_region(region_table()[0]);
  // An empty id counts as no choice and starts the race, just like a missing one.
  RegionView v = runtime::block_on(choose_region(std::string("")));
  EXPECT_EQ(v.id, "ru");
  EXPECT_TRUE(v.automatic);
  EXPECT_EQ(current_region().id, "ru");
  // The winner is applied as well as returned, so addresses are rewritten from here on.
  EXPECT_EQ(rewrite_url(build_settings().eu_api_base + "/a"), build_settings().ru_api_base + "/a");
}

// Both regions fail, the second one later: its text is the error and the warning.
TEST_F(RegionProbe, NoAnswerStaysHomeWithTheLastFailure) {
  struct Case {
    FaultRule first;   // fails at once
    FaultRule second;  // fails after the first
    std::string error;
  };
  const std::string probe = "/api/launcher/probe";
  // A probe succeeds only with a good status and all 65536 bytes: 204 passes the status check but
  // brings 0, and 65535 is one short. The 300 ms delay settles which host fails last, and the
  // hosts swap places between cases, so the text must follow the order of failure and not the
  // table.
  const Case cases[] = {
      {{.host = "eu-api", .path = probe, .status = 500},
       {.host = "ru-api", .path = probe, .delay = std::chrono::milliseconds(300), .status = 204},
       "Россия: пришло 0 байт из 65536"},
      {{.host = "ru-api", .path = probe, .status = 200, .body = std::string(65535, 'x')},
       {.host = "eu-api", .path = probe, .delay = std::chrono::milliseconds(300), .status = 404},
       "Европа: ответ 404 (файл не найден)"},
      {{.host = "ru-api", .path = probe, .status = 503},
       {.host = "eu-api",
        .path = probe,
        .delay = std::chrono::milliseconds(300),
        .status = 200,
        .body = std::string(65535, 'x')},
       "Европа: пришло 65535 байт из 65536"},
      {{.host = "eu-api", .path = probe, .status = 503},
       {.host = "ru-api", .path = probe, .delay = std::chrono::milliseconds(300), .status = 502},
       "Россия: ответ 502 (ошибка шлюза)"},
  };
  for (const auto& k : cases) {
    test::LogCapture logs;
    // Starting away from home shows that staying home is really applied: the current region has to
    // move from "ru" to "eu".
    apply_region(region_table()[1]);
    c().faults().add(k.first);
    c().faults().add(k.second);
    RegionView v = runtime::block_on(choose_region(std::nullopt));
    EXPECT_EQ(v.id, "eu");
    EXPECT_TRUE(v.automatic);
    // Total failure still returns a view; the cause travels in its error field.
    EXPECT_EQ(v.error, std::optional<std::string>(k.error));
    EXPECT_EQ(current_region().id, "eu");
    auto lines = logs.matching("no region answered the probe");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" WARN pellomire_core::region: no region answered the probe, "
                           "staying at home: " +
                           k.error))
        << lines[0];
  }
}

TEST_F(RegionProbe, WholeSizeBodyIsASuccess) {
  // With home failing, only the 65536-byte body can win, one byte more than the short bodies in
  // the cases above.
  c().faults().add(FaultRule{.host = "eu-api", .path = "/api/launcher/probe", .status = 500});
  c().faults().add(FaultRule{.host = "ru-api",
                             .path = "/api/launcher/probe",
                             .status = 200,
                             .body = std::string(65536, 'z')});
  RegionView v = runtime::block_on(choose_region(std::nullopt));
  EXPECT_EQ(v.id, "ru");
  EXPECT_FALSE(v.error.has_value());
}

TEST_F(RegionProbe, UnreachableRegionGivesTheClientsText) {
  BuildSettings saved = build_settings();
  BuildSettings s = saved;
  // A refused connection fails almost at once, well before the 300 ms delay on the other host.
  s.eu_api_base = "https://127.0.0.1:1";
  override_build_settings(s);
  c().faults().add(FaultRule{.host = "ru-api",
                             .path = "/api/launcher/probe",
                             .delay = std::chrono::milliseconds(300),
                             .status = 500});
  RegionView v = runtime::block_on(choose_region(std::nullopt));
  // Put back before the assertions, because a failing ASSERT leaves the test and the override
  // would outlast it.
  override_build_settings(saved);
  ASSERT_TRUE(v.error.has_value());
  EXPECT_EQ(*v.error, "Россия: ответ 500 (внутренняя ошибка сервера)");
  // The refused connection came first and was dropped for the later failure; on its own it
  // reads as the client's cause, in Russian, after the name.
  s.ru_api_base = "https://127.0.0.1:1";
  // s still has the refused eu address, so now both hosts refuse. Either may be the last, so the
  // check below skips the region's name.
  override_build_settings(s);
  RegionView both = runtime::block_on(choose_region(std::nullopt));
  override_build_settings(saved);
  ASSERT_TRUE(both.error.has_value());
  EXPECT_NE(both.error->find(": сервер отклонил соединение"), std::string::npos) << *both.error;
}

// ---------------------------------------------------------------------------------------------

class RegionCommands : public NetTest {
 protected:
  test::TempDir data_;
  // Reads the route back from disk, apart from the view a command returned. A failed read is
  // recorded as a test failure, as its empty result would otherwise look like no stored route.
  std::optional<std::string> stored_route() {
    auto cfg = runtime::block_on(read_config(data_.path()));
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? cfg->route : std::nullopt;
  }
};

TEST_F(RegionCommands, NamedRegionIsStoredAndAppliedWithoutARequest) {
  auto v = runtime::block_on(set_region(data_.path(), std::string("ru")));
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->id, "ru");
  EXPECT_FALSE(v->automatic);
  EXPECT_EQ(stored_route(), std::optional<std::string>("ru"));
  // Undoes the choice in memory only, so settle_region can get "ru" back from nowhere but the
  // stored file.
  apply_region(region_table()[0]);
  auto settled = runtime::block_on(settle_region(data_.path()));
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->id, "ru");
  EXPECT_EQ(current_region().id, "ru");
  EXPECT_TRUE(requests().empty());
}

TEST_F(RegionCommands, AnythingButANamedRegionIsStoredAsSentAndProbes) {
  // "EU" is here because ids are matched by exact letter case.
  const std::optional<std::string> ids[] = {std::nullopt, std::string("EU"), std::string(""),
                                            std::string("moon")};
  for (const auto& id : ids) {
    c().requests().clear();
    auto v = runtime::block_on(set_region(data_.path(), id));
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_TRUE(v->automatic);
    // The id is stored unchanged even when it names no region, and a missing id leaves the route
    // empty.
    EXPECT_EQ(stored_route(), id);
    // The loser may be cancelled before its request reaches the host.
    EXPECT_GE(probes_in(requests()), 1u);
  }
}

TEST_F(RegionCommands, UnreadableConfigurationFailsBothCommands) {
  std::filesystem::create_directories(config_path(data_.path()));  // a folder where the file goes
  auto settled = runtime::block_on(settle_region(data_.path()));
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::Io);
  // Starting from home makes the last check meaningful: "ru" would show only if the region were
  // applied in spite of the error.
  apply_region(region_table()[0]);
  auto set = runtime::block_on(set_region(data_.path(), std::string("ru")));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(current_region().id, "eu");
}

// A probe that ends after the player's explicit choice does not undo it. The probes are held
// until the choice has been made, however long the choice's write takes on a busy machine.
TEST_F(RegionCommands, LaterChoiceWinsOverASlowerProbe) {
  // Both probes are held under one name, so a single release lets them go together.
  for (const char* host : {"eu-api", "ru-api"}) {
    c().faults().add(FaultRule{.host = host, .path = "/api/launcher/probe", .hold = "probes"});
  }
  std::promise<Result<RegionView>> settled;
  // The captures belong to the lambda object and not to the coroutine, so settle and settled must
  // stay in scope until the task has delivered its value.
  auto settle = [&]() -> runtime::Task<void> {
    auto v = co_await settle_region(data_.path());
    settled.set_value(std::move(v));
  };
  runtime::spawn(settle());
  // Kept in a variable and asserted only at the end: leaving now would abandon a running task that
  // refers to this test's locals, with its probes still held.
  const bool probing = wait_for_requests([](const auto& log) { return probes_in(log) == 2; });
  auto chosen = runtime::block_on(set_region(data_.path(), std::string("ru")));
  // Released only after set_region has returned, so the probe's result is sure to come after the
  // choice.
  c().faults().release("probes");
  auto late = settled.get_future().get();
  ASSERT_TRUE(probing);
  ASSERT_TRUE(chosen.ok());
  ASSERT_TRUE(late.ok());
  // The slower call reports the player's choice instead of its own probe's winner, and not as
  // automatic.
  EXPECT_EQ(late->id, "ru");
  EXPECT_FALSE(late->automatic);
  EXPECT_EQ(current_region().id, "ru");
}

}  // namespace
}  // namespace pellomire::core
