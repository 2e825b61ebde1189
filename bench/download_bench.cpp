// How fast download_all fetches a realistic batch, next to the floor of the same transfer done
// by curl's own parallel mode followed by sha1sum.
//
// The demo community runs in process (or the one PELLOMIRE_SETTINGS points at), the batch is
// about 2,000 generated files of mixed sizes (about 300 MB, sizes from a fixed seed), and three
// figures come out: download_all into an empty folder, the floor into another, and download_all
// again with every file in place (only the checks). Not a test: it asserts nothing about time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/community.hpp"
#include "community/gen.hpp"
#include "core/download.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
  std::string files_base;
  std::string ca_file;
  core::BuildSettings settings;
};

core::BuildSettings settings_from_json(const std::string& text) {
  auto j = nlohmann::json::parse(text);
  core::BuildSettings s;
  s.app_id = j.at("app_id");
  s.site_url = j.at("site_url");
  s.eu_files_base = j.at("eu_files_base");
  s.eu_api_base = j.at("eu_api_base");
  s.ru_files_base = j.at("ru_files_base");
  s.ru_api_base = j.at("ru_api_base");
  s.game_meta_base = j.at("game_meta_base");
  s.game_assets_base = j.at("game_assets_base");
  s.java_base = j.at("java_base");
  s.update_pubkey = j.at("update_pubkey");
  s.update_max_bytes = j.at("update_max_bytes");
  s.pack_pubkey = j.at("pack_pubkey");
  s.device_salt = j.at("device_salt");
  if (j.contains("ca_file") && !j.at("ca_file").is_null()) s.ca_file = j.at("ca_file");
  return s;
}

// Sizes from a fixed seed: many small files, a good number of middling ones, a few large.
std::vector<std::uint64_t> batch_sizes() {
  std::mt19937_64 rng(20240611);
  auto log_uniform = [&](double lo, double hi) {
    std::uniform_real_distribution<double> d(std::log(lo), std::log(hi));
    return static_cast<std::uint64_t>(std::exp(d(rng)));
  };
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 1700; ++i)
    sizes.push_back(log_uniform(512, 64 * 1024));
  for (int i = 0; i < 280; ++i)
    sizes.push_back(log_uniform(64 * 1024, 1024 * 1024));
  for (int i = 0; i < 20; ++i)
    sizes.push_back(log_uniform(5 * 1024 * 1024, 20 * 1024 * 1024));
  std::shuffle(sizes.begin(), sizes.end(), rng);
  return sizes;
}

class CountingSink : public core::ProgressSink {
 public:
  void report(core::ProgressPayload) override { ++reports; }
  std::uint64_t reports = 0;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main() {
  std::unique_ptr<community::Community> own;
  fs::path work =
      fs::temp_directory_path() / fmt::format("pellomire-bench-{}", std::random_device{}());
  fs::create_directories(work);
  core::BuildSettings settings;
  if (const char* path = std::getenv("PELLOMIRE_SETTINGS"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    settings = settings_from_json(ss.str());
    std::printf("community: the running one of %s\n", path);
  } else {
    own = community::Community::start({.state_dir = work / "community"});
    settings = settings_from_json(own->settings_json());
    std::printf("community: in process\n");
  }
  core::override_build_settings(settings);
  if (!settings.ca_file) {
    std::fprintf(stderr, "the settings name no CA file\n");
    return 1;
  }

  auto sizes = batch_sizes();
  std::uint64_t total = 0;
  for (auto s : sizes)
    total += s;
  std::vector<core::DownloadJob> jobs;
  fs::path ours = work / "ours";
  fs::path floor = work / "floor";
  std::ofstream config(work / "curl.conf");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string seed = fmt::format("bench{}", i);
    std::string name = fmt::format("d{:02}/f{}.bin", i % 64, i);
    std::string url = settings.eu_files_base + community::gen_path(seed, sizes[i]);
    jobs.push_back({url, ours / name, community::gen_sha1(seed, sizes[i]), sizes[i]});
    config << "url = \"" << url << "\"\noutput = \"" << (floor / name).string() << "\"\n";
  }
  config.close();
  std::printf("batch: %zu files, %.1f MB\n", jobs.size(), static_cast<double>(total) / 1048576.0);

  std::string curl = fmt::format(
      "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 16 "
      "--create-dirs --cacert {} --config {}",
      shell_quote(*settings.ca_file), shell_quote((work / "curl.conf").string()));
  std::string sha = fmt::format("find {} -type f -print0 | xargs -0 sha1sum > /dev/null",
                                shell_quote(floor.string()));

  // Rounds alternate between the two, each into an emptied folder, so neither profits from
  // going second (warm connections on the server, the page cache of the folder).
  constexpr int kRounds = 3;
  std::vector<double> ours_s, floor_s, curl_s;
  auto sink = std::make_shared<CountingSink>();
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    fs::remove_all(ours, ec);
    auto t0 = Clock::now();
    core::Status r =
        core::runtime::block_on(core::download_all(jobs, sink, core::ProgressStage::Content));
    ours_s.push_back(seconds_since(t0));
    if (!r.ok()) {
      std::fprintf(stderr, "download_all failed: %s\n", r.error().display().c_str());
      return 1;
    }

    fs::remove_all(floor, ec);
    auto t1 = Clock::now();
    int curl_rc = std::system(curl.c_str());
    curl_s.push_back(seconds_since(t1));
    int sha_rc = std::system(sha.c_str());
    floor_s.push_back(seconds_since(t1));
    if (curl_rc != 0 || sha_rc != 0) {
      std::fprintf(stderr, "the floor's commands failed (%d, %d)\n", curl_rc, sha_rc);
      return 1;
    }
  }

  auto t2 = Clock::now();
  core::Status again =
      core::runtime::block_on(core::download_all(jobs, sink, core::ProgressStage::Content));
  double checks_s = seconds_since(t2);
  if (!again.ok()) {
    std::fprintf(stderr, "second download_all failed: %s\n", again.error().display().c_str());
    return 1;
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mb = static_cast<double>(total) / 1048576.0;
  double ours_m = median(ours_s);
  double floor_m = median(floor_s);
  std::printf("medians of %d rounds\n", kRounds);
  std::printf("download_all, empty folder:       %7.3f s  (%6.1f MB/s)\n", ours_m, mb / ours_m);
  std::printf("floor, curl --parallel + sha1sum: %7.3f s  (curl alone %.3f s)\n", floor_m,
              median(curl_s));
  std::printf("ratio ours / floor:               %7.2f\n", ours_m / floor_m);
  std::printf("download_all, files in place:     %7.3f s  (checks only)\n", checks_s);
  std::printf("rounds, ours:  ");
  for (double v : ours_s)
    std::printf(" %.3f", v);
  std::printf("\nrounds, floor: ");
  for (double v : floor_s)
    std::printf(" %.3f", v);
  std::printf("\n");

  std::error_code ec;
  own.reset();
  fs::remove_all(work, ec);
  return 0;
}
