// The computer as Linux describes it: os-release and uname for the system, /proc/cpuinfo, cpufreq
// and the sysfs topology for the processor, /proc/meminfo for the memory, /sys/class/drm for the
// graphics adapters (named from pci.ids when that list is installed), /proc/self/mountinfo and
// statvfs for the disk. Nothing on Linux dates a driver: that fact stays absent.
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>

#include "platform/files.hpp"
#include "platform/survey_rules.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace pellomire::platform {

namespace {

namespace fs = std::filesystem;

// `path` (absolute, as the system names it) inside the tree at `root`.
fs::path under(const fs::path& root, const fs::path& path) {
  return root / path.relative_path();
}

std::optional<std::string> read_text(const fs::path& file) {
  std::string text;
  if (read_file(file, text)) return std::nullopt;
  return text;
}

// A file of one value, trimmed ("0x10de\n", "8589934592\n").
std::optional<std::string> read_value(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- the system ---------------------------------------------------------------------------------

// One value of an os-release line: bare, or in double or single quotes with backslash escapes.
std::string os_release_value(std::string_view v) {
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
  char quote = v.front();
  std::string out;
  for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
    if (v[i] == '\\' && quote == '"' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::optional<std::string> os_name(const fs::path& root) {
  auto text = read_text(under(root, "/etc/os-release"));
  if (!text) text = read_text(under(root, "/usr/lib/os-release"));
  if (!text) return std::nullopt;
  std::string pretty, name, version;
  for (auto line : lines_of(*text)) {
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = os_release_value(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (name.empty()) return std::nullopt;
  return version.empty() ? name : name + " " + version;
}

// The kernel's machine name in the words the launcher's reports use for every system.
std::string arch_name(std::string_view machine) {
  auto starts = [&](std::string_view p) { return machine.rfind(p, 0) == 0; };
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    return "x86";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (starts("arm")) return "arm";
  if (starts("mips")) return "mips";
  if (starts("ppc") || starts("powerpc")) return "powerpc";
  if (machine == "alpha") return "alpha";
  if (machine == "ia64") return "ia64";
  return std::string(machine);
}

// ---- the processor ------------------------------------------------------------------------------

struct CpuBlock {
  std::string number;
  std::string brand;
  std::string mhz;
};

// The logical processors /proc/cpuinfo lists, in its order.
std::vector<CpuBlock> cpu_blocks(std::string_view text) {
  std::vector<CpuBlock> blocks;
  // Older ARM kernels name the processor once, above the list.
  std::string shared_brand;
  for (auto line : lines_of(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, colon));
    std::string value(trim_white_space(line.substr(colon + 1)));
    if (key == "processor") {
      blocks.push_back(CpuBlock{value, "", ""});
      continue;
    }
    // x86 and newer kernels say "model name", older ARM kernels "Processor", MIPS "cpu model".
    bool brand = key == "model name" || key == "Processor" || key == "cpu model";
    if (blocks.empty()) {
      if (brand && shared_brand.empty()) shared_brand = value;
      continue;
    }
    CpuBlock& b = blocks.back();
    if (brand && b.brand.empty()) b.brand = value;
    if (key == "cpu MHz") b.mhz = value;
  }
  for (auto& b : blocks)
    if (b.brand.empty()) b.brand = shared_brand;
  return blocks;
}

std::optional<ProcessorFacts> processor(const fs::path& root) {
  auto text = read_text(under(root, "/proc/cpuinfo"));
  if (!text) return std::nullopt;
  auto blocks = cpu_blocks(*text);
  if (blocks.empty()) return std::nullopt;

  ProcessorFacts p;
  p.brand = blocks.front().brand;
  p.threads = blocks.size();

  const fs::path cpus = under(root, "/sys/devices/system/cpu");
  // Logical processors that share a core list the same siblings.
  std::set<std::string> cores;
  bool every = true;
  for (const auto& b : blocks) {
    fs::path topology = cpus / ("cpu" + b.number) / "topology";
    auto siblings = read_value(topology / "core_cpus_list");
    if (!siblings) siblings = read_value(topology / "thread_siblings_list");
    if (!siblings || siblings->empty()) {
      every = false;
      break;
    }
    cores.insert(*siblings);
  }
  if (every) p.cores = cores.size();

  const fs::path cpufreq = cpus / ("cpu" + blocks.front().number) / "cpufreq";
  if (auto khz = read_value(cpufreq / "scaling_cur_freq"); khz && parse_u64(*khz)) {
    p.mhz = *parse_u64(*khz) / 1000;
  } else {
    std::string_view mhz = blocks.front().mhz;
    p.mhz = parse_u64(mhz.substr(0, mhz.find('.'))).value_or(0);
  }
  return p;
}

std::uint64_t memory_bytes(const fs::path& root) {
  auto text = read_text(under(root, "/proc/meminfo"));
  if (!text) return 0;
  for (auto line : lines_of(*text)) {
    constexpr std::string_view kKey = "MemTotal:";
    if (line.rfind(kKey, 0) != 0) continue;
    std::string_view rest = trim_white_space(line.substr(kKey.size()));
    if (rest.size() < 3 || rest.substr(rest.size() - 3) != " kB") return 0;
    return parse_u64(trim_white_space(rest.substr(0, rest.size() - 3))).value_or(0) * 1024;
  }
  return 0;
}

// ---- graphics adapters --------------------------------------------------------------------------

// "0x10DE" as "10de"; none for anything but a 16-bit hex id.
std::optional<std::string> pci_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.rfind("0x", 0) == 0) s.remove_prefix(2);
  if (s.size() != 4) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// The vendor's and the device's names in the PCI id list (vendor lines "10de  NVIDIA
// Corporation", device lines below them indented by one tab), when the list is installed.
PciNames pci_names(const fs::path& root, const std::string& vendor, const std::string& device) {
  PciNames names;
  for (const char* list : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(under(root, list));
    if (!in) continue;
    bool in_vendor = false;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The device classes follow the vendors; nothing of them is needed.
      if (line.rfind("C ", 0) == 0) break;
      if (line[0] != '\t') {
        if (in_vendor) break;
        if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line.compare(4, 2, "  ") == 0) {
          in_vendor = true;
          names.vendor = std::string(trim_white_space(std::string_view(line).substr(6)));
        }
        continue;
      }
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 &&
          line.compare(5, 2, "  ") == 0) {
        names.device = std::string(trim_white_space(std::string_view(line).substr(7)));
        break;
      }
    }
    return names;
  }
  return names;
}

std::vector<AdapterFacts> adapters(const fs::path& root) {
  const fs::path drm = under(root, "/sys/class/drm");
  std::vector<std::pair<std::uint64_t, fs::path>> cards;
  std::error_code ec;
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("card", 0) != 0) continue;
    // "card0-HDMI-A-1" and the like are the card's outputs, not cards.
    if (auto n = parse_u64(std::string_view(name).substr(4))) cards.emplace_back(*n, it->path());
  }
  std::sort(cards.begin(), cards.end());

  std::vector<AdapterFacts> out;
  std::set<fs::path> seen;
  for (const auto& [n, card] : cards) {
    const fs::path device = card / "device";
    std::error_code e;
    fs::path real = fs::canonical(device, e);
    if (!e && !seen.insert(real).second) continue;

    std::optional<std::string> driver;
    fs::path link = fs::read_symlink(device / "driver", e);
    if (!e && !link.filename().empty()) driver = link.filename().string();

    AdapterFacts a;
    auto vendor = pci_id(read_value(device / "vendor"));
    auto model = pci_id(read_value(device / "device"));
    if (vendor && model) {
      PciNames names = pci_names(root, *vendor, *model);
      a.name = names.device.value_or(*vendor + ":" + *model);
      a.vendor = names.vendor.value_or(*vendor);
    } else if (driver) {
      a.name = *driver;
    } else {
      continue;
    }
    if (driver) {
      auto version = read_value(under(root, "/sys/module") / *driver / "version");
      a.driver = version && !version->empty() ? *driver + " " + *version : *driver;
    }
    if (auto vram = read_value(device / "mem_info_vram_total")) a.memory_bytes = parse_u64(*vram);
    out.push_back(std::move(a));
  }
  return out;
}

// ---- the disk -----------------------------------------------------------------------------------

// A mount table field with its octal escapes ("\040" for a space) undone.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// File systems that are no disk of this computer: the kernel's own views and memory-backed
// ones, and those whose storage is somewhere on the network.
bool is_disk_type(std::string_view type) {
  static const std::set<std::string_view> kNotDisks = {
      // the kernel's views and memory
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "securityfs",
      "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "pstore", "bpf", "autofs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "fuse.gvfsd-fuse",
      "fuse.portal", "fuse.lxcfs",
      // the network
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "glusterfs", "lustre",
      "davfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs", "fuse.davfs2"};
  return kNotDisks.count(type) == 0;
}

struct Mount {
  std::string path;
  std::string type;
};

std::vector<Mount> mounts(const fs::path& root) {
  std::vector<Mount> out;
  auto text = read_text(under(root, "/proc/self/mountinfo"));
  if (!text) return out;
  for (auto line : lines_of(*text)) {
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start < line.size();) {
      std::size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      if (end > start) fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 ||
        dash + 1 == fields.end())
      continue;
    out.push_back(Mount{unescape_mount_field(fields[4]), unescape_mount_field(*(dash + 1))});
  }
  return out;
}

// The folder as the system resolves it inside `root`: symbolic links followed as far as the
// folder exists, so it is matched against the mount that really holds it.
std::string resolved_inside(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) base = root;
  fs::path full = fs::weakly_canonical(base / folder.relative_path(), ec);
  if (ec) full = (base / folder.relative_path()).lexically_normal();
  fs::path rel = full.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return folder.lexically_normal().string();
  return rel == "." ? "/" : "/" + rel.string();
}

// The file system that holds the folder is the mount covering it (the mount table's own rule:
// the longest mount path, the later of equal ones). When that is no disk of this computer, the
// folder has no disk to report: the disk the memory or network file system is mounted on is
// not where the folder's data lies.
std::optional<VolumeFacts> disk(const fs::path& root, const fs::path& folder) {
  std::vector<Mount> table = mounts(root);
  std::vector<std::string> paths;
  for (const Mount& m : table)
    paths.push_back(m.path);
  auto chosen = choose_mount(PathStyle::Posix, resolved_inside(root, folder), paths);
  if (!chosen || !is_disk_type(table[*chosen].type)) return std::nullopt;
  VolumeFacts v;
  v.mount_path = paths[*chosen];
  struct statvfs st {};
  if (::statvfs(under(root, v.mount_path).c_str(), &st) == 0) {
    v.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    v.free_bytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  }
  return v;
}

}  // namespace

std::uint64_t total_physical_memory() {
  if (std::uint64_t bytes = memory_bytes("/")) return bytes;
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

ComputerFacts read_computer_facts(const fs::path& root, const fs::path& folder) {
  ComputerFacts f;
  f.os = os_name(root);
  struct utsname names {};
  if (::uname(&names) == 0) {
    f.kernel = names.release;
    f.arch = arch_name(names.machine);
  }
  f.processor = processor(root);
  f.memory_bytes = memory_bytes(root);
  f.adapters = adapters(root);
  f.disk = disk(root, folder);
  return f;
}

std::optional<std::string> machine_id(const fs::path& root) {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = read_value(under(root, file));
    // An empty file or "uninitialized" marks a system that has not made its id yet.
    if (!text || text->size() != 32) continue;
    std::string id;
    for (char c : *text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (id.size() == 32) return id;
  }
  return std::nullopt;
}

}  // namespace pellomire::platform
