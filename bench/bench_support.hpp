// What the benchmarks share: the demo community they run against, and the floor's shell words.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "community/community.hpp"
#include "core/base/progress.hpp"
#include "core/foundation/settings.hpp"

namespace pellomire::bench {

// The community the settings file named by PELLOMIRE_SETTINGS points at, or one started in
// process (`own` then holds it) with `options`; its settings are installed for the process.
// Throws std::runtime_error when the settings name no CA file.
core::BuildSettings use_community(std::unique_ptr<community::Community>& own,
                                  community::Options options);

core::BuildSettings settings_from_json(const std::string& text);

std::string shell_quote(const std::string& s);

double seconds_since(std::chrono::steady_clock::time_point t);

double median(std::vector<double> v);

// The floor: curl's own parallel mode (16 at a time) over a config file of url/output pairs,
// then sha1sum over every file it wrote into `folder`.
struct Floor {
  std::string curl;
  std::string sha1sum;
  std::filesystem::path folder;
};
Floor make_floor(const std::string& ca_file, const std::filesystem::path& curl_config,
                 const std::filesystem::path& folder);

struct Rounds {
  std::vector<double> ours;
  std::vector<double> floor;
  std::vector<double> curl;
};

// Alternates the two `count` times, each into an emptied folder, so neither profits from going
// second (warm connections on the server, the page cache of the folder). `ours` fills
// `ours_folder` and gives false on failure (it says why itself). None when either failed.
std::optional<Rounds> alternate(int count, const std::filesystem::path& ours_folder,
                                const std::function<bool()>& ours, const Floor& floor);

// Notes when the first byte of a file the predicate picks (by its label) arrived, counted from
// the last `start`; every other report is dropped.
class FirstByteSink : public core::ProgressSink {
 public:
  explicit FirstByteSink(std::function<bool(std::string_view label)> picks)
      : picks_(std::move(picks)) {}
  void start();
  void report(core::ProgressPayload p) override;
  // Seconds, or none when no such byte came.
  std::optional<double> first_byte() const;

 private:
  std::function<bool(std::string_view)> picks_;
  mutable std::mutex m_;
  std::chrono::steady_clock::time_point start_;
  std::optional<double> first_;
};

// The medians, the ratios to the floor and to curl alone, and every round; `ours_label` names our
// side, `again` is the time of one more run of ours with everything in place. `first_byte`, when
// not empty, holds our rounds' times to the first byte of the first file that matters, named by
// `first_byte_note`.
void print_rounds(const Rounds& r, std::string_view ours_label, double megabytes, double again,
                  std::string_view again_note, const std::vector<double>& first_byte = {},
                  std::string_view first_byte_note = {});

}  // namespace pellomire::bench
