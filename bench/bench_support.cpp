/*
 * Sets up and times benchmark rounds of our download against a floor of curl followed by sha1sum,
 * then prints the medians. `use_community` supplies the settings whose CA file curl needs,
 * `make_floor` builds the shell commands, `alternate` runs both sides and collects seconds per
 * round, and `print_rounds` reports them. `FirstByteSink` is separate from that path and guards
 * its times with a mutex, since reports may come from other threads.
 */
#include "bench/bench_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellomire::bench {

core::BuildSettings settings_from_json(const std::string& text) {
  std::string error;
  auto s = core::parse_build_settings(text, &error);
  if (!s) throw std::runtime_error("settings: " + error);
  return std::move(*s);
}

core::BuildSettings use_community(std::unique_ptr<community::Community>& own,
                                  community::Options options) {
  core::BuildSettings settings;
  // An empty variable counts as unset.
  if (const char* path = std::getenv("PELLOMIRE_SETTINGS"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    settings = settings_from_json(ss.str());
    std::printf("community: the running one of %s\n", path);
  } else {
    // The caller's pointer keeps the in-process community alive after this function returns, so it
    // must outlast the benchmark.
    own = community::Community::start(std::move(options));
    settings = settings_from_json(own->settings_json());
    std::printf("community: in process\n");
  }
  core::override_build_settings(settings);
  if (!settings.ca_file) throw std::runtime_error("the settings name no CA file");
  return settings;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and a new quote opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Takes its own copy to sort and needs at least one value. For an even count it gives the upper of
// the two middle values: 1, 2, 3, 4 yields 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Floor make_floor(const std::string& ca_file, const std::filesystem::path& curl_config,
                 const std::filesystem::path& folder) {
  Floor f;
  // `--fail` turns an HTTP error status into a failing exit code, which `alternate` checks;
  // otherwise an error page would count as a download.
  f.curl = fmt::format(
      "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 16 "
      "--create-dirs --cacert {} --config {}",
      shell_quote(ca_file), shell_quote(curl_config.string()));
  // Null-separated names keep files with spaces or line breaks in their names intact. The outputs
  // in the curl config must lie in `folder`, as only that folder is hashed here and emptied
  // between rounds.
  f.sha1sum = fmt::format("find {} -type f -print0 | xargs -0 sha1sum > /dev/null",
                          shell_quote(folder.string()));
  f.folder = folder;
  return f;
}

std::optional<Rounds> alternate(int count, const std::filesystem::path& ours_folder,
                                const std::function<bool()>& ours, const Floor& floor) {
  Rounds r;
  for (int round = 0; round < count; ++round) {
    // Errors while emptying are ignored, so a folder that does not exist yet is fine. Emptying
    // happens before the clock starts and is not measured.
    std::error_code ec;
    std::filesystem::remove_all(ours_folder, ec);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = ours();
    r.ours.push_back(seconds_since(t0));
    if (!ok) return std::nullopt;

    std::filesystem::remove_all(floor.folder, ec);
    auto t1 = std::chrono::steady_clock::now();
    int curl_rc = std::system(floor.curl.c_str());
    // Both times count from `t1`, so the floor includes curl: 2 s of curl and 0.5 s of hashing are
    // stored as 2.0 and 2.5.
    r.curl.push_back(seconds_since(t1));
    int sha_rc = std::system(floor.sha1sum.c_str());
    r.floor.push_back(seconds_since(t1));
    if (curl_rc != 0 || sha_rc != 0) {
      std::fprintf(stderr, "the floor's commands failed (%d, %d)\n", curl_rc, sha_rc);
      return std::nullopt;
    }
  }
  return r;
}

// Call it before each measured run; without the reset, the first byte of an earlier run would
// stay.
void FirstByteSink::start() {
  std::lock_guard lock(m_);
  start_ = std::chrono::steady_clock::now();
  first_.reset();
}

void FirstByteSink::report(core::ProgressPayload p) {
  if (!p.detail || p.done == 0) return;
  std::lock_guard lock(m_);
  // The first match wins until the next `start`. The predicate runs with the mutex held, so it
  // must not call back into this sink.
  if (first_ || !picks_(*p.detail)) return;
  first_ = seconds_since(start_);
}

std::optional<double> FirstByteSink::first_byte() const {
  std::lock_guard lock(m_);
  return first_;
}

void print_rounds(const Rounds& r, std::string_view ours_label, double megabytes, double again,
                  std::string_view again_note, const std::vector<double>& first_byte,
                  std::string_view first_byte_note) {
  // Each list must hold at least one round, as `median` requires. A ratio below 1 means our side
  // was faster: 4 s against a floor of 5 s prints 0.80, and 500 MB in those 4 s prints 125.0 MB/s.
  double ours_m = median(r.ours);
  double floor_m = median(r.floor);
  double curl_m = median(r.curl);
  std::printf("medians of %zu rounds\n", r.ours.size());
  std::printf("%-33s %7.3f s  (%6.1f MB/s)\n", fmt::format("{}, empty folder:", ours_label).c_str(),
              ours_m, megabytes / ours_m);
  std::printf("floor, curl --parallel + sha1sum: %7.3f s  (curl alone %.3f s)\n", floor_m, curl_m);
  std::printf("ratio ours / floor:               %7.2f\n", ours_m / floor_m);
  std::printf("ratio ours / curl alone: %.2f\n", ours_m / curl_m);
  if (!first_byte.empty()) {
    std::printf("first byte of the first %s: %.3f s (median)\n",
                std::string(first_byte_note).c_str(), median(first_byte));
  }
  std::printf("%-33s %7.3f s  (%s)\n", fmt::format("{}, files in place:", ours_label).c_str(),
              again, std::string(again_note).c_str());
  std::printf("rounds, ours:  ");
  for (double v : r.ours)
    std::printf(" %.3f", v);
  std::printf("\nrounds, floor: ");
  for (double v : r.floor)
    std::printf(" %.3f", v);
  std::printf("\nrounds, curl:  ");
  for (double v : r.curl)
    std::printf(" %.3f", v);
  // The raw rounds follow the medians so that outliers stay visible; this row appears only when
  // first-byte times were passed.
  if (!first_byte.empty()) {
    std::printf("\nrounds, first byte:");
    for (double v : first_byte)
      std::printf(" %.3f", v);
  }
  std::printf("\n");
}

}  // namespace pellomire::bench
