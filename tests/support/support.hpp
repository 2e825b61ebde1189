// Shared pieces of the C++ tests: temporary folders, captured log lines, settings for loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/foundation/settings.hpp"

namespace pellomire::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or removes it, given none) while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Collects the formatted log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines containing the text.
  std::vector<std::string> matching(const std::string& text) const;
  // Waits until a line containing the text has been logged; the limit only bounds a broken run.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// Settings whose hosts are fixed example addresses; tests that talk to the demo community
// install the community's own settings instead.
core::BuildSettings example_settings();

// Points the data, configuration, runtime and home folders at a temporary folder for the whole
// run, and drops proxy settings: nothing a test does may leave the machine.
void isolate_process();

std::string read_file(const std::filesystem::path& p);
// The java of a runtime unpacked into `folder` ({folder}/{top folder}/bin/java); empty when none.
std::filesystem::path java_in(const std::filesystem::path& folder);
// The text's lines without their line feeds; a final line feed starts no line.
std::vector<std::string> lines_of(const std::string& text);

// `n` printable ASCII characters that deflate cannot shrink much (no line feeds), the same for
// the same seed.
std::string noise_text(std::size_t n, unsigned seed = 1);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A small file system of its own at `folder` (a tmpfs of `bytes`), unmounted when this goes.
// Only root may mount one: elsewhere `mounted()` is false and the test skips.
class OwnDisk {
 public:
  OwnDisk(std::filesystem::path folder, std::uint64_t bytes);
  ~OwnDisk();
  OwnDisk(const OwnDisk&) = delete;
  OwnDisk& operator=(const OwnDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Leaves no room at all: the file system shrinks to what it holds, and a file takes the rest.
  bool fill();
  // Mounts it again read-only.
  bool make_read_only();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// How much more memory the process held at its most while `work` ran than just before, in MB
// (the system's high-water mark is reset first).
double peak_growth_mb(const std::function<void()>& work);
// How much more memory the process holds once `work` has run than just before, in MB.
double resident_growth_mb(const std::function<void()>& work);

// A ZIP archive with the given entries (name, bytes), written by libarchive as a jar tool would.
// Throws std::runtime_error when it cannot be written.
void write_jar(const std::filesystem::path& file,
               const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace pellomire::test
