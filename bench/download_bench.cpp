// How fast download_all fetches a realistic batch, next to the floor of the same transfer done
// by curl's own parallel mode followed by sha1sum.
//
// The demo community runs in process (or the one PELLOMIRE_SETTINGS points at), the batch is
// about 2,000 generated files of mixed sizes (about 300 MB, sizes from a fixed seed), and three
// figures come out: download_all into an empty folder, the floor into another, and download_all
// again with every file in place (only the checks), with the ratios to the floor and to curl
// alone and our time to the first byte of the first file; 5 rounds unless the first argument
// says. Not a test: it asserts nothing about time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "community/community.hpp"
#include "community/gen.hpp"
#include "core/base/runtime.hpp"
#include "core/foundation/download.hpp"
#include "core/foundation/settings.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using Clock = std::chrono::steady_clock;
using bench::seconds_since;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds_wanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::unique_ptr<community::Community> own;
  fs::path work =
      fs::temp_directory_path() / fmt::format("pellomire-bench-{}", std::random_device{}());
  fs::create_directories(work);
  core::BuildSettings settings;
  try {
    settings = bench::use_community(own, {.state_dir = work / "community"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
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

  bench::Floor floor_cmds = bench::make_floor(*settings.ca_file, work / "curl.conf", floor);
  auto sink = std::make_shared<bench::FirstByteSink>([](std::string_view) { return true; });
  std::vector<double> first_byte;
  auto ours_run = [&] {
    sink->start();
    core::Status r =
        core::runtime::block_on(core::download_all(jobs, sink, core::ProgressStage::Content));
    if (!r.ok()) std::fprintf(stderr, "download_all failed: %s\n", r.error().display().c_str());
    if (auto t = sink->first_byte()) first_byte.push_back(*t);
    return r.ok();
  };
  auto rounds = bench::alternate(rounds_wanted, ours, ours_run, floor_cmds);
  if (!rounds) return 1;
  std::vector<double> cold_first_byte = first_byte;

  auto t2 = Clock::now();
  if (!ours_run()) return 1;
  double checks_s = seconds_since(t2);
  bench::print_rounds(*rounds, "download_all", static_cast<double>(total) / 1048576.0, checks_s,
                      "checks only", cold_first_byte, "file");

  std::error_code ec;
  own.reset();
  fs::remove_all(work, ec);
  return 0;
}
