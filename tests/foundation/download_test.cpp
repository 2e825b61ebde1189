// Verified concurrent downloads from the demo community's file hosts into a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "community/gen.hpp"
#include "core/base/hash.hpp"
#include "core/foundation/download.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/settings.hpp"
#include "platform/files.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/player_texts.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using community::FaultRule;
using community::gen_bytes;
using community::gen_path;
using community::gen_sha1;
using test::NetTest;

// Ties the demo hosts of NetTest to a temporary folder and a sink that keeps the progress reports.
// A test makes jobs with gen_job, adds faults to the host if it needs them, calls run and then
// looks at files, requests, pauses and reports.
class Download : public NetTest {
 protected:
  // The address, the digest and the size come from the same seed and size, so an untouched job
  // succeeds. Tests change single fields afterwards to make the job disagree with what the host
  // serves.
  DownloadJob gen_job(const std::string& seed, std::uint64_t size, const std::string& name,
                      bool with_sha1 = true) {
    DownloadJob j;
    j.url = base("eu-files") + gen_path(seed, size);
    j.path = dir_ / name;
    if (with_sha1) j.sha1 = gen_sha1(seed, size);
    j.size = size;
    return j;
  }

  Status run(std::vector<DownloadJob> jobs, ProgressStage stage = ProgressStage::Minecraft) {
    return runtime::block_on(download_all(std::move(jobs), sink_, stage));
  }

  // Every file left under the folder, relative.
  std::set<std::string> files_left() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir_.path()).generic_string());
    }
    return out;
  }

  // Downloads run side by side and their requests arrive in no fixed order, so the paths are
  // sorted before a comparison.
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  // Shared with the running downloads. Tests that need only the reports of a later run put a new
  // sink here instead of clearing the old one.
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
};

TEST_F(Download, NothingToFetchReportsOnceAndLogsNothing) {
  test::LogCapture logs;
  ASSERT_TRUE(run({}).ok());
  test::write_file(dir_ / "have.bin", gen_bytes("h", 0, 100));
  // The file already has the right bytes, so this run has as little to do as the empty one before
  // it. Either way one report of 0 out of 0 must come, so that whoever waits for the stage sees it
  // end.
  ASSERT_TRUE(run({gen_job("h", 100, "have.bin")}, ProgressStage::Java).ok());
  auto reports = sink_->reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.done, 0u);
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.unit, ProgressUnit::Bytes);
    EXPECT_FALSE(r.detail.has_value());
  }
  EXPECT_EQ(reports[1].stage, ProgressStage::Java);
  EXPECT_TRUE(logs.matching("pellomire_core::download").empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Download, FetchesVerifiesAndReports) {
  test::LogCapture logs;
  std::vector<DownloadJob> jobs;
  std::uint64_t total = 0;
  for (int i = 0; i < 40; ++i) {
    // The product is taken first and then the remainder, so the sizes spread between 1 and 200000:
    // file 0 has 1 byte, file 25 has 197976 and file 26 wraps round to 5895.
    std::uint64_t size = 1 + static_cast<std::uint64_t>(i) * 7919 % 200000;
    jobs.push_back(
        gen_job("f" + std::to_string(i), size, "sub/dir/f" + std::to_string(i) + ".bin"));
    total += size;
  }
  // While a file arrives its name holds nothing, or what was there before: never a part of it.
  std::atomic<int> reported{0};
  // Atomic, so the callback may set it from whichever thread delivers a report.
  std::atomic<bool> target_early{false};
  // The callback looks at the target while f3.bin is reported as arriving. The counter goes with
  // it: without a report for that file the check of the name would have passed unused.
  sink_->on_report = [&](const ProgressPayload& p) {
    if (p.detail != "f3.bin") return;
    ++reported;
    if (fs::exists(dir_ / "sub/dir/f3.bin")) target_early = true;
  };
  ASSERT_TRUE(run(jobs).ok());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(test::read_file(jobs[i].path), gen_bytes("f" + std::to_string(i), 0, jobs[i].size));
  }
  EXPECT_EQ(files_left().size(), 40u);  // no ".part" left
  EXPECT_GT(reported.load(), 0);
  EXPECT_FALSE(target_early);
  auto reports = sink_->reports();
  ASSERT_FALSE(reports.empty());
  // The closing report has the full count and no file name, which is how a reader of the reports
  // tells it from those for single files.
  EXPECT_EQ(reports.back().done, total);
  EXPECT_EQ(reports.back().total, total);
  EXPECT_FALSE(reports.back().detail.has_value());
  for (const auto& r : reports)
    EXPECT_EQ(r.stage, ProgressStage::Minecraft);
  auto info = logs.matching("pellomire_core::download");
  // One line covers the whole batch, however many files it has. Its MB are units of 1048576 bytes,
  // with one decimal.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].ends_with(
      fmt::format(" INFO pellomire_core::download: Загрузка Minecraft: 40 files, {:.1f} MB",
                  static_cast<double>(total) / 1048576.0)))
      << info[0];
}

TEST_F(Download, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  fs::path mine = dir_ / "players-own.txt";
  test::write_file(mine, "the player's own");
  DownloadJob job = gen_job("planted", 5000, "lib/x.jar");
  fs::path temp = dir_ / "lib" / "x.jar.part";
  fs::create_directories(temp.parent_path());
  // The link takes the name at which the download collects its bytes. Writing through it would put
  // the body into the player's file, so the link has to go before the temporary file is made.
  fs::create_symlink(mine, temp);
  ASSERT_TRUE(run({job}).ok());
  EXPECT_EQ(test::read_file(mine), "the player's own");
  // symlink_status does not follow links, so this holds only if the target is a file of its own.
  // The same call below finds even a link that leads nowhere, which a plain exists would miss.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job.path)));
  EXPECT_EQ(test::read_file(job.path), gen_bytes("planted", 0, 5000));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(Download, SkipsRightFilesAndLeavesThemUntouched) {
  // Digest in capitals matches; same length but other bytes does not.
  test::write_file(dir_ / "right.bin", gen_bytes("r", 0, 1000));
  // The length is right and the bytes are not, so only the digest can tell that the file has to be
  // fetched again.
  test::write_file(dir_ / "wrong.bin", std::string(1000, 'w'));
  // Without a digest: size 0 takes any file, a size takes a file of that length.
  test::write_file(dir_ / "any.bin", "x");
  test::write_file(dir_ / "sized.bin", std::string(500, 's'));
  test::write_file(dir_ / "missized.bin", std::string(499, 's'));
  auto right = gen_job("r", 1000, "right.bin");
  std::transform(right.sha1->begin(), right.sha1->end(), right.sha1->begin(), ::toupper);
  // The time of the last write is compared later, as equal bytes alone would not show that the
  // file was left alone.
  auto before = fs::last_write_time(dir_ / "right.bin");
  std::vector<DownloadJob> jobs = {
      right,
      gen_job("w", 1000, "wrong.bin"),
      gen_job("a", 0, "any.bin", false),
      gen_job("m", 0, "missing.bin", false),
      gen_job("s", 500, "sized.bin", false),
      gen_job("z", 500, "missized.bin", false),
  };
  // gen_job was told size 0, so the address is made again with the 321 bytes the host is to serve.
  // The job itself still says 0, which means unknown.
  jobs[3].url = base("eu-files") + gen_path("m", 321);  // size unknown to the job
  ASSERT_TRUE(run(jobs).ok());
  // Three of the six jobs reach the host. The list stands in sorted order to match
  // requested_paths.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{gen_path("m", 321), gen_path("w", 1000),
                                                         gen_path("z", 500)}));
  EXPECT_EQ(fs::last_write_time(dir_ / "right.bin"), before);
  EXPECT_EQ(test::read_file(dir_ / "any.bin"), "x");
  EXPECT_EQ(test::read_file(dir_ / "missing.bin"), gen_bytes("m", 0, 321));
  EXPECT_EQ(test::read_file(dir_ / "wrong.bin"), gen_bytes("w", 0, 1000));
  EXPECT_EQ(test::read_file(dir_ / "missized.bin"), gen_bytes("z", 0, 500));
  // The total counts the jobs' sizes; the unsized job's bytes come on top.
  EXPECT_EQ(sink_->reports().back().total, 1500u);
  // The closing numbers are 1000 for wrong.bin plus 500 for missized.bin. Files already right add
  // nothing, and the 321 bytes of the unsized job do not show in this last report.
  EXPECT_EQ(sink_->reports().back().done, 1500u);
}

TEST_F(Download, TooManyRequestsWaitsWhatTheHostAsks) {
  struct Case {
    std::optional<std::string> retry_after;
    std::vector<std::chrono::milliseconds> pauses;
    std::uint64_t logged;
  };
  // The first pause is the host's and the second the usual one before a retry. 120 seconds are cut
  // to 60, while a date or a missing header gives 5. A "0" adds no pause of its own, but the line
  // about waiting is still logged, with 0 s.
  const Case cases[] = {
      {"120", {60s, 400ms}, 60},
      {"+7", {7s, 400ms}, 7},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {5s, 400ms}, 5},
      {std::nullopt, {5s, 400ms}, 5},
      {"0", {400ms}, 0},
  };
  for (const auto& k : cases) {
    test::LogCapture logs;
    pauses_->clear();
    // The rule answers one request with 429 and is then used up, so the second attempt gets the
    // file.
    c().faults().add(FaultRule{
        .host = "eu-files", .path = "/gen/busy/*", .status = 429, .retry_after = k.retry_after});
    // The file of the round before would count as already right, and then no request would meet
    // the new fault.
    fs::remove(dir_ / "busy.bin");
    ASSERT_TRUE(run({gen_job("busy", 2000, "busy.bin")}).ok());
    EXPECT_EQ(pauses_->pauses(), k.pauses) << k.retry_after.value_or("absent");
    EXPECT_EQ(
        logs.matching(fmt::format("WARN pellomire_core::download: the CDN asks us to wait {} s",
                                  k.logged))
            .size(),
        1u);
    auto retry = logs.matching("busy.bin : attempt 1 failed (429 от " + base("eu-files") +
                               gen_path("busy", 2000) + "), retrying in 400ms");
    EXPECT_EQ(retry.size(), 1u);
  }
}

TEST(DownloadRules, RetryAfterAndPauseTexts) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t seconds;
  };
  // One leading plus is taken, but a second one, a minus, a fraction or a trailing unit makes the
  // header unreadable and gives 5. So does 18446744073709551616, which is 2^64 and one too many
  // for 64 bits: a number that does not fit falls back to 5 and is not cut to 60 as 61 is.
  const Case cases[] = {
      {"30", 30},
      {"+30", 30},
      {"61", 60},
      {"0", 0},
      {"++3", 5},
      {"-3", 5},
      {"3.5", 5},
      {"", 5},
      {"3 s", 5},
      {"\xd0\xb0", 5},
      {"18446744073709551616", 5},
      {std::nullopt, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::retry_after_seconds(c.header), c.seconds) << c.header.value_or("none");
  EXPECT_EQ(http::format_pause(400ms), "400ms");
  EXPECT_EQ(http::format_pause(800ms), "800ms");
  // From one second on the pause is written in seconds, with a decimal only where it is needed;
  // shorter ones stay in milliseconds.
  EXPECT_EQ(http::format_pause(1600ms), "1.6s");
  EXPECT_EQ(http::format_pause(2000ms), "2s");
  EXPECT_EQ(file_label("/a/b/c.jar"), "c.jar");
  // A path that ends in a slash has no file name, so the whole path serves as the label instead of
  // an empty one.
  EXPECT_EQ(file_label("/a/b/"), "/a/b/");
}

TEST_F(Download, NoScriptedFaultLeavesThePlayerEnglishToRead) {
  const auto english = test::english_a_player_must_not_read();
  // The helper gives back the first English it finds, or nothing. The label names the fault, as a
  // text alone would not show which one led to it.
  auto check = [&](const std::string& what, const CoreError& e) {
    const std::string text = e.display();
    EXPECT_EQ(test::english_in(text, english), std::nullopt) << what << ": " << text;
  };
  const std::uint64_t size = 4000;
  // The same fault is met in two ways, by a document read into memory and by a file written to
  // disk, since the two can report it in different words. Some faults may be overcome by a retry,
  // so a success is passed over and not counted as a failure.
  for (const auto& [what, fault] : test::fault_kinds()) {
    c().faults().clear();
    FaultRule rule = fault;
    rule.path = gen_path("walk", size);
    c().faults().add(rule);
    auto doc = runtime::block_on(get_bytes(base("eu-files") + rule.path, size, "документ"));
    if (!doc.ok()) check(what + " (document)", doc.error());
    // A file fetched in an earlier round would be skipped and the fault would go unmet.
    fs::remove_all(dir_ / "walk.bin");
    Status file = run({gen_job("walk", size, "walk.bin")});
    if (!file.ok()) check(what + " (file)", file.error());
  }
  c().faults().clear();

  // No server at all, and no room on the disk.
  auto refused = runtime::block_on(get_bytes("https://127.0.0.1:1/x", size, "документ"));
  ASSERT_FALSE(refused.ok());
  check("no server", refused.error());
  // These two errors are made directly, as provoking them needs a full disk or a run under a user
  // without the rights.
  check("a full disk",
        CoreError::io(dir_ / "x", std::make_error_code(std::errc::no_space_on_device)));
  check("no permission",
        CoreError::io(dir_ / "x", std::make_error_code(std::errc::permission_denied)));
}

TEST_F(Download, BrokenBodiesAreRetriedThenFailWithoutLeavingAnything) {
  struct Case {
    FaultRule fault;
    ErrorKind kind;
  };
  // The first body ends after 30000 of 100000 bytes and is a network error; the second is complete
  // in length but has a wrong byte, which only the digest shows. A times value of -1 keeps the
  // fault in place for all attempts.
  const Case cases[] = {
      {{.host = "eu-files", .path = "/gen/bad/*", .times = -1, .cut_after = 30000},
       ErrorKind::Http},
      {{.host = "eu-files", .path = "/gen/bad/*", .times = -1, .wrong_bytes = 1},
       ErrorKind::ChecksumMismatch},
  };
  for (const auto& k : cases) {
    test::LogCapture logs;
    pauses_->clear();
    c().faults().clear();
    c().requests().clear();
    c().faults().add(k.fault);
    // These bytes do not match the job, so the download starts, but they must stay until a
    // verified file can take their place.
    test::write_file(dir_ / "bad.bin", "old content");
    Status r = run({gen_job("bad", 100000, "bad.bin")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), k.kind);
    // Each pause is twice the one before it. Three pauses lie between four attempts, which is the
    // number of requests checked next.
    EXPECT_EQ(pauses_->pauses(), (std::vector<std::chrono::milliseconds>{400ms, 800ms, 1600ms}));
    EXPECT_EQ(requests().size(), 4u);
    // The old file stays as it was, and no temporary file is left.
    EXPECT_EQ(files_left(), std::set<std::string>{"bad.bin"});
    EXPECT_EQ(test::read_file(dir_ / "bad.bin"), "old content");
    std::string shown = r.error().display();
    // The log keeps the library's words.
    std::string logged = log_core_error(r.error());
    // Only the first three failures announce a retry. The fourth is final and is logged once as an
    // error with the same cause.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const char* pause = attempt == 1 ? "400ms" : attempt == 2 ? "800ms" : "1.6s";
      EXPECT_EQ(logs.matching(fmt::format("WARN pellomire_core::download: bad.bin : attempt {} "
                                          "failed ({}), retrying in {}",
                                          attempt, logged, pause))
                    .size(),
                1u)
          << attempt << " " << logged;
    }
    EXPECT_EQ(logs.matching("ERROR pellomire_core::download: failed to download bad.bin: " + logged)
                  .size(),
              1u);
    if (k.kind == ErrorKind::ChecksumMismatch) {
      EXPECT_TRUE(shown.starts_with("контрольная сумма не совпала для " +
                                    path_text(dir_ / "bad.bin") + ": ожидали " +
                                    gen_sha1("bad", 100000) + ", получили "))
          << shown;
    } else {
      EXPECT_NE(logged.find("error reading response body"), std::string::npos) << logged;
      // The cut may be noticed as a broken body or as a wait that ran out, so either text is
      // accepted. Which of them comes is not fixed by this test.
      EXPECT_TRUE(shown.ends_with(": ответ сервера оборвался: данные пришли не целиком") ||
                  shown.ends_with(": сервер перестал присылать данные: время ожидания вышло"))
          << shown;
    }
  }
}

// 100000 bytes are 97.66 units of 1024, which the message rounds to 98 КБ. The limit in the text
// is thus the size the job gives and not what the host sent.
TEST_F(Download, ABodyPastTheFilesSizeIsRefusedAtTheFirstByteAndRetriedLikeAWrongDigest) {
  constexpr std::uint64_t kSize = 100000;
  struct Case {
    const char* what;
    FaultRule fault;
    bool announced;  // refused at its head, before any of the body is taken
  };
  // The first body gives itself away by its announced length. The second hides it and is a single
  // byte too long, so the bytes have to be counted as they come. The third has no end, and without
  // that count the attempt would not finish.
  const Case cases[] = {
      {"five megabytes announced", {.status = 200, .generated_bytes = 5 << 20}, true},
      {"one byte more, its length untold",
       {.status = 200, .generated_bytes = kSize + 1, .hide_length = true},
       false},
      {"a body without end", {.status = 200, .endless = true}, false},
  };
  for (const Case& k : cases) {
    pauses_->clear();
    c().faults().clear();
    c().requests().clear();
    // The table's rule is a shared constant, so a copy is completed with what the rows have in
    // common: the host, the path and the lasting repetition.
    FaultRule fault = k.fault;
    fault.host = "eu-files";
    fault.path = "/gen/big/*";
    fault.times = -1;
    c().faults().add(fault);
    // The loop at the end judges all reports of the sink, so those of an earlier row must not be
    // among them.
    sink_ = std::make_shared<test::RecordingSink>();
    test::write_file(dir_ / "big.bin", "old content");
    DownloadJob job = gen_job("big", kSize, "big.bin");
    Status r = run({job});
    ASSERT_FALSE(r.ok()) << k.what;
    ASSERT_EQ(r.error().display(), "слишком большой ответ от " + job.url + ": больше 98 КБ")
        << k.what;
    EXPECT_EQ(pauses_->pauses(), (std::vector<std::chrono::milliseconds>{400ms, 800ms, 1600ms}))
        << k.what;
    EXPECT_EQ(requests().size(), 4u) << k.what;
    EXPECT_EQ(files_left(), std::set<std::string>{"big.bin"}) << k.what;
    EXPECT_EQ(test::read_file(dir_ / "big.bin"), "old content") << k.what;
    // Not a byte past the size was taken (nor any at all when the length told it).
    for (const auto& p : sink_->reports()) {
      // With an announced length the count has to stay at 0. Otherwise up to 100000 bytes may be
      // counted, but not the one after them.
      EXPECT_LE(p.done, k.announced ? 0 : kSize) << k.what;
    }
  }
}

TEST_F(Download, AFileOfUnknownSizeStopsAtTheBuildsBound) {
  BuildSettings saved = build_settings();
  BuildSettings small = saved;
  small.download_max_bytes = 256 << 10;
  override_build_settings(small);
  // The settings hold for the whole process. Restoring them in a destructor also works when an
  // ASSERT returns early, so later tests do not run with the small bound.
  struct Restore {
    BuildSettings s;
    ~Restore() { override_build_settings(s); }
  } restore{saved};

  c().faults().add(FaultRule{
      .host = "eu-files", .path = "/endless.bin", .times = -1, .status = 200, .endless = true});
  // No digest and size 0, so the job itself sets no limit and the bound of 256 << 10 = 262144
  // bytes is what ends the endless body.
  DownloadJob job{base("eu-files") + "/endless.bin", dir_ / "endless.bin", std::nullopt, 0};
  Status r = run({job});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "слишком большой ответ от " + job.url + ": больше 256 КБ");
  EXPECT_TRUE(files_left().empty());
  for (const auto& p : sink_->reports())
    EXPECT_LE(p.done, 256u << 10);

  // Within the bound such a file arrives as usual.
  DownloadJob unsized = gen_job("unsized", 200000, "unsized.bin", false);
  // Set after gen_job has made the address, so the host still serves 200000 bytes, below the bound
  // of 262144, while the job calls the size unknown.
  unsized.size = 0;
  ASSERT_TRUE(run({unsized}).ok());
  EXPECT_EQ(test::read_file(dir_ / "unsized.bin"), gen_bytes("unsized", 0, 200000));
}

// A disk that fills while a body arrives ends that download with the file it was writing, at
// once and without a retry, and leaves nothing behind: neither the part written nor a file at
// the name. A temporary name that cannot be made a file fails the same way.
TEST_F(Download, AWriteThatFailsEndsTheDownloadAndLeavesNothing) {
  const fs::path disk_folder = dir_ / "disk";
  // The disk has 1 MiB and the body 3 MiB, so the space runs out in the middle of the writing.
  // Mounted on a folder of its own, it leaves the rest of the test folder writable for the second
  // job.
  test::OwnDisk disk(disk_folder, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a file system of its own";
  // Of a size the room check cannot count, and several hand-overs long.
  DownloadJob big = gen_job("toobig", 3 << 20, "disk/big.bin", false);
  // A known size would be refused by the room check before the first request, and the failing
  // write would not be reached.
  big.size = 0;
  DownloadJob blocked = gen_job("blocked", 5000, "blocked.bin");
  // A folder takes the temporary name of the second job, so no file can be opened there although
  // the disk has room.
  fs::create_directories(dir_ / "blocked.bin.part");
  for (const DownloadJob& job : {big, blocked}) {
    Status r = run({job});
    ASSERT_FALSE(r.ok()) << job.path;
    ASSERT_EQ(r.error().kind(), ErrorKind::Io) << r.error().display();
    fs::path temp = job.path;
    temp += ".part";
    // The error names the temporary file, because that is what could not be written; the target
    // was not touched yet.
    EXPECT_EQ(r.error().as<CoreError::Io>()->path, temp);
    EXPECT_FALSE(fs::exists(job.path));
    EXPECT_TRUE(pauses_->pauses().empty());
  }
  EXPECT_TRUE(fs::is_empty(disk_folder));
  // One request for each job: a failed write is not treated like a failed transfer, since fetching
  // again would meet the same disk.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Download, FailedAttemptTakesItsBytesBackFromTheCount) {
  // One attempt breaks off after 150000 of 400000 bytes, and the next gets the whole file.
  c().faults().add(FaultRule{.host = "eu-files", .path = "/gen/cut/*", .cut_after = 150000});
  ASSERT_TRUE(run({gen_job("cut", 400000, "cut.bin")}).ok());
  auto reports = sink_->reports();
  std::uint64_t peak = 0;
  bool went_down = false;
  for (const auto& r : reports) {
    // A count below the highest one seen so far means that bytes were taken back, as when 0
    // follows 100000. Without it the last report would stand above 400000, as the broken attempt
    // would be counted with the full one.
    if (r.done < peak) went_down = true;
    peak = std::max(peak, r.done);
  }
  EXPECT_TRUE(went_down);
  EXPECT_EQ(reports.back().done, 400000u);
  EXPECT_EQ(pauses_->pauses(), std::vector<std::chrono::milliseconds>{400ms});
  EXPECT_EQ(test::read_file(dir_ / "cut.bin"), gen_bytes("cut", 0, 400000));
}

TEST_F(Download, RefusalIsNotRetried) {
  // The refusal would last for all attempts, so the single request and the empty list of pauses
  // show that 403 is taken as final, unlike 429.
  c().faults().add(
      FaultRule{.host = "eu-files", .path = "/gen/deny/*", .times = -1, .status = 403});
  auto job = gen_job("deny", 10, "deny.bin");
  Status r = run({job});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Сервер отказал в доступе к " + job.url);
  EXPECT_TRUE(pauses_->pauses().empty());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Download, ParentThatCannotBeMadeEndsAtOnce) {
  test::write_file(dir_ / "plain", "a file, not a folder");
  // "plain" is a file, so no folder can be made below it. Folders come before requests, which is
  // why the host sees nothing, and the error names the folder and not the file.
  auto job = gen_job("p", 10, "plain/sub/x.bin");
  Status r = run({job});
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().as<CoreError::Io>()->path, dir_ / "plain/sub");
  EXPECT_TRUE(pauses_->pauses().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Download, OneJobPerTarget) {
  auto a = gen_job("d", 100, "d.bin");
  auto same = a;
  // The second job is written differently but means the same: the digest in capitals, and a path
  // with a dot in it. Both have to be normalised before the comparison, or two downloads would
  // write to one target.
  std::transform(same.sha1->begin(), same.sha1->end(), same.sha1->begin(), ::toupper);
  same.path = dir_.path() / "." / "d.bin";
  ASSERT_TRUE(run({a, same}).ok());
  EXPECT_EQ(requests().size(), 1u);

  // The first half leaves a request and a finished file behind. Both are removed, so that the
  // checks at the end speak of the refused pairs alone.
  c().requests().clear();
  fs::remove(dir_ / "d.bin");
  auto other = gen_job("e", 100, "d.bin");
  // The bytes would be the same, but a job without a digest next to one with a digest counts as a
  // contradiction too. Neither job of such a pair is started.
  auto unverified = gen_job("d", 100, "d.bin", false);
  for (const auto& second : {other, unverified}) {
    Status r = run({a, second});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "файл " + path_text(second.path) +
                  " указан для загрузки дважды с разными контрольными суммами");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "d.bin"));
}

// One download fails at once while the others are still arriving slowly: they are stopped,
// their temporary files removed, and right files already there are left alone. The slow bodies
// would take hours to arrive, so a batch that waited for them would never return.
TEST_F(Download, FirstFailureStopsTheOthersAndCleansUp) {
  c().faults().add(FaultRule{.host = "eu-files",
                             .path = "/gen/slow/*",
                             .times = -1,
                             .slow = community::SlowBody{4096, std::chrono::hours(1)}});
  // The delay gives the slow downloads time to begin, so there is something to stop and clean up
  // when the refusal comes.
  c().faults().add(
      FaultRule{.host = "eu-files", .path = "/gen/denied/*", .delay = 200ms, .status = 403});
  test::write_file(dir_ / "kept.bin", gen_bytes("k", 0, 50));
  std::vector<DownloadJob> jobs = {gen_job("k", 50, "kept.bin")};
  // The sizes differ by one byte, which gives each job an address and a digest of its own although
  // they share a seed and so fall under one fault rule.
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(
        gen_job("slow", 100000 + static_cast<std::uint64_t>(i), "s" + std::to_string(i) + ".json"));
  }
  jobs.push_back(gen_job("denied", 10, "denied.bin"));
  test::LogCapture logs;
  Status r = run(jobs);
  ASSERT_FALSE(r.ok());
  // A 403 comes out as an Auth error. It is the cause that must reach the caller, and not an error
  // from one of the downloads stopped because of it.
  EXPECT_EQ(r.error().kind(), ErrorKind::Auth);
  EXPECT_EQ(files_left(), std::set<std::string>{"kept.bin"});
  // The stopped downloads say nothing.
  EXPECT_EQ(logs.matching("ERROR").size(), 1u);
  EXPECT_TRUE(logs.matching("WARN").empty());
}

// Groups handed to one queue while it runs are fetched as one stream: one byte count, a total
// that counts what was reserved for a later group from the start, and one closing report.
TEST_F(Download, AQueueTakesJobsWhileItRuns) {
  test::LogCapture logs;
  std::vector<DownloadJob> first, second;
  std::uint64_t first_total = 0, second_total = 0;
  for (int i = 0; i < 20; ++i) {
    // The sizes grow from 1000 to 58019 bytes, and those of the second group are 7 larger. That
    // makes 590190 and 590330 bytes in all, so a mix-up of the two groups would show in the
    // totals.
    std::uint64_t size = 1000 + static_cast<std::uint64_t>(i) * 3001;
    first.push_back(gen_job("q" + std::to_string(i), size, "libs/q" + std::to_string(i) + ".jar"));
    first_total += size;
    second.push_back(gen_job("o" + std::to_string(i), size + 7,
                             "objects/o" + std::to_string(i % 4) + "/o" + std::to_string(i)));
    second_total += size + 7;
  }
  constexpr std::uint64_t kReserved = 123456;
  // The captures live in the lambda object and not in the coroutine. It is called inside the
  // block_on expression and lasts until that ends, so the references hold for the whole run.
  auto all = runtime::block_on([&]() -> runtime::Task<Status> {
    DownloadQueue queue(sink_, ProgressStage::Minecraft);
    // The reservation comes before the first group, so the total already has the later bytes in it
    // and does not jump up when they are added.
    queue.reserve(kReserved);
    queue.add(first);
    // The second argument gives the reserved bytes back in exchange for the real sizes. Left out,
    // the closing total would be 123456 too high.
    queue.add(second, kReserved);
    Status r = co_await queue.finish();
    co_return r;
  }());
  ASSERT_TRUE(all.ok()) << all.error().display();
  for (const auto& group : {first, second}) {
    for (const auto& job : group)
      EXPECT_TRUE(runtime::block_on(file_has_sha1(job.path, *job.sha1))) << job.path;
  }
  EXPECT_EQ(files_left().size(), 40u);
  auto reports = sink_->reports();
  ASSERT_FALSE(reports.empty());
  // Until the second group is looked at, the total holds the bytes reserved for it.
  EXPECT_TRUE(reports.front().total == first_total + kReserved ||
              reports.front().total == first_total + second_total)
      << reports.front().total;
  EXPECT_EQ(reports.back().done, first_total + second_total);
  EXPECT_EQ(reports.back().total, first_total + second_total);
  // A report without a file name closes a run. Two of them would mean that the groups were
  // finished separately and the stage seemed to end twice.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const ProgressPayload& p) { return !p.detail; }),
            1);
  // Progress is shared, but the log has one line for each group, and both have 20 files.
  EXPECT_EQ(logs.matching("Загрузка Minecraft: 20 files").size(), 2u);

  // A queue stopped by its caller leaves no temporary file and says nothing more.
  c().faults().add(FaultRule{.host = "eu-files",
                             .path = "/gen/slow/*",
                             .times = -1,
                             .slow = community::SlowBody{4096, std::chrono::hours(1)}});
  sink_ = std::make_shared<test::RecordingSink>();
  runtime::OneShot<bool> arriving;
  // The first report is the sign that bytes arrive. The coroutine below waits for it, as
  // cancelling earlier would pass without a file having been begun.
  sink_->on_report = [&](const ProgressPayload&) { arriving.send(true); };
  runtime::block_on([&]() -> runtime::Task<void> {
    DownloadQueue queue(sink_, ProgressStage::Minecraft);
    queue.add({gen_job("slow", 200000, "slow/a.bin"), gen_job("slow", 200001, "slow/b.bin")});
    // Only once bytes arrive is there a temporary file to clean up.
    co_await arriving.receive();
    // Awaited, so the stopped downloads have removed their files before the queue goes away and
    // the checks look at the folder.
    co_await queue.cancel();
  }());
  EXPECT_FALSE(fs::exists(dir_ / "slow/a.bin.part"));
  EXPECT_FALSE(fs::exists(dir_ / "slow/b.bin.part"));
  EXPECT_FALSE(fs::exists(dir_ / "slow/a.bin"));
}

// Before a byte is fetched, the sizes the documents give are held against the disk: a size an
// unsigned document gives is bounded by the build, and the sizes to fetch are summed against the
// room on the file system. Nothing is requested and nothing is written.
TEST_F(Download, SizesThatCannotFitAreRefusedBeforeAnyRequest) {
  platform::FreeSpace room;
  // free_space returns an error that is false on success, so the negative check means that the
  // room is known.
  ASSERT_FALSE(platform::free_space(dir_.path(), room));
  const std::uint64_t bound = build_settings().unsigned_file_max_bytes;
  // The address is made for 1000 bytes and the size is then replaced, so the job claims something
  // the host does not serve. That does no harm here, as the host must not be asked at all.
  auto sized = [&](const std::string& name, std::uint64_t size, bool size_signed) {
    DownloadJob j = gen_job(name, 1000, name);
    j.size = size;
    j.size_signed = size_signed;
    return j;
  };
  // Each of these alone fits the disk; the two together do not.
  const std::uint64_t part = room.available / 10 * 6;
  struct Case {
    std::vector<DownloadJob> jobs;
    std::string starts;
  };
  // The first size is refused for being above the build's bound for unsigned sizes, whatever room
  // the disk has. The other jobs are marked as signed, so that bound does not apply and the room
  // decides.
  std::vector<Case> cases = {
      {{sized("lib.jar", 1'000'000'000'000, false)},
       "для файла " + path_text(dir_ / "lib.jar") + " документ без подписи указывает размер " +
           byte_size_text(1'000'000'000'000) + ", а больше " + byte_size_text(bound) +
           " лаунчер не загружает"},
      {{sized("huge.bin", std::uint64_t{1} << 60, true)},
       "на диске не хватает места: нужно " + byte_size_text(std::uint64_t{1} << 60) +
           ", свободно "},
      {{sized("a.bin", part, true), sized("b.bin", part, true)},
       "на диске не хватает места: нужно " + byte_size_text(2 * part) + ", свободно "},
  };
  for (const Case& k : cases) {
    Status r = run(k.jobs);
    ASSERT_FALSE(r.ok());
    // The free space may change between the measurement and the run, so the text is compared up to
    // that number, and its end with the folder separately.
    EXPECT_TRUE(r.error().display().starts_with(k.starts)) << r.error().display();
    if (k.starts.starts_with("на диске")) {
      EXPECT_TRUE(r.error().display().ends_with("(папка " + path_text(dir_.path()) + ")"))
          << r.error().display();
    }
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(files_left().empty());
}

TEST(DownloadLogConfig, MakesOneJobUnderLogConfigs) {
  std::vector<DownloadJob> jobs;
  // No logging entry is a valid case: the result is ok, has no path in it and adds no job.
  auto none = log_config_file(std::nullopt, "/data", jobs);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(jobs.empty());

  LoggingSide side{"-Dlog4j.configurationFile=${path}",
                   {"client-1.12.xml", "bd65e7d2e3c237be76cfbef4c2405033d7f91521", 888,
                    "https://meta.example/client-1.12.xml"},
                   "log4j2-xml"};
  auto made = log_config_file(side, "/data", jobs);
  ASSERT_TRUE(made.ok());
  // The first star opens the result and the second the optional path. The root is made up, since
  // only a path and a job are produced and nothing is fetched yet.
  EXPECT_EQ(**made, fs::path("/data/log_configs/client-1.12.xml"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].url, side.file.url);
  EXPECT_EQ(jobs[0].path, **made);
  EXPECT_EQ(jobs[0].sha1, std::optional<std::string>(side.file.sha1));
  EXPECT_EQ(jobs[0].size, 888u);

  // The id becomes a file name below log_configs, so one that has a slash, steps up a folder or is
  // empty gives an error. The count after the loop shows that a refused id adds no job.
  for (const char* bad : {"../escape.xml", "a/b.xml", "..", ""}) {
    side.file.id = bad;
    EXPECT_FALSE(log_config_file(side, "/data", jobs).ok()) << bad;
  }
  EXPECT_EQ(jobs.size(), 1u);

  // The same record read from JSON: the file's details are nested under "file", and the size comes
  // from there.
  auto parsed = json::from_text<LoggingSide>(
      R"({"argument":"-D${path}","file":{"id":"c.xml","sha1":"ab","size":5,"url":"u"},"type":"t"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->file.size, 5u);
}

}  // namespace
}  // namespace pellomire::core
