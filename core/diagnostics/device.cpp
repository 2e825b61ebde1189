/*
 * Turns raw system facts into the survey record, derives a salted id for the computer and posts a
 * finished report with retries. The survey runs from the platform layer through specs_from_facts.
 * The id starts from the machine's own identifier or from a value stored in the data folder,
 * passes through a hash and then stays in a process-wide static. The report task takes a record
 * its caller has already filled and calls neither of the other two paths.
 */
#include "core/diagnostics/device.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/http_status.hpp"
#include "core/foundation/region.hpp"
#include "core/foundation/settings.hpp"
#include "core/foundation/url.hpp"
#include "platform/files.hpp"
#include "platform/survey_rules.hpp"
#include "platform/text.hpp"

namespace pellomire::core {

namespace {

spdlog::logger& logger() {
  return log::target("pellomire_core::device");
}

// Rounds down to whole MiB, so 1048575 bytes count as absent and 1048576 bytes give 1.
std::optional<std::uint64_t> mib_or_none(std::uint64_t bytes) {
  std::uint64_t mib = bytes >> 20;
  if (mib == 0) return std::nullopt;
  return mib;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value kept in the data folder's `device-id`, or a new one saved there.
std::string stored_device_value(const std::filesystem::path& data_root) {
  const auto file = data_root / "device-id";
  std::string text;
  // Anything but 32 hex digits after trimming is replaced by a new value, which also changes the
  // device id. A UUID with hyphens has 36 characters and is therefore not kept.
  if (!platform::read_file(file, text) && is_valid_utf8(text)) {
    std::string_view kept = platform::trim_white_space(text);
    if (kept.size() == 32 && std::all_of(kept.begin(), kept.end(), is_hex_digit))
      return std::string(kept);
  }
  // A random version-4 UUID in its simple form.
  std::string value = random_hex(16);
  // Without hyphens the version digit sits at index 12, after groups of 8 and 4 digits, and the
  // variant digit at index 16.
  value[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // The digit's low two bits pick the variant: 'e' is 14, 14 & 3 is 2, and the result is 'a'. The
  // arithmetic needs lower-case hex digits.
  int low = value[16] <= '9' ? value[16] - '0' : value[16] - 'a' + 10;
  value[16] = kVariant[low & 0x3];

  std::error_code ec;
  // A folder that already exists is no error here, so `ec` then stays clear and the save goes
  // ahead.
  std::filesystem::create_directories(data_root, ec);
  auto tmp = file;
  tmp += ".tmp";
  if (!ec) {
    if (auto failed = platform::save_file(file, tmp, value, true)) ec = failed->error;
  }
  if (ec) {
    logger().warn("could not save the device id to {}: {}", path_text(file),
                  source_log_text(SourceError::os(ec)));
  }
  return value;
}

}  // namespace

std::uint32_t memory_ceiling(std::uint64_t total_bytes) {
  // The clamp comes before the narrowing cast, as a huge total would otherwise wrap to a small
  // number.
  auto mib = static_cast<std::uint32_t>(std::min<std::uint64_t>(total_bytes >> 20, UINT32_MAX));
  // Comparing first keeps the unsigned subtraction from wrapping. 16384 MiB gives 14336; 3000 MiB
  // leaves 952, which the floor raises to 1024.
  std::uint32_t rest = mib > 2048 ? mib - 2048 : 0;
  return std::max<std::uint32_t>(rest, 1024);
}

std::uint32_t max_sensible_memory() {
  return memory_ceiling(platform::total_physical_memory());
}

DisplayInfo display_info(std::uint32_t width, std::uint32_t height, double scale,
                         std::optional<std::string> name) {
  // The escaped literal is the four characters `\\.\`, and a search from position 0 backwards can
  // match only at the start of the name.
  if (name && name->rfind("\\\\.\\", 0) == 0) name.reset();
  return DisplayInfo{width, height, scale, std::move(name)};
}

DeviceSpecs specs_from_facts(platform::ComputerFacts facts, std::vector<DisplayInfo> displays,
                             std::uint32_t allocated_mb) {
  DeviceSpecs s;
  s.os = std::move(facts.os);
  s.kernel = std::move(facts.kernel);
  if (!facts.arch.empty()) s.arch = std::move(facts.arch);
  // A processor without threads or with a blank brand is left out whole, which keeps CpuInfo's
  // name non-empty.
  if (facts.processor && facts.processor->threads > 0) {
    std::string name(platform::trim_white_space(facts.processor->brand));
    if (!name.empty()) {
      CpuInfo cpu;
      cpu.name = std::move(name);
      cpu.cores = facts.processor->cores;
      cpu.threads = facts.processor->threads;
      if (facts.processor->mhz > 0) cpu.mhz = facts.processor->mhz;
      s.cpu = std::move(cpu);
    }
  }
  s.memory_mb = mib_or_none(facts.memory_bytes);
  // An adapter with a blank name is still listed, unlike such a processor, and the order of the
  // facts is kept.
  for (auto& a : facts.adapters) {
    GpuInfo g;
    g.name = std::string(platform::trim_white_space(a.name));
    g.vendor = std::move(a.vendor);
    g.driver = std::move(a.driver);
    g.driver_date = std::move(a.driver_date);
    if (a.memory_bytes) g.vram_mb = mib_or_none(*a.memory_bytes);
    s.gpus.push_back(std::move(g));
  }
  s.displays = std::move(displays);
  // Zero is kept for the disk, where it can mean a full volume, so mib_or_none is not used.
  if (facts.disk) s.disk = DiskSpace{facts.disk->total_bytes >> 20, facts.disk->free_bytes >> 20};
  s.allocated_mb = allocated_mb;
  return s;
}

DeviceSpecs survey_computer(const std::filesystem::path& data_root,
                            std::vector<DisplayInfo> displays, std::uint32_t allocated_mb) {
  return specs_from_facts(platform::read_computer_facts("/", data_root), std::move(displays),
                          allocated_mb);
}

std::string device_id_for_source(std::string_view salt, std::string_view source) {
  std::string text;
  text.reserve(salt.size() + 1 + source.size());
  text.append(salt).append(":").append(source);
  return sha256_hex(text).substr(0, 32);
}

std::string compute_device_id(const std::filesystem::path& data_root,
                              const std::filesystem::path& system_root) {
  std::string source;
  if (auto machine = platform::machine_id(system_root)) {
    source = std::move(*machine);
  } else {
    // The prefix keeps a stored value from hashing to the same id as a machine identifier with the
    // same text.
    source = "stored:" + stored_device_value(data_root);
  }
  return device_id_for_source(build_settings().device_salt, source);
}

std::string device_id(const std::filesystem::path& data_root) {
  static std::once_flag once;
  static std::string id;
  // If the computation throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [&] { id = compute_device_id(data_root); });
  return id;
}

runtime::Task<std::string> lookup_device_id_task(std::filesystem::path data_root) {
  auto lookup = [root = std::move(data_root)] { return device_id(root); };
  std::string id = co_await runtime::blocking(std::move(lookup));
  co_return id;
}

runtime::Task<Status> send_device_report(std::string auth_url, std::string access_token,
                                         DeviceReport report) {
  const std::string address = http::service_address(auth_url, "/api/launcher/device");

  // `attempt` also indexes the pauses: attempts 0 to 3 can each be followed by one, and attempt 4
  // is the last.
  for (std::size_t attempt = 0;; ++attempt) {
    // Built anew for each attempt, since sending moves the request away.
    http::Request req;
    req.method = "POST";
    req.url = rewrite_url(address);
    req.header("authorization", "Bearer " + access_token);
    req.json_body(json::to_compact(report));
    req.timeout = std::chrono::seconds(15);
    req.max_body = bounds::kServiceAnswer;
    auto sent = co_await http::send(std::move(req));

    std::optional<CoreError> error;
    bool retryable = false;
    if (!sent.ok()) {
      error = http::failure_error(address, sent.error());
      retryable = true;
    } else {
      const std::uint16_t status = sent->head.status;
      if (status >= 200 && status <= 299) co_return Status();
      if (status == 404) {
        logger().debug("{} is not there, the device report has nobody to go to", address);
        co_return Status();
      }
      if (status >= 400 && status <= 599) {
        error = CoreError::http(address, http::status_error(status));
        retryable = status >= 500 || status == 429;
      } else {
        // Answers such as 3xx leave `retryable` false and end the task below.
        error = http::unexpected_answer(status, address);
      }
    }
    // The size test must come before the indexing in the next statement. Each path that gets here
    // has set `error`.
    if (attempt >= kDeviceReportDelays.size() || !retryable) co_return std::move(*error);
    const auto delay = kDeviceReportDelays[attempt];
    logger().info("could not report the computer to the account server, trying again in {} s: {}",
                  delay.count(), *error);
    co_await runtime::sleep_for(delay);
  }
}

}  // namespace pellomire::core
