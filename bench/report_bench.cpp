// How long gather_bug_report takes over a heavy report, next to the floor of the same work done
// by the standard tools: `gzip -6` of the same two log files plus ImageMagick's
// `convert -resize 1920x1920 -quality 85` of the same three screenshots.
//
// The report: a 6 MiB game log (log4j XML events, some with stack traces, as the game writes
// them), a 1 MiB launcher log and three 3,840 x 2,160 PNG screenshots with the grain of a game
// picture, in a data folder of its own. Our figure covers everything the gathering does (the log
// tails, the parse and the rendering of the game log, the masking, the settings, the survey and
// the device id, the compression within the limit, the three screenshots made JPEGs). Rounds
// alternate between the two so that neither profits from going second; the medians and their
// ratio come out. Not a test: it asserts nothing about time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostics/bugreport.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/files.hpp"
#include "tests/support/image_support.hpp"

namespace fs = std::filesystem;
using namespace pellomire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGameLogBytes = 6 * 1024 * 1024;
constexpr std::size_t kLauncherLogBytes = 1024 * 1024;
constexpr const char* kPack = "bench";

const char* const kLoggers[] = {"net.minecraft.client.Minecraft",
                                "net.minecraft.client.renderer.texture.TextureAtlas",
                                "net.minecraftforge.fml.loading.ModSorter",
                                "com.mojang.blaze3d.audio.Library",
                                "net.minecraft.server.level.ChunkMap",
                                "me.jellysquid.mods.sodium.client.SodiumClientMod"};
const char* const kThreads[] = {"Render thread", "Server thread", "Worker-Main-3", "main",
                                "Sound engine"};
const char* const kLevels[] = {"INFO", "INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};

std::string game_log(std::mt19937& rng) {
  std::string out;
  out.reserve(kGameLogBytes + 4096);
  std::uint64_t time = 1'700'000'000'000;
  std::size_t n = 0;
  while (out.size() < kGameLogBytes) {
    time += rng() % 40;
    ++n;
    const char* level = kLevels[rng() % std::size(kLevels)];
    out += fmt::format("<log4j:Event logger=\"{}\" timestamp=\"{}\" level=\"{}\" thread=\"{}\">\n",
                       kLoggers[rng() % std::size(kLoggers)], time, level,
                       kThreads[rng() % std::size(kThreads)]);
    out += fmt::format(
        "  <log4j:Message><![CDATA[Loaded chunk [{}, {}] in {} ms, {} entities, "
        "{} block entities]]></log4j:Message>\n",
        static_cast<int>(rng() % 4000) - 2000, static_cast<int>(rng() % 4000) - 2000, rng() % 90,
        rng() % 300, rng() % 40);
    if (level[0] == 'E') {
      out +=
          "  <log4j:Throwable><![CDATA[java.lang.IllegalStateException: Tried to access a "
          "missing texture\n";
      for (int i = 0; i < 12; ++i)
        out += fmt::format("\tat net.minecraft.client.renderer.Frame{}.render(Frame.java:{})\n", i,
                           rng() % 900);
      out += "]]></log4j:Throwable>\n";
    }
    out += "</log4j:Event>\n";
    if (n % 97 == 0) out += fmt::format("[STDOUT]: plain output line {}\n", n);
  }
  return out;
}

std::string launcher_log(std::mt19937& rng) {
  std::string out;
  out.reserve(kLauncherLogBytes + 256);
  std::uint64_t us = 0;
  while (out.size() < kLauncherLogBytes) {
    us += rng() % 50'000;
    out += fmt::format(
        "2026-01-01T12:{:02}:{:02}.{:06}Z  INFO pellomire_core::download: downloaded "
        "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-{}.jar ({} bytes)\n",
        (us / 60'000'000) % 60, (us / 1'000'000) % 60, us % 1'000'000, rng() % 1000,
        rng() % 5'000'000);
  }
  return out;
}

// Sky above, ground below, blocks, and the grain of textures: what a 4K game screenshot looks
// like to the codecs.
std::string screenshot(unsigned seed) {
  std::mt19937 rng(seed);
  return test::png_file(3840, 2160, [&](std::uint32_t x, std::uint32_t y) {
    int grain = static_cast<int>(rng() % 17) - 8;
    auto c = [&](int v) { return static_cast<std::uint8_t>(std::clamp(v + grain, 0, 255)); };
    if (y < 900)
      return test::Rgba{c(110 + static_cast<int>(y / 12)), c(160 + static_cast<int>(y / 20)),
                        c(235)};
    bool block = ((x / 64) + (y / 64) + seed) % 5 == 0;
    return block ? test::Rgba{c(120), c(120), c(125)}
                 : test::Rgba{c(70 + static_cast<int>((x * 7 + y) % 30)), c(140), c(60)};
  });
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  if (auto ec = platform::write_new_file(p, bytes, false, 0644)) {
    std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), ec.message().c_str());
    std::exit(1);
  }
}

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string())
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path work =
      fs::temp_directory_path() / fmt::format("pellomire-report-bench-{}", std::random_device{}());
  const fs::path root = work / "data";
  std::mt19937 rng(20260101);
  std::printf("making the report's files...\n");
  const fs::path game = core::game_log_file(root, kPack);
  const fs::path launcher = core::logs_dir(root) / "launcher.log";
  write(game, game_log(rng));
  write(launcher, launcher_log(rng));
  std::vector<fs::path> shots;
  for (unsigned i = 0; i < 3; ++i) {
    shots.push_back(core::instance_dir(root, kPack) / "screenshots" /
                    fmt::format("shot-{}.png", i));
    write(shots.back(), screenshot(i));
  }
  std::uintmax_t png_bytes = 0;
  for (const auto& s : shots)
    png_bytes += fs::file_size(s);
  std::printf("game log %.1f MiB, launcher log %.1f MiB, three 3840x2160 PNGs of %.1f MiB\n",
              fs::file_size(game) / 1048576.0, fs::file_size(launcher) / 1048576.0,
              png_bytes / 1048576.0);

  core::Config config = core::default_config();
  config.pack = kPack;
  config.account = core::Account{"Steve", "0123456789abcdef0123456789abcdef",
                                 "bench-access-token-0123456789", "bench-client-token-0123"};

  std::string floor = fmt::format("gzip -6 -c {} {} > /dev/null", quote(launcher), quote(game));
  for (std::size_t i = 0; i < shots.size(); ++i) {
    floor += fmt::format(" && convert {} -resize 1920x1920 -quality 85 {}", quote(shots[i]),
                         quote(work / fmt::format("floor-{}.jpg", i)));
  }

  constexpr int kRounds = 5;
  std::vector<double> ours_s, floor_s;
  std::size_t body = 0;
  std::size_t images = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto report = core::gather_bug_report(root, config, std::string(kPack), {});
    ours_s.push_back(seconds_since(t0));
    if (!report.ok()) {
      std::fprintf(stderr, "gather_bug_report failed: %s\n", report.error().display().c_str());
      return 1;
    }
    body = report->body.size();
    images = report->screenshots.size();

    auto t1 = Clock::now();
    int rc = std::system(floor.c_str());
    floor_s.push_back(seconds_since(t1));
    if (rc != 0) {
      std::fprintf(stderr, "the floor's commands failed (%d)\n", rc);
      return 1;
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);

  double ours = median(ours_s);
  double theirs = median(floor_s);
  std::printf("report body %zu bytes (limit %zu), %zu screenshots\n", body, core::kMaxReportBody,
              images);
  std::printf("medians of %d rounds\n", kRounds);
  std::printf("gather_bug_report:                    %7.3f s\n", ours);
  std::printf("floor, gzip -6 + convert -resize x 3: %7.3f s\n", theirs);
  std::printf("ratio: %.2f (goal: at most 1.20)\n", ours / theirs);
  return 0;
}
