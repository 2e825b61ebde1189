// The computer survey, the device id and the blocking wait with a time limit: the Windows
// registry rules as tables, the Linux readers over small procfs and sysfs trees built here, the
// survey's JSON, and the survey of this very machine once.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "core/base/runtime.hpp"
#include "core/diagnostics/device.hpp"
#include "core/diagnostics/tuning.hpp"
#include "core/foundation/settings.hpp"
#include "platform/survey_rules.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "tests/support/support.hpp"

namespace pellomire {
namespace {

namespace fs = std::filesystem;
namespace win = platform::windows;
using platform::PathStyle;

// ---- the Windows rules --------------------------------------------------------------------------

// UTF-16LE bytes of an ASCII text, as the registry stores it.
std::string utf16(std::string_view ascii, std::string_view tail = "") {
  std::string out;
  for (char c : ascii) {
    // Each character becomes its own byte followed by a zero byte, low byte first, so "ab" gives
    // four bytes. This is right for ASCII only. The tail is added raw after it, which lets a case
    // end in a terminator or in bytes that are not valid UTF-16.
    out += c;
    out += '\0';
  }
  return out + std::string(tail);
}

win::RegistryValue text_value(std::string_view ascii, std::uint32_t type = win::kRegSz) {
  // The length is given explicitly because a plain "\0\0" literal would be cut at its first zero
  // and add nothing. The two bytes are the UTF-16 terminator, so cases built here also check that
  // it does not show up in the decoded text.
  return {type, utf16(ascii, std::string("\0\0", 2))};
}

TEST(WindowsRules, ProductNameIsCorrectedFromBuild22000) {
  struct Case {
    const char* name;
    // The build comes as text, and nullopt means that there is none to go by.
    std::optional<std::string_view> build;
    const char* os;
  };
  // The rows 21999 and 22000 hold the limit from both sides. The last row shows that each "Windows
  // 10 " in the name is replaced and not just the first, and 99999999999 is refused because it
  // does not fit 32 bits.
  const Case cases[] = {
      {"Windows 10 Pro", "22631", "Windows 11 Pro"},
      {"Windows 10 Pro", "19045", "Windows 10 Pro"},
      {"Windows 10 Pro", "22000", "Windows 11 Pro"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10 Pro", "+22631", "Windows 11 Pro"},
      // Without the space after it the name is left alone.
      {"Windows 10", "22631", "Windows 10"},
      // Build texts that are no number: no correction.
      {"Windows 10 Pro", "22631.1", "Windows 10 Pro"},
      {"Windows 10 Pro", " 22631", "Windows 10 Pro"},
      {"Windows 10 Pro", "99999999999", "Windows 10 Pro"},
      {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
      {"Windows 10 Home / Windows 10 N", "26100", "Windows 11 Home / Windows 11 N"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win::product_name(c.name, c.build), c.os) << c.name << " " << c.build.value_or("-");
}

TEST(WindowsRules, RegistryNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> n;
  };
  // The whole text must be digits after at most one plus sign; leading zeros are fine. The largest
  // 32-bit value passes, and one more gives nothing instead of wrapping to 0.
  const Case cases[] = {{"22631", 22631},
                        {"+5", 5},
                        {"007", 7},
                        {"4294967295", UINT32_MAX},
                        {"4294967296", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"++1", std::nullopt},
                        {"1.0", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(win::parse_number(c.text), c.n) << '"' << c.text << '"';
}

TEST(WindowsRules, DriverDatesBecomeYearMonthDay) {
  struct Case {
    const char* text;
    const char* date;  // null: none
  };
  // The input is month, day, year and the output year, month, day, with zeros filled in to four
  // and two digits. Years are taken literally: 99 becomes 0099, not 1999, and a five-digit year
  // keeps all its digits. Blanks around the text are dropped, but an empty part, a missing or
  // fourth part, or a month or day out of range gives no date.
  const Case cases[] = {
      {"6-21-2024", "2024-06-21"},
      {"  6-21-2024 \t", "2024-06-21"},
      {"+6-21-2024", "2024-06-21"},
      {"1-5-99", "0099-01-05"},
      {"12-31-12345", "12345-12-31"},
      {"13-1-2024", nullptr},
      {"6-21", nullptr},
      {"6-21-2024-1", nullptr},
      {"6--2024", nullptr},
      {"6-0-2024", nullptr},
      {"0-1-2024", nullptr},
      {"6-32-2024", nullptr},
      {"6-21-", nullptr},
      {"", nullptr},
      {"6/21/2024", nullptr},
  };
  for (const auto& c : cases) {
    auto d = win::driver_date(c.text);
    if (c.date == nullptr) {
      EXPECT_FALSE(d) << c.text << " gave " << d.value_or("");
    } else {
      // The fallback word makes a missing date fail as a readable mismatch instead of reading an
      // empty optional.
      EXPECT_EQ(d.value_or("none"), c.date) << c.text;
    }
  }
}

TEST(WindowsRules, VideoMemoryFromEitherValue) {
  // Writes the lowest n bytes of v, lowest byte first, as the registry stores numbers. 524288 is
  // 0x80000, so le(524288, 8) has 0x08 as its third byte and zeros elsewhere. Bytes above n are
  // dropped, which the case of the wrong size uses.
  auto le = [](std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  using V = std::optional<win::RegistryValue>;
  // Read from the lowest byte up this is 0x80000000, or 2147483648 bytes. The length of 4 is
  // needed because the text starts with zero bytes.
  const V binary_2g = win::RegistryValue{win::kRegBinary, std::string("\x00\x00\x00\x80", 4)};
  struct Case {
    const char* what;
    V qw;
    V size;
    std::optional<std::uint64_t> bytes;
  };
  // qwMemorySize wins whenever its type and length fit, even if it is the smaller number;
  // otherwise MemorySize is tried. MemorySize is judged by its bytes and not by its type: of
  // 0x100000010 in eight bytes the first four give 0x10, which is 16, while three bytes are too
  // few.
  const Case cases[] = {
      {"QWORD", win::RegistryValue{win::kRegQword, le(8589934592ull, 8)}, binary_2g, 8589934592ull},
      {"MemorySize when qwMemorySize is missing", std::nullopt, binary_2g, 2147483648ull},
      {"a small qwMemorySize still wins", win::RegistryValue{win::kRegQword, le(524288, 8)},
       binary_2g, 524288},
      {"DWORD qwMemorySize", win::RegistryValue{win::kRegDword, le(4294967295ull, 4)}, std::nullopt,
       4294967295ull},
      {"QWORD of the wrong size", win::RegistryValue{win::kRegQword, le(1, 4)}, binary_2g,
       2147483648ull},
      {"text qwMemorySize", text_value("8"), std::nullopt, std::nullopt},
      {"MemorySize of eight bytes: its first four", std::nullopt,
       win::RegistryValue{win::kRegQword, le(0x1'0000'0010ull, 8)}, 16},
      {"MemorySize of three bytes", std::nullopt,
       win::RegistryValue{win::kRegBinary, std::string("\x01\x02\x03", 3)}, std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win::video_memory_bytes(c.qw, c.size), c.bytes) << c.what;
}

TEST(WindowsRules, RegistryTexts) {
  std::string cyrillic = std::string("\x12\x04\x38\x04\x34\x04\x35\x04\x3e\x04", 10);  // Видео
  // The letter A and then one half of a surrogate pair without its partner, so the length is even
  // but the text is not valid UTF-16.
  std::string unpaired = std::string("A\0\x00\xd8", 4);
  struct Case {
    win::RegistryValue value;
    // Decides what happens to bytes that do not decode: true puts U+FFFD, the bytes EF BF BD in
    // UTF-8, in their place, false gives no text at all.
    bool lossy;
    std::optional<std::string> text;
  };
  // The two unpaired rows differ only in the lossy flag. An odd number of bytes counts as broken
  // too: "ab" plus one byte is five bytes and is refused when strict. A type that is not text
  // gives nothing even when lossy, while an empty value is a valid empty text.
  const Case cases[] = {
      {text_value("Windows 10 Pro"), false, "Windows 10 Pro"},
      {text_value("%SystemRoot%\\x", win::kRegExpandSz), false, "%SystemRoot%\\x"},
      {{win::kRegSz, cyrillic}, false, "Видео"},
      {{win::kRegDword, std::string(4, '\0')}, true, std::nullopt},
      {{win::kRegSz, unpaired}, false, std::nullopt},
      {{win::kRegSz, unpaired}, true, "A\xef\xbf\xbd"},
      {{win::kRegSz, utf16("ab") + "c"}, false, std::nullopt},
      {{win::kRegSz, utf16("a") + std::string(1, '\0')}, true, "a\xef\xbf\xbd"},
      {{win::kRegSz, ""}, false, ""},
  };
  // The failure message shows the byte count, since some of these values cannot be printed as
  // text.
  for (const auto& c : cases)
    EXPECT_EQ(win::registry_text(c.value, c.lossy), c.text) << c.value.data.size();
}

TEST(WindowsRules, MachineGuidAsTheDeviceIdsSource) {
  struct Case {
    std::optional<win::RegistryValue> value;
    std::optional<std::string> source;
  };
  // The guid is trimmed and put in lower case but keeps its hyphens, so the same guid gives the
  // same source however it is written. Only blanks, a type that is not text, text that does not
  // decode and a missing value all give no source.
  const Case cases[] = {
      {text_value("  3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4\t"),
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {text_value("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", win::kRegExpandSz),
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {text_value("   "), std::nullopt},
      {win::RegistryValue{win::kRegBinary, utf16("3d12")}, std::nullopt},
      {win::RegistryValue{win::kRegSz, std::string("\x00\xd8", 2)}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win::machine_guid_source(c.value), c.source);
}

TEST(WindowsRules, ArchitectureNames) {
  // The last two rows, 4 and 0xffff, have no name of their own and show the fallback to x86_64.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0, "x86"},  {1, "mips"},    {2, "alpha"},  {3, "powerpc"},    {5, "arm"},
      {6, "ia64"}, {7, "alpha64"}, {9, "x86_64"}, {10, "ia32"},      {12, "arm64"},
      {13, "arm"}, {14, "ia32"},   {4, "x86_64"}, {0xffff, "x86_64"}};
  for (const auto& [code, name] : cases)
    EXPECT_EQ(win::architecture_name(code), name) << code;
}

TEST(WindowsRules, VideoDeviceMapGivesOneKeyPerAdapter) {
  auto named = [](std::u16string name, win::RegistryValue v) {
    return win::NamedValue{std::move(name), std::move(v)};
  };
  // The lower-case video0 entry below cuts the three characters {X} off this path and puts {Q} in
  // their place. Its path is therefore well formed, and only the spelling of its name can be the
  // reason it is left out.
  const std::string x = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{X}";
  const std::vector<win::NamedValue> values = {
      named(u"VgaCompatible", text_value(x + "\\0003")),
      named(u"\\Device\\Video0", text_value(x + "\\0000")),
      named(u"\\Device\\Video1", text_value(x + "\\0001")),
      named(
          u"\\Device\\Video2",
          text_value("\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\Video\\{Y}\\0000")),
      named(u"\\Device\\Video3", text_value("\\SystemRoot\\System32\\x")),
      named(u"\\device\\video0", text_value(x.substr(0, x.size() - 3) + "{Q}\\0000")),
      named(u"\\Device\\Video4", {win::kRegDword, std::string(4, '\0')}),
      named(u"\\Device\\Video5", text_value("\\Registry\\Machine\\NoBackslashAfterThis")),
      named(u"\\Device\\Video6", text_value("\\Registry\\Machine\\System\\Other\\{Z}\\0000")),
      named(u"\\Device\\Video7",
            {win::kRegSz, utf16("\\Registry\\Machine\\") + std::string("\x00\xd8", 2)}),
      named(u"\\Device\\Video8", text_value(x + "\\0002", win::kRegExpandSz)),
  };
  EXPECT_EQ(win::video_adapter_keys(values),
            (std::vector<std::string>{"System\\CurrentControlSet\\Control\\Video\\{X}\\0000",
                                      "System\\CurrentControlSet\\Control\\Video\\{Y}\\0000"}));
}

TEST(SurveyRules, TheVolumeOfAFolder) {
  struct Case {
    PathStyle style;
    const char* folder;
    std::vector<std::string> mounts;
    // An index into mounts, or nullopt when no mount holds the folder.
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {PathStyle::Windows, "D:\\Data", {"C:\\", "D:\\"}, 1},
      {PathStyle::Windows, "D:\\Games\\Data", {"C:\\", "D:\\Games\\", "D:\\"}, 1},
      {PathStyle::Windows, "D:\\Games\\Data", {"C:\\", "D:\\", "D:\\Games\\"}, 2},
      {PathStyle::Windows, "C:\\Users\\p", {"C:\\Us"}, std::nullopt},
      {PathStyle::Windows, "E:\\x", {"C:\\", "D:\\"}, std::nullopt},
      // The same volume listed twice: the later entry wins.
      {PathStyle::Windows, "D:\\x", {"D:\\", "D:\\"}, 1},
      {PathStyle::Posix, "/home/p/.local/share", {"/", "/home", "/boot"}, 1},
      {PathStyle::Posix, "/home/p", {"/", "/home/p2"}, 0},
      {PathStyle::Posix, "/home/p", {"/home/p/", "/home/p"}, 0},
      {PathStyle::Posix, "/a\\b/c", {"/", "/a"}, 0},
      {PathStyle::Posix, "/x", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::choose_mount(c.style, c.folder, c.mounts), c.chosen) << c.folder;
}

// ---- the Linux readers over a tree of their own -------------------------------------------------

class LinuxTree : public ::testing::Test {
 protected:
  // A folder below the temporary one, so that a test with several cases can delete the whole tree
  // and build it anew.
  fs::path root() const { return dir.path() / "root"; }
  void put(const std::string& rel, const std::string& text) {
    // Rel must not start with a slash: joining a path with an absolute one yields the absolute
    // one, and the file would land outside the tree.
    test::write_file(root() / rel, text);
  }
  void link(const std::string& rel, const std::string& target) {
    // create_symlink makes no parent folders, so they must exist first. The target is stored as
    // written and need not exist yet; a relative one is resolved from the folder that holds the
    // link.
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
  }
  // The folder is written as the surveyed system would see it, starting at the tree's root. The
  // default serves the tests that do not look at the disk.
  platform::ComputerFacts facts(const std::string& folder = "/home/p/data") {
    return platform::read_computer_facts(root(), folder);
  }

  // Four logical processors on two cores, the first running at 3.4 GHz.
  void four_threads_two_cores() {
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i) {
      cpuinfo += "processor\t: " + std::to_string(i) +
                 "\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i5-8250U CPU @ "
                 "1.60GHz  \ncpu MHz\t\t: 1800.000\n\n";
      // Processors 0 and 2 share one list and 1 and 3 the other. Four threads with two different
      // lists make two cores.
      put("sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/core_cpus_list",
          i % 2 == 0 ? "0,2\n" : "1,3\n");
    }
    put("proc/cpuinfo", cpuinfo);
    // The value is in kHz, so 3400000 is 3400 MHz. It differs from the 1800 MHz in cpuinfo on
    // purpose, to show that cpufreq is preferred when both exist.
    put("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3400000\n");
  }

  // A graphics card `cardN` in PCI slot `slot` of the tree, bound to `driver`.
  const std::string kPci = "sys/devices/pci0000:00/";
  // Lays out the links a reader follows: from sys/class/drm/cardN to the slot's drm folder,
  // through its device link back to the slot, where vendor, device and the driver link are.
  void card(int n, const std::string& slot, const std::string& vendor, const std::string& device,
            const std::string& driver) {
    put(kPci + slot + "/vendor", vendor + "\n");
    put(kPci + slot + "/device", device + "\n");
    // The driver's folder has to exist, or the link made next would lead nowhere. The driver's
    // name is the last part of that link's target.
    fs::create_directories(root() / "sys/bus/pci/drivers" / driver);
    // Counted from the slot's folder, three steps up lead to sys. Moving the slot deeper in the
    // tree would need more steps here.
    link(kPci + slot + "/driver", "../../../bus/pci/drivers/" + driver);
    link("sys/class/drm/card" + std::to_string(n), "../../devices/pci0000:00/" + slot + "/drm");
    fs::create_directories(root() / kPci / slot / "drm");
    link(kPci + slot + "/drm/device", "..");
  }

  test::TempDir dir;
};

TEST_F(LinuxTree, SystemProcessorAndMemory) {
  put("etc/os-release",
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  four_threads_two_cores();
  put("proc/meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
  auto f = facts();
  EXPECT_EQ(f.os.value_or("none"), "Debian GNU/Linux 12 (bookworm)");
  // The kernel's release is that of the running system and not of the tree, so the expected value
  // is asked from uname here.
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(f.kernel.value_or("none"), names.release);
  ASSERT_TRUE(f.processor);
  EXPECT_EQ(f.processor->brand, "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  EXPECT_EQ(f.processor->threads, 4u);
  EXPECT_EQ(f.processor->cores, 2u);
  EXPECT_EQ(f.processor->mhz, 3400u);
  // The kB of meminfo are units of 1024 bytes.
  EXPECT_EQ(f.memory_bytes, 16318480ull * 1024);

  auto specs = core::specs_from_facts(f, {}, 4096);
  // 16318480 kB divided by 1024 is a little over 15936, and the fraction is dropped.
  EXPECT_EQ(specs.memory_mb, 15936u);
  ASSERT_TRUE(specs.cpu);
  EXPECT_EQ(specs.cpu->mhz, 3400u);
}

TEST_F(LinuxTree, WhatCannotBeReadStaysAbsent) {
  // No os-release, no cpuinfo, no meminfo, no drm, no mount table.
  fs::create_directories(root());
  auto f = facts();
  EXPECT_FALSE(f.os);
  EXPECT_FALSE(f.processor);
  EXPECT_EQ(f.memory_bytes, 0u);
  EXPECT_TRUE(f.adapters.empty());
  EXPECT_FALSE(f.disk);
  // The kernel and architecture are known even with an empty tree, so they are taken from the
  // facts. Unknown single values, among them a memory of 0, leave no member behind, while the two
  // lists stay as empty arrays.
  EXPECT_EQ(core::json::to_compact(core::specs_from_facts(f, {}, 2048)),
            R"({"kernel":")" + *f.kernel + R"(","arch":")" + f.arch +
                R"(","gpus":[],"displays":[],"allocatedMb":2048})");
}

TEST_F(LinuxTree, TheSystemsNameFromEitherFile) {
  struct Case {
    const char* file;
    const char* text;
    std::optional<std::string> os;
  };
  // PRETTY_NAME is used if present, otherwise NAME followed by VERSION if there is one; an ID
  // alone is no name. Either kind of quote is taken off, and \" inside double quotes becomes a
  // plain quote.
  const Case cases[] = {
      {"etc/os-release", "# comment\nPRETTY_NAME='Arch \"Linux\"'\n", "Arch \"Linux\""},
      {"usr/lib/os-release", "NAME=Fedora\nVERSION=\"40 (Workstation \\\"Edition\\\")\"\n",
       "Fedora 40 (Workstation \"Edition\")"},
      {"etc/os-release", "NAME=\"Alpine Linux\"\nID=alpine\n", "Alpine Linux"},
      {"etc/os-release", "ID=nameless\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the etc file of the first case would still be there when the second case wants
    // usr/lib to answer.
    fs::remove_all(root());
    put(c.file, c.text);
    EXPECT_EQ(facts().os, c.os) << c.text;
  }
}

TEST_F(LinuxTree, ProcessorDetailsThatAreMissing) {
  struct Case {
    const char* what;
    std::string cpuinfo;
    bool topology;
    std::string expected;  // the specs' cpu member, or "none"
  };
  // Only the first processor has details, so the name and frequency must come from there while
  // both entries count as threads. 2445.712 MHz becomes 2445: the fraction is cut, not rounded.
  const std::string two =
      "processor : 0\ncpu MHz : 2445.712\nmodel name : AMD EPYC\n\nprocessor : 1\n";
  // Processor with a capital P carries the ARM name, while processor in small letters starts an
  // entry and is counted. A usable name and at least one entry are both needed for a cpu member.
  // The ARM row's raw string has its own delimiter because its text contains a parenthesis
  // followed by a quote, which would end the usual form.
  const Case cases[] = {
      {"cpuinfo's frequency without cpufreq", two, true,
       R"({"name":"AMD EPYC","cores":1,"threads":2,"mhz":2445})"},
      {"no topology: no cores", two, false, R"({"name":"AMD EPYC","threads":2,"mhz":2445})"},
      {"a frequency of 0 is left out", "processor : 0\nmodel name : X\ncpu MHz : 0.000\n", true,
       R"({"name":"X","cores":1,"threads":1})"},
      {"older ARM kernels name it once, above the processors",
       "Processor : ARMv7 Processor rev 4 (v7l)\nprocessor : 0\nBogoMIPS : 38.40\n\n"
       "Hardware : BCM2709\n",
       true, R"j({"name":"ARMv7 Processor rev 4 (v7l)","cores":1,"threads":1})j"},
      {"a brand of spaces: no cpu at all", "processor : 0\nmodel name :    \n", true, "none"},
      {"no processor listed", "model name : X\n", true, "none"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    put("proc/cpuinfo", c.cpuinfo);
    if (c.topology) {
      // Each of the two processors gets its list from a different file. Both say 0-1, so together
      // they count as one core.
      put("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n");
      // Older kernels only have the thread siblings.
      put("sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "0-1\n");
    }
    auto specs = core::specs_from_facts(facts(), {}, 1);
    EXPECT_EQ(specs.cpu ? core::json::to_compact(*specs.cpu) : "none", c.expected) << c.what;
  }
}

TEST_F(LinuxTree, GraphicsAdaptersWithAndWithoutTheIdList) {
  card(0, "0000:00:02.0", "0x8086", "0x5917", "i915");
  // The vendor is written in capitals here and expected in small letters, so ids look the same
  // however the file spells them.
  card(1, "0000:01:00.0", "0x10DE", "0x1d10", "nvidia");
  put("sys/module/nvidia/version", "535.104.05\n");
  card(10, "0000:03:00.0", "0x1002", "0x73bf", "amdgpu");
  // 17163091968 bytes are exactly 16368 MiB, the vramMb expected below. The other two cards have
  // no such file and so no vramMb.
  put(kPci + "0000:03:00.0/mem_info_vram_total", "17163091968\n");
  // Outputs and render nodes are no cards; a second card node of one device is the same card.
  link("sys/class/drm/card0-eDP-1", "../../devices/pci0000:00/0000:00:02.0/drm");
  link("sys/class/drm/renderD128", "../../devices/pci0000:00/0000:00:02.0/drm");
  link("sys/class/drm/card2", "../../devices/pci0000:00/0000:01:00.0/drm");

  // Without a list the ids stand in for the names, as vendor:device without the 0x. The module's
  // version follows the driver's name where the tree has one.
  const std::string without =
      R"([{"name":"8086:5917","vendor":"8086","driver":"i915"},)"
      R"({"name":"10de:1d10","vendor":"10de","driver":"nvidia 535.104.05"},)"
      R"({"name":"1002:73bf","vendor":"1002","driver":"amdgpu","vramMb":16368}])";
  EXPECT_EQ(core::json::to_compact(core::specs_from_facts(facts(), {}, 1).gpus), without);

  // Vendors start at the margin, their devices after one tab and subsystems after two. Several
  // lines are traps: 73bf first appears in a subsystem of another device, and 5917 also stands
  // where a vendor would. The vendor 10de is listed without the device 1d10, so only its vendor
  // gets a name.
  put("usr/share/misc/pci.ids",
      "# comment\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t73a5  Navi 21 [Radeon RX 6950 XT]\n"
      "\t\t1002 73bf  a subsystem that must not be taken for the device\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
      "5917  not a vendor line of interest\n"
      "8086  Intel Corporation\n"
      "\t5916  HD Graphics 620\n"
      "\t5917  UHD Graphics 620\n"
      "10de  NVIDIA Corporation\n"
      "\t1d11  GP108M [GeForce MX230]\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n");
  const std::string with =
      R"([{"name":"UHD Graphics 620","vendor":"Intel Corporation","driver":"i915"},)"
      R"({"name":"10de:1d10","vendor":"NVIDIA Corporation","driver":"nvidia 535.104.05"},)"
      R"({"name":"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",)"
      R"("vendor":"Advanced Micro Devices, Inc. [AMD/ATI]","driver":"amdgpu","vramMb":16368}])";
  // The same tree is read a second time, so the list must be looked up afresh on each call and not
  // remembered from the first.
  EXPECT_EQ(core::json::to_compact(core::specs_from_facts(facts(), {}, 1).gpus), with);
}

// The PCI id list comes with the launcher's other dependencies: with it the adapters this
// computer's system names are the makers' own, which the graphics advice recognises.
TEST_F(LinuxTree, TheInstalledIdListNamesAdaptersTheAdviceRecognises) {
  const fs::path installed = "/usr/share/misc/pci.ids";
  ASSERT_TRUE(fs::exists(installed)) << "the package pci.ids is not installed";
  // The target is absolute and leads out of the tree to this computer's real list, while the cards
  // themselves are still invented.
  link("usr/share/misc/pci.ids", installed.string());
  card(0, "0000:00:02.0", "0x8086", "0x5917", "i915");
  card(1, "0000:01:00.0", "0x10de", "0x2504", "nvidia");
  auto specs = core::specs_from_facts(facts(), {}, 1);
  // These names are quoted from the installed list, so a package that words an entry differently
  // changes the expected text.
  EXPECT_EQ(core::json::to_compact(specs.gpus),
            R"([{"name":"UHD Graphics 620","vendor":"Intel Corporation","driver":"i915"},)"
            R"({"name":"GA106 [GeForce RTX 3060 Lite Hash Rate]","vendor":"NVIDIA Corporation",)"
            R"("driver":"nvidia"}])");
  core::Assessment a = core::assess_computer(specs);
  EXPECT_TRUE(a.gpu);
  // The limit looked for says that the graphics card could not be recognised. It must match the
  // advice's wording exactly: if that text changes, this count is 0 whatever happens.
  EXPECT_EQ(std::count(a.limits.begin(), a.limits.end(), "видеокарту распознать не удалось"), 0)
      << core::json::to_compact(a);
}

TEST_F(LinuxTree, TheDiskOfTheDataFolder) {
  // The mount point is the fifth field. The number of fields after the options varies, as shared:5
  // master:1 shows, so the file system's type has to be found after the lone hyphen. A space in a
  // path is written as the octal \040, and the broken last line must not spoil the others.
  put("proc/self/mountinfo",
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 254:1 / /home rw,relatime shared:5 master:1 - ext4 /dev/vdb rw\n"
      "41 40 254:2 / /home/p/My\\040Games rw,relatime - xfs /dev/vdc rw\n"
      "42 40 0:42 / /home/p/net rw - nfs4 server:/x rw\n"
      "43 40 0:43 / /home/p/ram rw - tmpfs tmpfs rw\n"
      "44 40 0:44 / /home/p/remote rw - fuse.sshfs p@host: rw\n"
      "45 28 254:3 / /srv rw - ext4 /dev/vdd rw\n"
      "a broken line\n");
  // /srv is left out on purpose: the last part of this test needs a mount whose folder does not
  // exist.
  for (const char* d : {"home/p/My Games", "home/p/net", "home/p/ram"})
    fs::create_directories(root() / d);
  // Lets the case /link/My Games/x check that links are followed before the mount is chosen, even
  // though x itself does not exist.
  link("link", "home/p");
  struct Case {
    const char* folder;
    const char* mount;  // null: no disk holds the folder
  };
  // /home/p/My is only the beginning of the name My Games and so belongs to /home. The rows
  // without a mount must not fall back to /home or /, since the data would not be stored on that
  // disk.
  const Case cases[] = {
      {"/home/p/.local/share/PellomireLauncher", "/home"},
      {"/home/p/My Games/Data", "/home/p/My Games"},
      {"/home/p/My", "/home"},
      {"/opt/data", "/"},
      {"/link/My Games/x", "/home/p/My Games"},
      // On a network or in memory: not the disk below the mount point.
      {"/home/p/net/data", nullptr},
      {"/home/p/ram/data", nullptr},
      {"/home/p/remote/data", nullptr},
      {"/proc/data", nullptr},
  };
  for (const auto& c : cases) {
    auto f = facts(c.folder);
    if (c.mount == nullptr) {
      EXPECT_FALSE(f.disk) << c.folder << ": " << (f.disk ? f.disk->mount_path : "");
      continue;
    }
    ASSERT_TRUE(f.disk) << c.folder;
    EXPECT_EQ(f.disk->mount_path, c.mount) << c.folder;
  }
  // The sizes are those of the mount's folder (here: of the test's own disk).
  auto f = facts("/home/p/My Games/x");
  struct statvfs st {};
  ASSERT_EQ(::statvfs((root() / "home/p/My Games").c_str(), &st), 0);
  // f_blocks counts in units of f_frsize, not of f_bsize. The product is widened to 64 bits first
  // so that it cannot overflow where the fields are narrower.
  EXPECT_EQ(f.disk->total_bytes, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  // Free space changes while the test runs, so it is only required to be more than zero.
  EXPECT_GT(f.disk->free_bytes, 0u);
  // A mount whose folder cannot be asked counts 0 and 0.
  f = facts("/srv/x");
  ASSERT_TRUE(f.disk);
  EXPECT_EQ(f.disk->mount_path, "/srv");
  EXPECT_EQ(f.disk->total_bytes, 0u);
  EXPECT_EQ(f.disk->free_bytes, 0u);
}

TEST_F(LinuxTree, MachineIdFromEitherFile) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  struct Case {
    std::optional<std::string> etc;
    std::optional<std::string> dbus;
    std::optional<std::string> expected;
  };
  // The etc file wins when it holds a valid id; an empty or uninitialized one hands over to the
  // dbus file. Valid means exactly 32 hex digits, returned in lower case: 31 digits, a form with
  // hyphens or a g at the end are refused. Unlike the Windows guid, hyphens are not accepted here.
  const Case cases[] = {
      {id + "\n", "ffffffffffffffffffffffffffffffff", id},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", std::nullopt, id},
      {"", id, id},
      {"uninitialized\n", id + "\n", id},
      {std::nullopt, id, id},
      {id.substr(1), std::nullopt, std::nullopt},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", std::nullopt, std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfdag", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A dbus file left from an earlier case would otherwise answer for the cases that expect
    // nothing.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.etc) put("etc/machine-id", *c.etc);
    if (c.dbus) put("var/lib/dbus/machine-id", *c.dbus);
    EXPECT_EQ(platform::machine_id(root()), c.expected) << c.etc.value_or("-");
  }
}

// ---- the record and its JSON ------------------------------------------------------------------

TEST(DeviceSpecsJson, MembersInOrderAbsentOnesLeftOut) {
  platform::ComputerFacts f;
  f.os = "Windows 11 Pro";
  f.kernel = "22631";
  f.arch = "x86_64";
  // The 0 is the frequency: it means unknown, so the JSON has no mhz. The blanks around the name
  // are trimmed.
  f.processor = platform::ProcessorFacts{"  Some CPU \t", 8, 16, 0};
  f.memory_bytes = 34359738368ull;
  // The second adapter keeps an empty name, as the member is written regardless, but its 524288
  // bytes are half a MiB and so leave no vramMb.
  f.adapters = {
      {"  Adapter  ", "Maker", "31.0.15.5222", "2024-06-21", 8589934592ull},
      {"", std::nullopt, std::nullopt, std::nullopt, 524288},
  };
  // 1024 GiB are 1048576 MiB. The five bytes beyond 300 MiB check that the free space is rounded
  // down.
  f.disk = platform::VolumeFacts{"C:\\", 1024ull << 30, (300ull << 20) + 5};
  // The second name is a Windows device path and not a monitor's name, so it is left out. JSON has
  // no NaN, so the third scale is expected as null.
  std::vector<core::DisplayInfo> displays = {
      core::display_info(2560, 1440, 1.0, "DELL U2724D"),
      core::display_info(1920, 1080, 1.25, std::string("\\\\.\\DISPLAY2")),
      core::display_info(800, 600, std::nan(""), std::nullopt),
  };
  EXPECT_EQ(core::json::to_compact(core::specs_from_facts(f, displays, 6144)),
            R"({"os":"Windows 11 Pro","kernel":"22631","arch":"x86_64",)"
            R"("cpu":{"name":"Some CPU","cores":8,"threads":16},"memoryMb":32768,)"
            R"("gpus":[{"name":"Adapter","vendor":"Maker","driver":"31.0.15.5222",)"
            R"("driverDate":"2024-06-21","vramMb":8192},{"name":""}],)"
            R"("displays":[{"width":2560,"height":1440,"scale":1.0,"name":"DELL U2724D"},)"
            R"({"width":1920,"height":1080,"scale":1.25},{"width":800,"height":600,"scale":null}],)"
            R"("disk":{"totalMb":1048576,"freeMb":300},"allocatedMb":6144})");
  // A memory under 1 MiB is no memory.
  f.memory_bytes = (1 << 20) - 1;
  EXPECT_FALSE(core::specs_from_facts(f, {}, 1).memory_mb);
}

// ---- this machine -----------------------------------------------------------------------------

TEST(Survey, ThisMachine) {
  test::TempDir dir;
  auto specs = core::survey_computer(dir.path(), {}, 4096);
  ASSERT_TRUE(specs.cpu);
  EXPECT_EQ(specs.cpu->threads, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // totalram counts in units of mem_unit bytes, so the two are multiplied before the shift to MiB.
  EXPECT_EQ(specs.memory_mb, (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20);
  ASSERT_TRUE(specs.disk);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  EXPECT_EQ(specs.disk->total_mb, (static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize) >> 20);
  // Others write to the same disk meanwhile: its free space is only close.
  std::uint64_t free_mb = (static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize) >> 20;
  // The numbers are unsigned, so the smaller is taken from the larger; a plain difference could
  // wrap to a huge value. Up to 1 GiB of change between the two readings is allowed.
  EXPECT_LT(std::max(free_mb, specs.disk->free_mb) - std::min(free_mb, specs.disk->free_mb), 1024u);
  EXPECT_TRUE(specs.arch);
  EXPECT_EQ(specs.allocated_mb, 4096u);
  EXPECT_TRUE(specs.displays.empty());

  // A folder in memory has no disk, where this computer has such a file system.
  struct statfs shm {};
  // Where /dev/shm is missing or of another type the check is skipped, not failed. The folder
  // asked for is not created here, so the answer has to come from the mount above it.
  if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) {
    EXPECT_FALSE(core::survey_computer("/dev/shm/pellomire-data", {}, 4096).disk);
  }
}

// ---- the device id ------------------------------------------------------------------------------

TEST(DeviceId, SaltedDigestOfTheSource) {
  // These fixed digests pin down the whole computation. If one changes, devices already known by
  // their id would get a different one.
  EXPECT_EQ(core::device_id_for_source("pellomire-device", "3d1219c7c4c5404aaa1f6d2a48adfda4"),
            "51fbc075fb4dd226de6064b2679f07f9");
  EXPECT_EQ(
      core::device_id_for_source("pellomire-device", "stored:0123456789abcdef0123456789abcdef"),
      "af55cbc4ad72175b0697c8fbfb30c502");
}

class DeviceIdSources : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  fs::path system() const { return dir.path() / "system"; }
  fs::path id_file() const { return data() / "device-id"; }
  std::string id_of(const std::string& source) const {
    // Takes the salt from the build's settings instead of a literal, so the expected ids follow
    // whatever salt the build has.
    return core::device_id_for_source(core::build_settings().device_salt, source);
  }
  std::string compute() { return core::compute_device_id(data(), system()); }

  test::TempDir dir;
  test::LogCapture log;
};

TEST_F(DeviceIdSources, TheMachinesIdComesFirstAndLeavesTheFileAlone) {
  test::write_file(system() / "etc/machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  test::write_file(id_file(), "not an id");
  // The id is made from the lower-case form, and an unusable stored value is neither repaired nor
  // replaced while the machine's own id exists.
  EXPECT_EQ(compute(), id_of("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(test::read_file(id_file()), "not an id");
}

TEST_F(DeviceIdSources, TheStoredValueWhenTheMachineHasNone) {
  // The system folder exists but has no machine id, which is what makes the stored value count.
  fs::create_directories(system());
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string stored;
    bool kept;
  };
  // A value is kept if 32 hex digits of either case remain after trimming. The row with \xff has
  // 32 bytes as well, so a check of length alone would let it pass; its first byte is a separate
  // literal because the digits after it would otherwise be read as part of the escape.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef\n", true},
      {" \t" + upper + "\r\n", true},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"01234567-89ab-cdef-0123-456789abcdef", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {std::string("\xff", 1) + "123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    test::write_file(id_file(), c.stored);
    std::string id = compute();
    std::string now = test::read_file(id_file());
    if (c.kept) {
      // The source is the trimmed value in its stored case behind the prefix stored:, which keeps
      // it apart from a machine's id with the same digits.
      std::string trimmed(platform::trim_white_space(c.stored));
      EXPECT_EQ(id, id_of("stored:" + trimmed)) << c.stored;
      EXPECT_EQ(now, c.stored) << "the file was rewritten";
    } else {
      // A new random version-4 value in the simple form, and the id made from it.
      ASSERT_EQ(now.size(), 32u) << c.stored;
      EXPECT_EQ(now.find_first_not_of("0123456789abcdef"), std::string::npos) << now;
      EXPECT_EQ(now[12], '4') << now;
      // In the form without hyphens, position 12 holds the UUID's version and position 16 its
      // variant, which must be 8, 9, a or b.
      EXPECT_NE(std::string("89ab").find(now[16]), std::string::npos) << now;
      EXPECT_EQ(id, id_of("stored:" + now)) << c.stored;
    }
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Upper-case digits are a different source from the same digits in lower case.
  EXPECT_NE(id_of("stored:" + upper), id_of("stored:0123456789abcdef0123456789abcdef"));
  // Missing altogether: made and saved.
  fs::remove(id_file());
  std::string id = compute();
  // The id must come from the value that was saved, or the next run would compute a different one.
  EXPECT_EQ(id, id_of("stored:" + test::read_file(id_file())));
  EXPECT_TRUE(log.matching("could not save the device id").empty());
}

TEST_F(DeviceIdSources, AFolderThatCannotBeWrittenGivesAnIdForThisRunOnly) {
  fs::create_directories(system());
  test::write_file(dir.path() / "file", "a file where the data folder's parent should be");
  // A path below a regular file cannot be created by any user. Taking away write permission would
  // not stop root, under which tests may run.
  const fs::path data = dir.path() / "file" / "data";
  std::string first = core::compute_device_id(data, system());
  std::string second = core::compute_device_id(data, system());
  // Nothing could be saved, so each call draws a new random value and the ids differ.
  EXPECT_NE(first, second);
  auto warned = log.matching("pellomire_core::device: could not save the device id to " +
                             (data / "device-id").string() + ": Not a directory (os error 20)");
  // One warning for each of the two calls; the text ends in the system's own error, where 20 is
  // ENOTDIR on Linux.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
}

TEST(DeviceId, OneIdPerProcessForEveryCaller) {
  test::TempDir dir;
  // Declared after dir and so destroyed before it: futures from std::async wait for their threads
  // when destroyed, so no thread can use the folder after it is gone.
  std::vector<std::future<std::string>> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(std::async(std::launch::async, [&] { return core::device_id(dir.path()); }));
  std::set<std::string> seen;
  for (auto& f : ids)
    seen.insert(f.get());
  // Asks through the task form and with another folder, and must still get the id the threads got.
  seen.insert(core::runtime::block_on(core::lookup_device_id_task(dir.path() / "other")));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), core::compute_device_id(dir.path()));
}

// ---- a blocking job with a time limit -----------------------------------------------------------

TEST(BlockingWithin, ValueFailureAndTimeOut) {
  using core::runtime::block_on;
  using core::runtime::blocking_within;
  using namespace std::chrono_literals;

  // The result is a pair: the job's value, empty if there is none, and a record that tells a time
  // limit from a failure.
  auto value = block_on(blocking_within(10s, [] { return 42; }));
  EXPECT_EQ(value.first, 42);
  EXPECT_FALSE(value.second.timed_out);

  // An exception does not reach the caller of block_on; its message comes back in the record's
  // text.
  auto failed = block_on(blocking_within(10s, []() -> int { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(failed.first);
  EXPECT_FALSE(failed.second.timed_out);
  EXPECT_EQ(failed.second.text, "the job failed: boom");

  // A job that outlives its wait: the wait gives up, the job ends later and its result is
  // dropped (nobody keeps it).
  struct Result {
    explicit Result(std::promise<void>* g) : gone(g) {}
    // Signals the moment the last owner lets go of the result, which is the only way the test can
    // see that it was dropped.
    ~Result() { gone->set_value(); }
    std::promise<void>* gone;
  };
  std::promise<void> release, gone;
  auto released = release.get_future().share();
  // The job waits for a signal that is given only after the wait has ended, so the 20 ms limit
  // must run out however fast or slow the computer is. It has its own copy of the shared future
  // but only a reference to gone, which must therefore outlive it.
  auto late = block_on(blocking_within(20ms, [released, &gone] {
    released.wait();
    return std::make_shared<Result>(&gone);
  }));
  EXPECT_FALSE(late.first);
  EXPECT_TRUE(late.second.timed_out);
  release.set_value();
  // If something still held the result, its destructor would not run and this would fail after ten
  // seconds. Waiting here also keeps gone alive until the late job has used it.
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace pellomire
