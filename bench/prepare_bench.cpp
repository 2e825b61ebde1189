// How fast a warm preparation is: prepare_pack of the demo pack "main" with everything already
// installed, every file verified again as every Play verifies it (the version document and the
// asset index against their listed SHA-1, the client jar, the libraries, the logging
// configuration and every asset object, the loader's files and its install programs' outputs,
// the pack's files), next to the floor of the same files hashed by sha1sum, spread with xargs -P
// over every processor the process may use.
//
// The demo community runs in process with its full-size asset index (about 4,000 objects,
// several hundred MB), or the one PELLOMIRE_SETTINGS points at (start it with --full-assets).
// One untimed preparation first puts everything in place; then the two alternate, the page cache
// warm for both. Medians are printed with the ratio. Not a test: it asserts nothing about time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "community/accounts.hpp"
#include "community/community.hpp"
#include "core/accounts/auth.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/pack.hpp"
#include "core/catalogue/packs.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/url.hpp"
#include "core/installation/libraries.hpp"
#include "core/installation/loader.hpp"
#include "core/installation/meta.hpp"
#include "core/installation/prepare.hpp"
#include "core/installation/sync.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;
using core::runtime::block_on;

namespace {

class NullSink : public core::ProgressSink {
 public:
  void report(core::ProgressPayload) override {}
};

struct Bench {
  fs::path root;
  core::PackEntry pack;
  std::optional<core::PartInfo> part;
};

core::Result<core::PreparedPack> prepare(const Bench& b) {
  auto r = block_on(core::prepare_pack(b.root, b.pack, std::nullopt, std::make_shared<NullSink>(),
                                       b.part, std::nullopt, core::DefaultsAnswer::Ask));
  if (!r.ok()) return std::move(r).error();
  if (!std::holds_alternative<core::PreparedPack>(*r))
    return core::CoreError::other("the preparation asked about edited files");
  return std::get<core::PreparedPack>(std::move(*r));
}

template <class T>
T read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = core::json::from_text<T>(text);
  if (!r.ok()) throw std::runtime_error(file.string() + ": " + r.error().text());
  return std::move(r).value();
}

// Every file that a warm preparation checks by its SHA-1.
std::vector<fs::path> verified_files(const fs::path& root, const core::PreparedPack& p,
                                     const core::LoaderProfile& loader) {
  std::set<fs::path> files;
  files.insert(core::meta_dir(root) / "1.20.1.json");
  files.insert(core::asset_indexes_dir(root) / (p.version.asset_index->id + ".json"));
  std::vector<core::DownloadJob> jobs;
  auto plan = core::plan_libraries(p.version.libraries, root, core::host_platform(), jobs);
  if (!plan.ok()) throw std::runtime_error(plan.error().display());
  for (const auto& j : jobs)
    files.insert(j.path);
  files.insert(p.game.client_jar);
  if (p.game.log_config) files.insert(*p.game.log_config);
  auto index = read_json<core::AssetIndex>(core::asset_indexes_dir(root) /
                                           (p.version.asset_index->id + ".json"));
  for (const auto& j : core::asset_download_jobs(root, index))
    files.insert(j.path);
  const fs::path libs = core::libraries_dir(root);
  for (const core::Library& lib : loader.install.libraries)
    files.insert(libs / lib.downloads->artifact->path);
  auto data = core::processor_data(root, "1.20.1", loader.install.data, {});
  for (const auto& [name, value] : loader.install.data) {
    if (std::holds_alternative<core::DataFile>(value))
      files.insert(*core::loader_data_file(root, loader, name));
  }
  for (const core::Processor& pr : loader.install.processors) {
    if (!pr.outputs) continue;
    for (const auto& [file, sha1] : *pr.outputs) {
      auto expanded =
          core::substitute_processor_arg(file, libs, data.ok() ? *data : core::ProcessorData{});
      if (expanded.ok() && fs::exists(*expanded)) files.insert(*expanded);
    }
  }
  for (const core::FileEntry& f : p.manifest.files)
    files.insert(core::pack_file_target(p.game_dir, f.path));
  return {files.begin(), files.end()};
}

}  // namespace

int main() {
  std::unique_ptr<community::Community> own;
  fs::path work =
      fs::temp_directory_path() / fmt::format("pellomire-prepare-bench-{}", std::random_device{}());
  fs::create_directories(work);
  core::BuildSettings settings;
  try {
    settings = bench::use_community(
        own, {.state_dir = work / "community", .game_assets = community::GameAssets::full});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto account = block_on(core::auth::authenticate(settings.eu_api_base, community::kDemoPlayer,
                                                   community::kDemoPassword, "bench"));
  if (!account.ok()) {
    std::fprintf(stderr, "sign-in failed: %s\n", account.error().display().c_str());
    return 1;
  }
  core::remember_session(
      core::Session{*core::url_origin(settings.eu_files_base), account->access_token});
  auto index = block_on(core::fetch_pack_index(settings.eu_files_base + "/packs.json"));
  if (!index.ok()) {
    std::fprintf(stderr, "the pack index: %s\n", index.error().display().c_str());
    return 1;
  }
  Bench b;
  b.root = work / "data";
  b.pack = index->packs.front();
  if (!b.pack.parts.empty()) b.part = b.pack.parts.front();

  // Untimed: the mirror makes its full-size content, everything is fetched and installed, the
  // install programs run.
  auto t_cold = Clock::now();
  auto cold = prepare(b);
  if (!cold.ok()) {
    std::fprintf(stderr, "prepare_pack failed: %s\n", cold.error().display().c_str());
    return 1;
  }
  std::printf("first preparation (the mirror makes its content): %.1f s\n", seconds_since(t_cold));

  core::Manifest for_profile;
  for_profile.minecraft = cold->manifest.minecraft;
  for_profile.loader = cold->manifest.loader;
  auto loader = block_on(core::fetch_loader_profile(for_profile));
  if (!loader.ok()) {
    std::fprintf(stderr, "the loader profile: %s\n", loader.error().display().c_str());
    return 1;
  }
  std::vector<fs::path> files;
  try {
    files = verified_files(b.root, *cold, *loader);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::uint64_t bytes = 0;
  {
    std::ofstream list(work / "files", std::ios::binary);
    for (const auto& f : files) {
      bytes += fs::file_size(f);
      list << f.string() << '\0';
    }
  }
  // The processors this process may use, as the preparation itself does: under taskset or a
  // container's limit the machine's count would give the floor more than it has.
  const unsigned cores = core::runtime::processors();
  const std::string floor_cmd = fmt::format("xargs -0 -P {} -n 64 sha1sum < {} > /dev/null", cores,
                                            bench::shell_quote((work / "files").string()));
  std::printf("warm preparation of %s: %zu files verified, %.1f MB; floor: %s\n", b.pack.id.c_str(),
              files.size(), static_cast<double>(bytes) / 1048576.0, floor_cmd.c_str());

  constexpr int kRounds = 7;
  std::vector<double> ours;
  std::vector<double> floor;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto warm = prepare(b);
    ours.push_back(seconds_since(t0));
    if (!warm.ok()) {
      std::fprintf(stderr, "prepare_pack failed: %s\n", warm.error().display().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    if (std::system(floor_cmd.c_str()) != 0) {
      std::fprintf(stderr, "the floor failed\n");
      return 1;
    }
    floor.push_back(seconds_since(t1));
  }
  const double ours_m = bench::median(ours);
  const double floor_m = bench::median(floor);
  std::printf("medians of %d rounds\n", kRounds);
  std::printf("warm prepare_pack:                 %7.3f s\n", ours_m);
  std::printf("floor, sha1sum over %2u processors: %7.3f s\n", cores, floor_m);
  std::printf("ratio ours / floor:                %7.2f  (goal: at most 1.30)\n", ours_m / floor_m);
  std::printf("rounds, ours:  ");
  for (double v : ours)
    std::printf(" %.3f", v);
  std::printf("\nrounds, floor: ");
  for (double v : floor)
    std::printf(" %.3f", v);
  std::printf("\n");

  std::error_code ec;
  own.reset();
  fs::remove_all(work, ec);
  return 0;
}
