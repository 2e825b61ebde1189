// How fast install_version puts the 1.20.1-shaped version in place from nothing, next to the
// floor of the same files fetched by curl's own parallel mode followed by sha1sum.
//
// The demo community runs in process with its full-size asset index (about 4,000 objects,
// several hundred MB), or the one PELLOMIRE_SETTINGS points at (start it with --full-assets).
// Ours: the version manifest, the version document, the libraries with the client jar and the
// logging configuration, the asset index and every object, the natives, into an empty data
// folder. The Java runtime is left out: unpacking it and asking it its version has no
// counterpart in the floor. The floor: every one of those files in one curl --parallel
// --parallel-max 16 into an empty folder, then sha1sum over them. Rounds alternate; medians are
// printed with the ratios to the floor and to curl alone, and our time to the first byte of
// the first asset object. The rounds (5 unless the first argument says) alternate. Not a test: it
// asserts nothing about time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "community/community.hpp"
#include "core/base/runtime.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/installation/install.hpp"
#include "core/installation/libraries.hpp"
#include "core/installation/meta.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVersion = "1.20.1";

// An asset object is named by its hash: 40 hexadecimal digits.
bool is_asset_object(std::string_view label) {
  if (label.size() != 40) return false;
  for (char c : label) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <class T>
T read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = core::json::from_text<T>(text);
  if (!r.ok()) throw std::runtime_error(file.string() + ": " + r.error().text());
  return std::move(r).value();
}

// Every file an installation fetches, by address, with its place under a data folder.
struct Fetch {
  std::string url;
  fs::path relative;
  std::uint64_t size = 0;
};

std::vector<Fetch> files_of(const fs::path& root) {
  auto info = read_json<core::VersionInfo>(core::meta_dir(root) / fmt::format("{}.json", kVersion));
  auto manifest_text =
      core::get_bytes(core::version_manifest_url(), core::bounds::kVersionManifest);
  auto manifest = core::runtime::block_on(std::move(manifest_text));
  if (!manifest.ok()) throw std::runtime_error(manifest.error().display());
  auto parsed = core::json::from_text<core::VersionManifest>(*manifest);
  const core::VersionEntry* entry = core::find_version(parsed->versions, kVersion);

  std::vector<core::DownloadJob> jobs;
  auto plan = core::plan_libraries(info.libraries, root, core::host_platform(), jobs);
  if (!plan.ok()) throw std::runtime_error(plan.error().display());
  (void)core::client_jar_job(info, info.id, root, jobs);
  std::optional<core::LoggingSide> logging;
  if (info.logging) logging = info.logging->client;
  (void)core::log_config_file(logging, root, jobs);
  auto index = read_json<core::AssetIndex>(core::asset_indexes_dir(root) /
                                           fmt::format("{}.json", info.asset_index->id));
  for (auto& j : core::asset_download_jobs(root, index))
    jobs.push_back(std::move(j));

  std::vector<Fetch> out;
  out.push_back({core::version_manifest_url(), "meta/version_manifest_v2.json", manifest->size()});
  out.push_back({entry->url, fs::relative(core::meta_dir(root), root) / "1.20.1.json", 0});
  out.push_back({info.asset_index->url,
                 fs::relative(core::asset_indexes_dir(root), root) /
                     fmt::format("{}.json", info.asset_index->id),
                 info.asset_index->size});
  std::map<fs::path, bool> seen;
  for (const auto& j : jobs) {
    fs::path rel = fs::relative(j.path, root);
    if (seen.emplace(rel, true).second) out.push_back({j.url, rel, j.size});
  }
  return out;
}

core::Status install_into(const fs::path& root, std::shared_ptr<core::ProgressSink> sink) {
  core::InstallOptions options;
  options.java = false;
  auto r = core::runtime::block_on(
      core::install_version(root, kVersion, options, std::move(sink), core::host_platform()));
  if (!r.ok()) return std::move(r).error();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds_wanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::unique_ptr<community::Community> own;
  fs::path work =
      fs::temp_directory_path() / fmt::format("pellomire-install-bench-{}", std::random_device{}());
  fs::create_directories(work);
  core::BuildSettings settings;
  try {
    settings = bench::use_community(
        own, {.state_dir = work / "community", .game_assets = community::GameAssets::full});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // One untimed installation: the mirror makes its full-size content on first use, and the
  // documents it leaves name the files of the floor.
  fs::path warm = work / "warm";
  auto t_warm = Clock::now();
  auto sink = std::make_shared<bench::FirstByteSink>(is_asset_object);
  if (auto r = install_into(warm, sink); !r.ok()) {
    std::fprintf(stderr, "install_version failed: %s\n", r.error().display().c_str());
    return 1;
  }
  std::printf("warm-up (the mirror makes its content): %.1f s\n", seconds_since(t_warm));
  std::vector<Fetch> files;
  try {
    files = files_of(warm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::uint64_t total = 0;
  for (const auto& f : files)
    total += f.size;
  std::printf("version %s: %zu files, %.1f MB\n", kVersion, files.size(),
              static_cast<double>(total) / 1048576.0);

  fs::path ours = work / "ours";
  fs::path floor = work / "floor";
  {
    std::ofstream config(work / "curl.conf");
    for (const auto& f : files) {
      config << "url = \"" << f.url << "\"\noutput = \"" << (floor / f.relative).string() << "\"\n";
    }
  }
  bench::Floor floor_cmds = bench::make_floor(*settings.ca_file, work / "curl.conf", floor);
  std::vector<double> first_byte;
  auto ours_run = [&] {
    sink->start();
    core::Status r = install_into(ours, sink);
    if (!r.ok()) std::fprintf(stderr, "install_version failed: %s\n", r.error().display().c_str());
    if (auto t = sink->first_byte()) first_byte.push_back(*t);
    return r.ok();
  };
  auto rounds = bench::alternate(rounds_wanted, ours, ours_run, floor_cmds);
  if (!rounds) return 1;
  std::vector<double> cold_first_byte = first_byte;

  auto t2 = Clock::now();
  if (!ours_run()) return 1;
  bench::print_rounds(*rounds, "install_version", static_cast<double>(total) / 1048576.0,
                      seconds_since(t2), "the manifest and the checks only", cold_first_byte,
                      "asset object");

  std::error_code ec;
  own.reset();
  fs::remove_all(work, ec);
  return 0;
}
