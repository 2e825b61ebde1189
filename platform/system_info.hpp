// Facts about the computer: system, processor, memory, graphics adapters, the disk of a folder,
// and the computer's own identifier. Every reader is blocking; none fails as a whole: what cannot
// be read stays absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellomire::platform {

// Total physical memory in bytes; 0 when the system cannot say.
std::uint64_t total_physical_memory();

struct ProcessorFacts {
  // The first logical processor's brand text, as the system gives it (it may be blank).
  std::string brand;
  // Physical cores; none when the layout cannot be read.
  std::optional<std::uint64_t> cores;
  // Logical processors.
  std::uint64_t threads = 0;
  // The first logical processor's current frequency in MHz; 0 when unknown.
  std::uint64_t mhz = 0;
};

struct AdapterFacts {
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::string> driver;
  // Year-month-day, "2024-06-21".
  std::optional<std::string> driver_date;
  std::optional<std::uint64_t> memory_bytes;
};

struct VolumeFacts {
  // Where the volume is mounted (the path that matched the folder).
  std::string mount_path;
  std::uint64_t total_bytes = 0;
  // Free bytes of the whole volume, not only those the user may take.
  std::uint64_t free_bytes = 0;
};

struct ComputerFacts {
  std::optional<std::string> os;
  std::optional<std::string> kernel;
  std::string arch;
  // None when the processors cannot be listed.
  std::optional<ProcessorFacts> processor;
  // 0 when unknown.
  std::uint64_t memory_bytes = 0;
  // In the order the system lists them.
  std::vector<AdapterFacts> adapters;
  // The volume that holds the folder asked about; none when no listed volume does, or when the
  // folder lies on a file system that is no disk of this computer (in memory, on a network).
  std::optional<VolumeFacts> disk;
};

// Asks the system about itself and about the volume holding `folder`. The system's files are
// read under `root`: "/" for this computer, a folder laid out the same way in tests (the kernel's
// own names, from uname, always come from the running system).
ComputerFacts read_computer_facts(const std::filesystem::path& root,
                                  const std::filesystem::path& folder);

// The computer's own lasting identifier as lowercase text, read under `root` as above; none when
// it has none that can be trusted.
std::optional<std::string> machine_id(const std::filesystem::path& root);

}  // namespace pellomire::platform
