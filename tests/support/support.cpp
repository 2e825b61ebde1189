/*
 * Gives the tests resources that clean up after themselves, plus helpers for files, archives and
 * memory figures. TempDir, ScopedEnv, LogCapture and OwnDisk change something in the constructor
 * and undo it in the destructor, so a test that returns early still leaves things as they were.
 * Log lines travel from the core log into a sink, which stores them under its mutex and wakes
 * whoever waits for a text. Environment changes apply to the whole process, and isolate_process
 * makes its own last for the entire run.
 */
#include "tests/support/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/base/log.hpp"

namespace pellomire::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("pellomire-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // True comes back only when this call made the folder, so a name already taken leads to a new
    // draw and two tests cannot share one.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away from the folder, and without them its entries
  // could not be deleted. Errors go into `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied before setenv below, which may invalidate the pointer from getenv. An unset variable
  // leaves `saved_` empty, which differs from one set to an empty text.
  if (const char* v = std::getenv(name)) saved_ = v;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The base class holds `mutex_` while it logs, and the readers here take the same mutex. It is a
// std::mutex because the condition variable can wait on no other kind.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a line logged before the call counts too.
    // At the limit the result is false.
    return logged_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 protected:
  // Runs with `mutex_` already held by the base class; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string s(buf.data(), buf.size());
    // The formatter ends a line with the platform's line ending, which would get in the way of
    // exact comparisons.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    lines_.push_back(std::move(s));
    logged_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable logged_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  core::log::add_sink(sink_);
}
LogCapture::~LogCapture() {
  core::log::remove_sink(sink_);
}
std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}
bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  return sink_->wait_for(text, limit);
}
std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

core::BuildSettings example_settings() {
  core::BuildSettings s;
  s.app_id = "org.pellomire.launcher";
  s.site_url = "https://site.example";
  s.eu_files_base = "https://files.example";
  s.eu_api_base = "https://api.example";
  s.ru_files_base = "https://files-ru.example";
  s.ru_api_base = "https://api-ru.example";
  s.game_meta_base = "https://meta.example";
  s.game_assets_base = "https://assets.example";
  s.java_base = "https://java.example";
  s.device_salt = "salt";
  s.update_max_bytes = 256u << 20;
  s.download_max_bytes = 1u << 30;
  s.unsigned_file_max_bytes = 512u << 20;
  s.texture_max_bytes = 4u << 20;
  return s;
}

void isolate_process() {
  // Static, so the folder outlasts the tests and goes when the process exits normally.
  static TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  std::filesystem::create_directory(home.path() / "runtime");
  // The XDG specification wants the runtime folder to be open to its owner alone (0700).
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
  unsetenv("PELLOMIRE_SETTINGS");
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
}

std::filesystem::path java_in(const std::filesystem::path& folder) {
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened yields no entries, so the answer is an empty
  // path and not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::filesystem::path java = entry.path() / "bin" / "java";
    if (std::filesystem::exists(java)) return java;
  }
  return {};
}

std::string noise_text(std::size_t n, unsigned seed) {
  // The standard fixes this generator's output, and plain modulo keeps the text the same across
  // libraries. The characters run from '!' (33) to 'z' (33 + 89 = 122).
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s)
    c = static_cast<char>('!' + rng() % 90);
  return s;
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty text, just like an empty file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

OwnDisk::OwnDisk(std::filesystem::path folder, std::uint64_t bytes) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(bytes);
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

OwnDisk::~OwnDisk() {
  // A detached unmount succeeds even while a file on the disk is still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool OwnDisk::make_read_only() {
  return mounted_ &&
         ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool OwnDisk::fill() {
  struct statvfs st {};
  if (!mounted_ || ::statvfs(folder_.c_str(), &st) != 0) return false;
  // With 100 used blocks of 4096 bytes this is 409600, and the new size is 409600 + 1048576 =
  // 1458176. The spare mebibyte keeps the filler small.
  const std::uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
  const std::string options = "size=" + std::to_string(used + (1 << 20));
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) return false;
  int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(1 << 16, 'f');
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only "no space left" counts as full; another write error makes the result false.
      full = n < 0 && errno == ENOSPC;
      break;
    }
  }
  // What a partial block left: a byte at a time until not even one fits.
  while (full && ::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
  return full;
}

namespace {

// A line of /proc/self/status in MB ("VmRSS:", "VmHWM:").
double status_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the value in kB after blanks, which strtod skips: "VmRSS:   20480 kB"
    // yields 20.0.
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

}  // namespace

double peak_growth_mb(const std::function<void()>& work) {
  // Writing 5 resets the high-water mark to the present resident size. The temporary stream closes
  // at the end of the statement, so the reset happens before `work` runs.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mb("VmRSS:");
  work();
  return status_mb("VmHWM:") - before;
}

double resident_growth_mb(const std::function<void()>& work) {
  const double before = status_mb("VmRSS:");
  work();
  return status_mb("VmRSS:") - before;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // On the last line without a line feed `end` is npos, and substr cuts the huge count down to
    // what is left. "a\n\nb" gives "a", "" and "b".
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void write_jar(const std::filesystem::path& file,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK;
  for (const auto& [name, bytes] : entries) {
    if (!ok) break;
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A warning from libarchive counts as a failure, and so does a short write.
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Thrown after the archive is freed, so a failure does not leak it.
  if (!ok) throw std::runtime_error("cannot write the jar " + file.string());
}

}  // namespace pellomire::test
