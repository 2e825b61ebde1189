// What the launcher knows of the computer it runs on: the survey (system, processor, memory,
// graphics adapters, monitors, the data folder's disk), the memory ceiling, the device id, and
// the device report to the community's account service.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/error.hpp"
#include "platform/system_info.hpp"

namespace pellomire::core {

// The most memory, in MiB, worth giving the game: physical memory minus 2048 MiB, at least
// 1024 (also when the memory cannot be asked).
std::uint32_t max_sensible_memory();
std::uint32_t memory_ceiling(std::uint64_t total_bytes);

// ---- the survey ---------------------------------------------------------------------------------

struct CpuInfo {
  std::string name;  // never empty
  std::optional<std::uint64_t> cores;
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> mhz;
};

struct GpuInfo {
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::string> driver;
  std::optional<std::string> driver_date;
  std::optional<std::uint64_t> vram_mb;
};

struct DisplayInfo {
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  std::optional<double> scale;
  std::optional<std::string> name;
};

struct DiskSpace {
  std::uint64_t total_mb = 0;
  std::uint64_t free_mb = 0;
};

// Every member but the lists may be absent; an absent one is left out of the JSON.
struct DeviceSpecs {
  std::optional<std::string> os;
  std::optional<std::string> kernel;
  std::optional<std::string> arch;
  std::optional<CpuInfo> cpu;
  std::optional<std::uint64_t> memory_mb;
  std::vector<GpuInfo> gpus;
  std::vector<DisplayInfo> displays;
  std::optional<DiskSpace> disk;
  std::optional<std::uint32_t> allocated_mb;
};

// One monitor as the window layer describes it; a name in the form of a device path ("\\.\...")
// is no name.
DisplayInfo display_info(std::uint32_t width, std::uint32_t height, double scale,
                         std::optional<std::string> name);

// The survey's record from what the system told: texts trimmed, sizes in MiB, zeros absent.
DeviceSpecs specs_from_facts(platform::ComputerFacts facts, std::vector<DisplayInfo> displays,
                             std::uint32_t allocated_mb);

// Surveys this computer afresh; `data_root` selects the volume of `disk`. Blocking (run it on the
// blocking pool); never fails.
DeviceSpecs survey_computer(const std::filesystem::path& data_root,
                            std::vector<DisplayInfo> displays, std::uint32_t allocated_mb);

// ---- the device id ------------------------------------------------------------------------------

// The first 32 hex digits of SHA-256 over "{salt}:{source}".
std::string device_id_for_source(std::string_view salt, std::string_view source);

// The id from the computer's own identifier, read under `system_root`, or else from the value
// kept in the data folder's `device-id` (made and saved when it holds none). Blocking; never
// fails: a value that cannot be saved is logged and used for this run.
std::string compute_device_id(const std::filesystem::path& data_root,
                              const std::filesystem::path& system_root = "/");

// The process's device id: computed on the first call (later calls ignore their argument and
// only copy it; callers arriving meanwhile wait for the first). The first call blocks.
std::string device_id(const std::filesystem::path& data_root);

// device_id on the blocking pool.
runtime::Task<std::string> lookup_device_id_task(std::filesystem::path data_root);

// ---- the device report --------------------------------------------------------------------------

struct DeviceReport {
  std::string device;
  std::string version;
  DeviceSpecs specs;
};

// The pauses before the second to fifth attempts.
inline constexpr std::array<std::chrono::seconds, 4> kDeviceReportDelays{
    std::chrono::seconds(20), std::chrono::seconds(60), std::chrono::seconds(300),
    std::chrono::seconds(900)};

// POSTs the report to `{auth_url}/api/launcher/device` with the account's bearer token, 15 s
// for each attempt. An answer 2xx or 404 (no service to report to) is done; no answer, 5xx and
// 429 are tried again after the next pause, every other answer ends it at once. The error is
// the last attempt's.
runtime::Task<Status> send_device_report(std::string auth_url, std::string access_token,
                                         DeviceReport report);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<CpuInfo> {
  static constexpr std::string_view expecting = "struct CpuInfo";
  static constexpr auto O = FieldMode::OmitAbsent;
  static constexpr auto fields =
      Fields{field("name", &CpuInfo::name, FieldMode::Required), field("cores", &CpuInfo::cores, O),
             field("threads", &CpuInfo::threads, O), field("mhz", &CpuInfo::mhz, O)};
};

template <>
struct Record<GpuInfo> {
  static constexpr std::string_view expecting = "struct GpuInfo";
  static constexpr auto O = FieldMode::OmitAbsent;
  static constexpr auto fields =
      Fields{field("name", &GpuInfo::name, FieldMode::Required),
             field("vendor", &GpuInfo::vendor, O), field("driver", &GpuInfo::driver, O),
             field("driverDate", &GpuInfo::driver_date, O), field("vramMb", &GpuInfo::vram_mb, O)};
};

template <>
struct Record<DisplayInfo> {
  static constexpr std::string_view expecting = "struct DisplayInfo";
  static constexpr auto O = FieldMode::OmitAbsent;
  static constexpr auto fields =
      Fields{field("width", &DisplayInfo::width, FieldMode::Required),
             field("height", &DisplayInfo::height, FieldMode::Required),
             field("scale", &DisplayInfo::scale, O), field("name", &DisplayInfo::name, O)};
};

template <>
struct Record<DiskSpace> {
  static constexpr std::string_view expecting = "struct DiskSpace";
  static constexpr auto fields = Fields{field("totalMb", &DiskSpace::total_mb, FieldMode::Required),
                                        field("freeMb", &DiskSpace::free_mb, FieldMode::Required)};
};

template <>
struct Record<DeviceSpecs> {
  static constexpr std::string_view expecting = "struct DeviceSpecs";
  static constexpr auto O = FieldMode::OmitAbsent;
  static constexpr auto fields = Fields{
      field("os", &DeviceSpecs::os, O),
      field("kernel", &DeviceSpecs::kernel, O),
      field("arch", &DeviceSpecs::arch, O),
      field("cpu", &DeviceSpecs::cpu, O),
      field("memoryMb", &DeviceSpecs::memory_mb, O),
      field("gpus", &DeviceSpecs::gpus),
      field("displays", &DeviceSpecs::displays),
      field("disk", &DeviceSpecs::disk, O),
      field("allocatedMb", &DeviceSpecs::allocated_mb, O),
  };
};

template <>
struct Record<DeviceReport> {
  static constexpr std::string_view expecting = "struct DeviceReport";
  static constexpr auto fields =
      Fields{field("device", &DeviceReport::device, FieldMode::Required),
             field("version", &DeviceReport::version, FieldMode::Required),
             field("specs", &DeviceReport::specs, FieldMode::Required)};
};

}  // namespace pellomire::core::json
