#include "app/logging.hpp"

#include <cstdlib>

#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include "core/base/log.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/files.hpp"

namespace pellomire::app {

namespace {
constexpr std::uintmax_t kMaxLogSize = 2097152;
}

bool console_colours() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

namespace {

// launcher.log: each line goes to the system as it is logged, so nothing waits in a buffer when
// the process ends without an orderly shutdown.
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(platform::OutputFile file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  platform::OutputFile file_;
};

// Why a data folder is not to be written into, for the log; empty when it may be.
std::string_view distrust_reason(const std::filesystem::path& root) {
  switch (platform::folder_trust(root)) {
    case platform::FolderTrust::OtherOwner:
      return "it belongs to another user of this computer";
    case platform::FolderTrust::WritableByOthers:
      return "any user of this computer may write into it";
    case platform::FolderTrust::Missing:
    case platform::FolderTrust::Own:
      break;
  }
  return {};
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> open_launcher_log(const std::filesystem::path& data_root) {
  // A folder another user could steer gets no file of ours; start-up then refuses it.
  if (!core::check_data_root(data_root).ok()) return nullptr;
  auto dir = core::logs_dir(data_root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return nullptr;
  auto file = dir / "launcher.log";
  auto size = std::filesystem::file_size(file, ec);
  bool truncate = !ec && size > kMaxLogSize;
  platform::OutputFile out;
  if (out.open_log(file, truncate)) return nullptr;
  return std::make_shared<LogFileSink>(std::move(out));
}

std::optional<std::filesystem::path> setup_logging(Console console, bool with_file) {
  std::shared_ptr<spdlog::sinks::sink> console_sink;
  auto mode = console_colours() ? spdlog::color_mode::always : spdlog::color_mode::never;
  if (console == Console::Stdout) {
    console_sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  } else {
    console_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  }

  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::filesystem::path file;
  std::optional<std::filesystem::path> root;
  std::string_view distrust;
  if (with_file) {
    if (auto found = core::find_data_root(); found.ok()) root = *found;
    if (root) distrust = distrust_reason(*root);
    if (root && distrust.empty()) {
      file = core::logs_dir(*root) / "launcher.log";
      file_sink = open_launcher_log(*root);
    }
  }

  core::log::add_sink(console_sink);
  auto& lib = core::log::target("pellomire_lib");
  if (file_sink) {
    core::log::add_sink(file_sink);
    lib.info("launcher log: {}", core::path_text(file));
    return file;
  }
  if (!with_file) return std::nullopt;
  // A folder that is there but refused is no missing one: the operator must learn which it is.
  if (!distrust.empty()) {
    lib.warn("data folder {} is refused, logging to the console only: {}", core::path_text(*root),
             distrust);
  } else {
    lib.warn("data folder not found, logging to the console only");
  }
  return std::nullopt;
}

}  // namespace pellomire::app
