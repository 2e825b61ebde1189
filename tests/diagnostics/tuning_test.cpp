// Graphics tuning without the network: the Distant Horizons settings text on real files, the
// verdict on surveyed computers built here, the tier plans, the tier readers, the pending tier
// written into a game folder at launch, and the measurement and shaders read after a game with
// the hint they make and send.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/tuning_commands.hpp"
#include "core/diagnostics/tuning.hpp"
#include "core/foundation/dirs.hpp"
#include "tests/support/command_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using runtime::block_on;

// Game and mod settings files kept as fixtures. The tests that use them check behaviour on
// complete files, beside the short texts spelled out in the case tables.
const fs::path kFixtures = fs::path(PELLOMIRE_FIXTURES_DIR) / "game-config";

using test::lines_of;

// The "key:value" lines a tier writes into options.txt, in profile order.
std::vector<std::string> option_lines(Tier t) {
  // Profile order has to survive here. Callers join these lines into a whole expected options.txt,
  // and keys missing from a player's file are expected to be appended in this same order.
  std::vector<std::string> out;
  for (const auto& [key, value] : profile_for(t).game_options)
    out.push_back(key + ":" + value);
  return out;
}

// Each case gives a settings text, the pairs to set and the exact text wanted back. Comparing
// whole texts also pins what must not move: blank lines, comments, other tables and the
// indentation of replaced lines.
TEST(DhQualityTest, EdgeCasesOfTheQualityTable) {
  // The pairs come from the real tier profiles while the expected texts spell out the values, such
  // as 128, "TWO_BLOCKS" and "LOW" for medium. A changed profile value therefore fails here until
  // the text is changed too.
  const OptionPairs& medium = profile_for(Tier::Medium).dh_options;
  const OptionPairs& high = profile_for(Tier::High).dh_options;
  struct Case {
    const char* name;
    std::string text;
    OptionPairs pairs;
    std::string expected;
  };
  // A key already in the table is replaced on its own line, keeping its indentation and losing a
  // trailing comment: "  k = 1 # old" becomes "  k = 9". Missing keys go to the end of the table,
  // one tab deeper than its header, so a header behind three tabs gets lines behind four. Without
  // a table, one is added at the end of the file after one blank line, which is not doubled if
  // already there and is left out for an empty file. A [[list]] header does not end the table, but
  // a [b] header does.
  const Case cases[] = {
      {"an indented table followed by another one",
       "[client]\n\t\t\t[client.advanced.graphics.quality]\n\t\t\t\t# radius\n"
       "\t\t\t\tlodChunkRenderDistanceRadius = 64\n\n\t\t\t[client.advanced.graphics.fog]\n"
       "\t\t\t\tdrawFog = true\n",
       medium,
       "[client]\n\t\t\t[client.advanced.graphics.quality]\n\t\t\t\t# radius\n"
       "\t\t\t\tlodChunkRenderDistanceRadius = 128\n\n"
       "\t\t\t\tmaxHorizontalResolution = \"TWO_BLOCKS\"\n\t\t\t\thorizontalQuality = \"LOW\"\n"
       "\t\t\t[client.advanced.graphics.fog]\n\t\t\t\tdrawFog = true\n"},
      {"an empty file", "", high,
       "[client.advanced.graphics.quality]\n\tlodChunkRenderDistanceRadius = 256\n"
       "\tmaxHorizontalResolution = \"BLOCK\"\n\thorizontalQuality = \"MEDIUM\"\n"},
      {"no table, a key line last", "_version = 3\n[client]\n\toptionsButton = true", high,
       "_version = 3\n[client]\n\toptionsButton = true\n\n"
       "[client.advanced.graphics.quality]\n\tlodChunkRenderDistanceRadius = 256\n"
       "\tmaxHorizontalResolution = \"BLOCK\"\n\thorizontalQuality = \"MEDIUM\"\n"},
      {"no table, a blank line last",
       "a = 1\n\n",
       {{"k", "1"}},
       "a = 1\n\n[client.advanced.graphics.quality]\n\tk = 1\n"},
      {"a key of another letter case is not the key",
       "[client.advanced.graphics.quality]\nLodChunkRenderDistanceRadius = 64\n",
       {{"lodChunkRenderDistanceRadius", "128"}},
       "[client.advanced.graphics.quality]\nLodChunkRenderDistanceRadius = 64\n"
       "\tlodChunkRenderDistanceRadius = 128\n"},
      {"only a key's first line in the table is set",
       "[client.advanced.graphics.quality]\n  k = 1 # old\n  k = 2\n",
       {{"k", "9"}},
       "[client.advanced.graphics.quality]\n  k = 9\n  k = 2\n"},
      {"a commented-out key stays and is not the key",
       "[client.advanced.graphics.quality]\n# k = 1\n",
       {{"k", "9"}},
       "[client.advanced.graphics.quality]\n# k = 1\n\tk = 9\n"},
      {"windows line ends",
       "a = 1\r\n[client.advanced.graphics.quality]\r\nk = 1\r\n",
       {{"k", "2"}},
       "a = 1\n[client.advanced.graphics.quality]\nk = 2\n"},
      {"no pairs: only normalised", "a = 1\r\nb", {}, "a = 1\nb\n"},
      {"every carriage return before a line feed goes",
       "a = 1\r\r\n[client.advanced.graphics.quality]\r\r\r\nk = 1\r\r\nx = 2\rb\r",
       {{"k", "2"}},
       "a = 1\n[client.advanced.graphics.quality]\nk = 2\nx = 2\rb\n"},
      {"the same key outside the table is left",
       "[other]\nk = 1\n",
       {{"k", "2"}},
       "[other]\nk = 1\n\n[client.advanced.graphics.quality]\n\tk = 2\n"},
      {"a name in blanks and brackets names the table",
       "[ client.advanced.graphics.quality ]\nx = 1\n[[list]]\nk = 1\n",
       {{"k", "2"}},
       "[ client.advanced.graphics.quality ]\nx = 1\n[[list]]\nk = 2\n"},
      {"a key set earlier in the file is not looked for again",
       "[client.advanced.graphics.quality]\nk = 1\n[b]\n[client.advanced.graphics.quality]\nk = "
       "1\n",
       {{"k", "2"}},
       "[client.advanced.graphics.quality]\nk = 2\n[b]\n[client.advanced.graphics.quality]\nk = "
       "1\n"},
  };
  for (const Case& c : cases) {
    // The name is printed on failure because the texts alone do not tell which case broke.
    EXPECT_EQ(write_dh_quality(c.text, c.pairs), c.expected) << c.name;
    // It runs whenever a tier is applied: a written file writes to itself.
    EXPECT_EQ(write_dh_quality(c.expected, c.pairs), c.expected) << c.name << ", written again";
  }
}

// Complete settings files in two different versions must come through with the same number of
// lines and just the three quality lines altered. This covers nesting and comments that the short
// cases do not reproduce.
TEST(DhQualityTest, RealFilesChangeOnlyTheThreeLines) {
  for (const char* file : {"DistantHorizons-1.21.1.toml", "DistantHorizons-1.18.2.toml"}) {
    SCOPED_TRACE(file);
    const std::string before = test::read_file(kFixtures / file);
    // Medium is used because its three values are the ones listed below. They must differ from
    // what both fixtures hold, otherwise a line would not count as changed.
    const std::string after = write_dh_quality(before, profile_for(Tier::Medium).dh_options);
    const auto old_lines = lines_of(before);
    const auto new_lines = lines_of(after);
    // The loop below indexes both vectors with one counter, so unequal sizes have to stop the
    // test. Equal sizes also show that the keys were replaced in place and none was appended.
    ASSERT_EQ(old_lines.size(), new_lines.size());
    std::set<std::string> changed;
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
      // Only the new text is collected, and as a set, so the check does not depend on the order in
      // which the file lists its keys.
      if (old_lines[i] != new_lines[i]) changed.insert(new_lines[i]);
    }
    // The four leading tabs are part of the check: a replaced line keeps the depth of its table in
    // the file.
    EXPECT_EQ(changed, (std::set<std::string>{"\t\t\t\tlodChunkRenderDistanceRadius = 128",
                                              "\t\t\t\tmaxHorizontalResolution = \"TWO_BLOCKS\"",
                                              "\t\t\t\thorizontalQuality = \"LOW\""}));
  }
}

TEST(TuningOfferTest, NewStyleVersions) {
  // Only the part before the first dot decides, and it must be a whole number of at least 26 that
  // fits 32 bits. So "25.9" fails, "4294967295.1" passes and "4294967296" does not. One leading
  // plus and leading zeros are accepted, while a second plus, a minus, a blank or a trailing
  // letter as in "26a.1" makes the version old-style.
  const std::pair<const char*, bool> cases[] = {
      {"1.21.4", false}, {"26.1", true},   {"27", true},          {"", false},
      {"+", false},      {"+26.1", true},  {"++26", false},       {"-26", false},
      {" 26", false},    {"25.9", false},  {"4294967296", false}, {"4294967295.1", true},
      {"026", true},     {"26a.1", false}, {".26", false},
  };
  for (const auto& [version, expected] : cases)
    EXPECT_EQ(is_new_style_version(version), expected) << '"' << version << '"';
}

// The parameters are ordered by how often the cases need them, not as the struct has them: the
// date comes before the memory in the braces below, and the field between vendor and date stays
// empty.
GpuInfo gpu(std::string name, std::optional<std::string> vendor = std::nullopt,
            std::optional<std::uint64_t> vram = std::nullopt,
            std::optional<std::string> driver_date = std::nullopt) {
  return GpuInfo{std::move(name), std::move(vendor), std::nullopt, std::move(driver_date), vram};
}

// The defaults, 32 GB and 16 threads, are high enough to limit nothing, so a case that passes only
// adapters gets a verdict that rests on the adapters alone.
DeviceSpecs computer(std::vector<GpuInfo> gpus, std::optional<std::uint64_t> memory_mb = 32768,
                     std::optional<std::uint64_t> threads = 16) {
  DeviceSpecs s;
  s.gpus = std::move(gpus);
  s.memory_mb = memory_mb;
  // Without a thread count the whole processor record stays absent. The verdict test relies on
  // this when it compares the presence of threads with the presence of the processor.
  if (threads) s.cpu = CpuInfo{"CPU", std::nullopt, threads, std::nullopt};
  return s;
}

// A fixed day keeps the driver-age cases from changing with the clock: two years back is exactly
// 2024-06-15.
const CivilDate kToday{2026, 6, 15};

// Each case builds a computer and checks the tier, the reasons shown to the player and the adapter
// the verdict rests on.
TEST(TuningOfferTest, TheVerdictOnSurveyedComputers) {
  struct Case {
    const char* name;
    DeviceSpecs specs;
    Tier tier;
    // Compared in full and in order: adapter first, then memory, then processor. Empty when the
    // tier is high.
    std::vector<std::string> limits;
    std::optional<std::string> chosen;  // the adapter's name; none: no adapter qualified
    // Looked at only when an adapter was chosen. In the cases without one the value has no effect.
    bool integrated;
  };
  const std::optional<std::string> none;
  // The tier is the lowest one allowed by adapter, memory and processor, and only the reasons that
  // hold it there are listed. With a 4 GB card (medium), 8000 MB (low) and 3 threads (low) the
  // verdict is low, and the card's reason is dropped. 8000 MB is shown rounded, as 8 ГБ. Among
  // adapters the better tier wins, then a discrete one over an integrated one, then the later in
  // the list. The thread counts 1, 2 to 4 and 5 cover the three Russian plural forms.
  const Case cases[] = {
      {"only the system's basic adapter",
       computer({gpu("Microsoft Basic Display Adapter", "Microsoft")}, 16384, 12),
       Tier::Medium,
       {"видеокарту распознать не удалось"},
       none,
       false},
      {"a laptop with two adapters",
       computer({gpu("Intel(R) UHD Graphics 620", "Intel Corporation"),
                 gpu("NVIDIA GeForce RTX 3060 Laptop GPU", "NVIDIA", 6144)},
                16384, 12),
       Tier::Medium,
       {"6 ГБ видеопамяти"},
       "NVIDIA GeForce RTX 3060 Laptop GPU",
       false},
      {"the same adapters the other way round",
       computer({gpu("NVIDIA GeForce RTX 3060 Laptop GPU", "NVIDIA", 6144),
                 gpu("Intel(R) UHD Graphics 620", "Intel Corporation")},
                16384, 12),
       Tier::Medium,
       {"6 ГБ видеопамяти"},
       "NVIDIA GeForce RTX 3060 Laptop GPU",
       false},
      {"a strong integrated AMD",
       computer({gpu("AMD Radeon(TM) 780M Graphics")}),
       Tier::Medium,
       {"графика встроена в процессор"},
       "AMD Radeon(TM) 780M Graphics",
       true},
      {"a discrete Vega by its memory",
       computer({gpu("AMD Radeon RX Vega 56", "Advanced Micro Devices, Inc.", 8192)}),
       Tier::High,
       {},
       "AMD Radeon RX Vega 56",
       false},
      {"a weak integrated Vega",
       computer({gpu("Radeon Vega 8 Graphics")}),
       Tier::Low,
       {"графика встроена в процессор"},
       "Radeon Vega 8 Graphics",
       true},
      {"an entry-level NVIDIA whatever its memory",
       computer({gpu("NVIDIA GeForce MX450", "NVIDIA", 8192)}),
       Tier::Low,
       {"видеокарта начального уровня"},
       "NVIDIA GeForce MX450",
       false},
      {"an NVIDIA of unknown memory",
       computer({gpu("GeForce GTX 1060")}),
       Tier::Medium,
       {"объём видеопамяти неизвестен"},
       "GeForce GTX 1060",
       false},
      {"names in capitals",
       computer({gpu("NVIDIA GEFORCE RTX 4090 (TM)", std::nullopt, 24576)}),
       Tier::High,
       {},
       "NVIDIA GEFORCE RTX 4090 (TM)",
       false},
      {"8 GB of memory",
       computer({}, 8192, 16),
       Tier::Low,
       {"8 ГБ оперативной памяти"},
       none,
       false},
      {"12 GB of memory",
       computer({}, 12288, 16),
       Tier::Medium,
       {"видеокарту распознать не удалось", "12 ГБ оперативной памяти"},
       none,
       false},
      {"4 threads",
       computer({gpu("Intel Arc A770", "Intel", 16384)}, 32768, 4),
       Tier::Medium,
       {"процессор на 4 потока"},
       "Intel Arc A770",
       false},
      {"2 threads",
       computer({gpu("Intel Arc A770", "Intel", 16384)}, 32768, 2),
       Tier::Low,
       {"процессор на 2 потока"},
       "Intel Arc A770",
       false},
      {"1 thread",
       computer({gpu("Intel Arc A770", "Intel", 16384)}, 32768, 1),
       Tier::Low,
       {"процессор на 1 поток"},
       "Intel Arc A770",
       false},
      {"6 threads and 16 GB",
       computer({gpu("Intel Arc A770", "Intel", 16384)}, 16384, 6),
       Tier::High,
       {},
       "Intel Arc A770",
       false},
      {"every limit at one tier, in order",
       computer({gpu("NVIDIA GeForce GTX 1650", "NVIDIA", 4096)}, 12288, 5),
       Tier::Medium,
       {"4 ГБ видеопамяти", "12 ГБ оперативной памяти", "процессор на 5 потоков"},
       "NVIDIA GeForce GTX 1650",
       false},
      {"only the lowest limits count",
       computer({gpu("NVIDIA GeForce GTX 1650", "NVIDIA", 4096)}, 8000, 3),
       Tier::Low,
       {"8 ГБ оперативной памяти", "процессор на 3 потока"},
       "NVIDIA GeForce GTX 1650",
       false},
      {"virtual adapters are no adapters",
       computer({gpu("VMware SVGA 3D", "VMware", 16384), gpu("llvmpipe (LLVM 15.0.6, 256 bits)"),
                 gpu("Parsec Virtual Display Adapter")}),
       Tier::Medium,
       {"видеокарту распознать не удалось"},
       none,
       false},
      {"an unknown maker with memory of its own",
       computer({gpu("Moore Threads MTT S80", "MTT", 16384)}),
       Tier::High,
       {},
       "Moore Threads MTT S80",
       false},
      {"an unknown maker without",
       computer({gpu("Moore Threads MTT S10", "MTT", 512)}),
       Tier::Medium,
       {"видеокарту распознать не удалось"},
       none,
       false},
      {"a discrete adapter beats an integrated one of its tier",
       computer({gpu("NVIDIA GeForce GTX 1650", "NVIDIA", 4096), gpu("Intel(R) Arc(TM) Graphics")}),
       Tier::Medium,
       {"4 ГБ видеопамяти"},
       "NVIDIA GeForce GTX 1650",
       false},
      {"between equals the later one",
       computer({gpu("NVIDIA GeForce RTX 3070", "NVIDIA", 8192),
                 gpu("NVIDIA GeForce RTX 3080", "NVIDIA", 10240)}),
       Tier::High,
       {},
       "NVIDIA GeForce RTX 3080",
       false},
      {"Apple's large chips",
       computer({gpu("Apple M2 Max")}),
       Tier::High,
       {},
       "Apple M2 Max",
       true},
      {"Apple's small chips",
       computer({gpu("Apple M1")}),
       Tier::Medium,
       {"графика встроена в процессор"},
       "Apple M1",
       true},
      {"nothing known of memory and processor",
       computer({gpu("Apple M1")}, std::nullopt, std::nullopt),
       Tier::Medium,
       {"графика встроена в процессор"},
       "Apple M1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assessment a = assess_computer(c.specs, kToday);
    EXPECT_EQ(a.tier, c.tier);
    EXPECT_EQ(a.limits, c.limits);
    // Both sides must agree before the chosen name is dereferenced below, so a mismatch ends the
    // test here.
    ASSERT_EQ(a.gpu.has_value(), c.chosen.has_value());
    if (a.gpu) {
      EXPECT_EQ(a.gpu->name, *c.chosen);
      EXPECT_EQ(a.gpu->integrated, c.integrated);
    }
    // What the survey did not find stays unknown in the verdict instead of turning into zero, and
    // unknown memory or threads add no limit.
    EXPECT_EQ(a.memory_mb.has_value(), c.specs.memory_mb.has_value());
    EXPECT_EQ(a.threads.has_value(), c.specs.cpu.has_value());
  }
}

TEST(TuningOfferTest, TheVerdictInItsJsonForm) {
  // 1 << 40 does not fit 32 bits. Both sizes are expected to be capped at 4294967295 in the
  // output, where plain truncation would give 0 and make a huge computer look empty.
  DeviceSpecs specs =
      computer({gpu("Intel(R) UHD Graphics 620", "Intel Corporation", 1ull << 40, "2019-03-01")},
               1ull << 40, 8);
  // The whole text is compared, so key names, key order and the warning's wording are all fixed by
  // this test.
  EXPECT_EQ(json::to_compact(assess_computer(specs, kToday)),
            R"({"tier":"low","gpu":{"name":"Intel(R) UHD Graphics 620","integrated":true,)"
            R"("vramMb":4294967295},"memoryMb":4294967295,"threads":8,)"
            R"("limits":["графика встроена в процессор"],"driverWarning":"Драйвер видеокарты )"
            R"(2019 года. Обновите его с сайта Intel или производителя ноутбука: на старых )"
            R"(драйверах игра рисует с ошибками и вылетает, и настройки этого не исправят."})");
  // With nothing surveyed the keys stay in the object as null, and the verdict is medium. The
  // unrecognised adapter is the one reason given, as unknown memory and threads limit nothing.
  EXPECT_EQ(json::to_compact(assess_computer(DeviceSpecs{}, kToday)),
            R"({"tier":"medium","gpu":null,"memoryMb":null,"threads":null,)"
            R"("limits":["видеокарту распознать не удалось"],"driverWarning":null})");
}

// Covers the age at which a warning starts and the download source it names, which follows the
// maker found in the adapter's name or its vendor field.
TEST(TuningOfferTest, TheDriverWarningFromTwoYearsBackAndItsSource) {
  struct Case {
    const char* name;
    GpuInfo adapter;
    // This fragment is put in the middle of the expected sentence, after "Обновите его" and before
    // the colon.
    std::optional<std::string> source;  // none: no warning
  };
  // The first two cases stand on either side of the boundary. With today at 2026-06-15, a driver
  // of 2024-06-15 is still accepted and one of 2024-06-14 is warned about, so full dates are
  // compared and not just years. An adapter without a date brings no warning.
  const Case cases[] = {
      {"exactly two years old", gpu("NVIDIA GeForce RTX 3060", "NVIDIA", 12288, "2024-06-15"),
       std::nullopt},
      {"a day older", gpu("NVIDIA GeForce RTX 3060", "NVIDIA", 12288, "2024-06-14"),
       "с сайта NVIDIA"},
      {"AMD by the name", gpu("Radeon RX 6600", std::nullopt, 8192, "2021-01-01"),
       "с сайта AMD или производителя ноутбука"},
      {"AMD by the vendor", gpu("RX 6600", "Advanced Micro Devices, Inc.", 8192, "2021-01-01"),
       "с сайта AMD или производителя ноутбука"},
      {"Intel",
       gpu("Intel(R) Iris(R) Xe Graphics", "Intel Corporation", std::nullopt, "2020-05-05"),
       "с сайта Intel или производителя ноутбука"},
      {"another maker", gpu("Moore Threads MTT S80", "MTT", 16384, "2020-05-05"),
       "с сайта производителя"},
      {"no date", gpu("NVIDIA GeForce RTX 3060", "NVIDIA", 12288), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assessment a = assess_computer(computer({c.adapter}), kToday);
    // Guards both the dereference of the warning and the reading of the driver date, which is
    // present in the cases that name a source.
    ASSERT_EQ(a.driver_warning.has_value(), c.source.has_value());
    if (c.source) {
      // Just two parts of the sentence vary: the year, taken from the first four characters of the
      // date, and the source.
      EXPECT_EQ(*a.driver_warning,
                "Драйвер видеокарты " + c.adapter.driver_date->substr(0, 4) +
                    " года. Обновите его " + *c.source +
                    ": на старых драйверах игра рисует с ошибками и вылетает, и настройки этого не "
                    "исправят.");
    }
  }
  // Only the chosen adapter's driver counts.
  Assessment a = assess_computer(
      computer({gpu("Intel(R) UHD Graphics 620", "Intel", std::nullopt, "2015-01-01"),
                gpu("NVIDIA GeForce RTX 3060", "NVIDIA", 12288, "2026-01-01")}),
      kToday);
  // The integrated adapter's driver from 2015 would bring a warning by itself. The discrete card
  // wins the choice and its driver is recent, so the old one is ignored.
  EXPECT_FALSE(a.driver_warning);
}

// Sets just the parts a tier plan is tested on here: the Minecraft version, which decides whether
// there are game rows, and the optional mods.
PackEntry pack_with(std::string minecraft, std::vector<OptionalMod> mods) {
  PackEntry p;
  p.id = "p";
  p.minecraft = std::move(minecraft);
  p.optional = std::move(mods);
  return p;
}

// The trailing underscore is needed because "requires" is a keyword since C++20.
OptionalMod mod(std::string id, std::vector<std::string> requires_ = {}) {
  OptionalMod m;
  m.id = std::move(id);
  m.name = m.id;
  m.requires_ = std::move(requires_);
  return m;
}

// Each pack is planned for all three tiers, and the memory, the optional mods and the displayed
// rows are compared with the entry at the tier's index.
TEST(TuningOfferTest, ThePlansOfTheThreeTiers) {
  using Mods = std::map<std::string, bool>;
  using Rows = std::vector<std::string>;  // "label / value"
  struct Case {
    const char* name;
    PackEntry pack;
    // The most memory, in MB, that a plan may give. A case with 20000 leaves the tiers' own
    // targets visible: 3072, 4096 and 6144.
    std::uint32_t ceiling;
    std::array<std::uint32_t, 3> memory;
    // Holds only the mods the plan decides on. A mod missing here, such as minimap, is left as the
    // player has it, which differs from an explicit false.
    std::array<Mods, 3> optional;
    std::array<Rows, 3> rows;
  };
  const Rows low_rows{"Графика / Быстрая", "Дальность прорисовки / 8 чанков"};
  const Rows medium_rows{"Графика / Детальная", "Дальность прорисовки / 12 чанков"};
  const Rows high_rows{"Графика / Детальная", "Дальность прорисовки / 16 чанков"};
  // The rows are taken by value, so the shared base lists stay unchanged for the other cases.
  auto with = [](Rows rows, std::string extra) {
    rows.push_back(std::move(extra));
    return rows;
  };
  // A target above the ceiling is cut to a multiple of 512 below it: 5000 gives high 4608 (9 ×
  // 512) while medium keeps its 4096, and 3000 gives 2560 for all three. The result does not fall
  // under 1024, even when the ceiling is only 1000. A mod that is switched on also switches on
  // what it requires, but not what that one requires in turn, and a requirement wins over the
  // tier's own false, as iris on low shows when sodium needs it.
  const Case cases[] = {
      {"a new-style pack with distant-horizons only",
       pack_with("26.1", {mod("distant-horizons")}),
       20000,
       {3072, 4096, 6144},
       {Mods{{"distant-horizons", false}}, Mods{{"distant-horizons", true}},
        Mods{{"distant-horizons", true}}},
       {low_rows, with(medium_rows, "Distant Horizons / до 128 чанков, попроще"),
        with(high_rows, "Distant Horizons / до 256 чанков")}},
      {"a small ceiling",
       pack_with("26.1", {}),
       3000,
       {2560, 2560, 2560},
       {},
       {low_rows, medium_rows, high_rows}},
      {"a ceiling below the least",
       pack_with("26.1", {}),
       1000,
       {1024, 1024, 1024},
       {},
       {low_rows, medium_rows, high_rows}},
      {"a ceiling between the targets",
       pack_with("26.1", {}),
       5000,
       {3072, 4096, 4608},
       {},
       {low_rows, medium_rows, high_rows}},
      {"an old-style pack has no game rows",
       pack_with("1.20.1", {mod("sodium"), mod("minimap")}),
       20000,
       {3072, 4096, 6144},
       {Mods{{"sodium", true}}, Mods{{"sodium", true}}, Mods{{"sodium", true}}},
       {}},
      {"what a switched-on mod needs, one level deep",
       pack_with("1.21.4", {mod("iris", {"sodium-extra"}), mod("sodium-extra", {"deeper"})}),
       20000,
       {3072, 4096, 6144},
       {Mods{{"iris", false}}, Mods{{"iris", true}, {"sodium-extra", true}},
        Mods{{"iris", true}, {"sodium-extra", true}}},
       {}},
      {"a need overrides an off switch",
       pack_with("1.21.4", {mod("sodium", {"iris"}), mod("iris")}),
       20000,
       {3072, 4096, 6144},
       {Mods{{"sodium", true}, {"iris", true}}, Mods{{"sodium", true}, {"iris", true}},
        Mods{{"sodium", true}, {"iris", true}}},
       {}},
  };
  // The order has to match the arrays in the cases, which are read by the same index t.
  const Tier tiers[] = {Tier::Low, Tier::Medium, Tier::High};
  for (const Case& c : cases) {
    for (std::size_t t = 0; t < 3; ++t) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(tier_name(tiers[t])));
      TierPlan plan = plan_for_tier(tiers[t], c.pack, c.ceiling);
      EXPECT_EQ(plan.tier, tiers[t]);
      EXPECT_EQ(plan.memory_mb, c.memory[t]);
      EXPECT_EQ(plan.optional, c.optional[t]);
      // Flattened to "label / value" text so that one comparison covers the count, the order and
      // the content, and a failure prints readably.
      Rows rows;
      for (const GameSetting& g : plan.game)
        rows.push_back(g.label + " / " + g.value);
      EXPECT_EQ(rows, c.rows[t]);
    }
  }
  // Fixes the form the plan is sent in: the mods as an object from id to switch, the game rows as
  // an array that keeps their order.
  EXPECT_EQ(json::to_compact(plan_for_tier(Tier::Medium, pack_with("26.1", {mod("iris")}), 8192)),
            R"({"tier":"medium","memoryMb":4096,"optional":{"iris":true},"game":[)"
            R"({"label":"Графика","value":"Детальная"},)"
            R"({"label":"Дальность прорисовки","value":"12 чанков"}]})");
}

// A pack has something to tune when its version is new-style, even with no optional mods, or when
// it offers a mod the tiers decide on. A mod outside the tiers, such as minimap, is not enough on
// an old-style version.
TEST(TuningOfferTest, WhichPacksHaveSomethingToTune) {
  EXPECT_FALSE(pack_has_tuning(pack_with("1.20.1", {mod("minimap")})));
  EXPECT_TRUE(pack_has_tuning(pack_with("1.20.1", {mod("sodium")})));
  EXPECT_TRUE(pack_has_tuning(pack_with("1.20.1", {mod("distant-horizons")})));
  EXPECT_TRUE(pack_has_tuning(pack_with("26.1", {})));
}

// The same texts go through both readers of a tier, because the forms they accept differ and one
// must not start accepting the other's.
TEST(TierReadingTest, CommandArgumentsAndThePendingFile) {
  struct Case {
    std::string json;
    std::optional<Tier> ipc;      // none: refused
    std::optional<Tier> pending;  // none: unreadable
    // An empty string is found in any text, so the cases that leave this empty require a refusal
    // without fixing its wording.
    const char* in_message;       // part of the argument's error
  };
  // A command argument is a bare name or an object with the name as its single key and null as its
  // value. The pending file is an object with a "tier" member, or an array of exactly one tier,
  // and inside it the tier may take either of the argument's forms. Extra members and outer blanks
  // are accepted in the file. A repeated "tier" is refused even when both values agree.
  const Case cases[] = {
      {R"("low")", Tier::Low, std::nullopt, ""},
      {R"({"high":null})", Tier::High, std::nullopt, ""},
      {R"("ultra")", std::nullopt, std::nullopt,
       "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"("Low")", std::nullopt, std::nullopt, "unknown variant `Low`"},
      {R"({"low":1})", std::nullopt, std::nullopt, "invalid type: integer `1`"},
      {R"({"ultra":null})", std::nullopt, std::nullopt, "unknown variant `ultra`"},
      {R"({})", std::nullopt, std::nullopt, "expected a map with a single key"},
      {R"({"low":null,"high":null})", std::nullopt, std::nullopt,
       "expected a map with a single key"},
      {R"(5)", std::nullopt, std::nullopt, "invalid type: integer `5`, expected enum Tier"},
      {R"(["low"])", std::nullopt, Tier::Low, "invalid type: sequence"},
      {R"({"tier":"medium","extra":1})", std::nullopt, Tier::Medium, ""},
      {" {\"tier\":{\"high\":null}}\n", std::nullopt, Tier::High, ""},
      {R"({"tier":"ultra"})", std::nullopt, std::nullopt, ""},
      {R"({"tier":null})", std::nullopt, std::nullopt, ""},
      {R"({"tier":"low","tier":"low"})", std::nullopt, std::nullopt, ""},
      {R"(["low","high"])", std::nullopt, std::nullopt, ""},
      {R"([])", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The argument reader gets parsed JSON, so each text in the table has to be valid JSON.
    // Invalid texts are tried below on the pending reader alone, which takes raw text.
    auto ipc = tier_from_ipc(nlohmann::json::parse(c.json));
    ASSERT_EQ(ipc.ok(), c.ipc.has_value());
    if (ipc.ok()) {
      EXPECT_EQ(*ipc, *c.ipc);
    } else {
      EXPECT_NE(ipc.error().text().find(c.in_message), std::string::npos) << ipc.error().text();
    }
    auto pending = read_pending_text(c.json);
    // Stops the test on a disagreement before either value is dereferenced.
    ASSERT_EQ(pending.ok(), c.pending.has_value());
    if (pending.ok()) {
      EXPECT_EQ(*pending, *c.pending);
    }
  }
  // Texts that are no JSON value at all.
  for (const char* text : {R"({"tier":"low"} more)", R"({"tier":"low"}{})", "", "low"})
    EXPECT_FALSE(read_pending_text(text).ok()) << text;
  // The writer uses one fixed form out of those the reader accepts, and the loop below checks that
  // each tier survives the way out and back.
  EXPECT_EQ(pending_text(Tier::Medium), R"({"tier":"medium"})");
  for (Tier t : {Tier::Low, Tier::Medium, Tier::High})
    EXPECT_EQ(read_pending_text(pending_text(t)).value(), t);
}

// A data folder and a pack's game folder made by a test.
struct GameFolder {
  // The order of the members matters: each path below is built by an initialiser that reads
  // members declared above it, and these run in order of declaration.
  test::TempDir dir;
  fs::path root = dir / "data";
  fs::path game = instance_dir(root, "horizon");
  fs::path jar = dir / "client.jar";
  fs::path pending = tuning_file(root, "horizon");
  fs::path options = game / "options.txt";
  fs::path dh = game / "config" / "DistantHorizons.toml";

  // The world_version here is the number expected in the "version:4786" line that starts a newly
  // made options.txt.
  GameFolder() {
    test::write_jar(jar, {{"version.json", R"({"id":"26.1","world_version":4786})"}});
  }

  // The set holds the ids of the optional mods that are switched on for this launch. It decides
  // whether the Distant Horizons settings are touched.
  Result<std::optional<Tier>> apply(std::set<std::string> enabled) {
    return block_on(apply_pending_tier(root, "horizon", game, jar, std::move(enabled)));
  }
};

// Each case sets up the files of a game folder, applies the pending tier and checks the outcome,
// both settings files, the pending file and the log. The pending file goes away once it is applied
// or found unreadable, and stays when a write fails so that the choice is not lost.
TEST(PendingTierTest, WrittenIntoTheGameFolderAtLaunch) {
  // The mod's settings as made from nothing: the table alone, without a leading blank line and
  // with keys one tab in.
  const std::string medium_dh =
      "[client.advanced.graphics.quality]\n\tlodChunkRenderDistanceRadius = 128\n"
      "\tmaxHorizontalResolution = \"TWO_BLOCKS\"\n\thorizontalQuality = \"LOW\"\n";
  // The whole options.txt expected when the file was there but empty. No version line is added in
  // that case, unlike when the file is missing.
  auto tier_lines = [](Tier t) {
    std::string s;
    for (const std::string& l : option_lines(t))
      s += l + "\n";
    return s;
  };
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    std::optional<std::string> options;
    std::optional<std::string> dh;
    std::set<std::string> enabled;
    // Runs after the case's files are written, so it can remove something or put an obstacle in
    // the way of the call under test.
    std::function<void(GameFolder&)> prepare;
    // The outcome: the tier written, none, or a part of the error's text.
    std::variant<std::optional<Tier>, std::string> result;
    std::optional<std::string> options_after;  // none: as before
    std::optional<std::string> dh_after;       // none: as before
    bool pending_stays;
    const char* warning;  // a line logged under the tuning target, or none
  };
  // The player's file mixes keys the tiers set, renderDistance and ao, with two they do not, so
  // replacing in place and leaving alone are both visible in one text.
  const std::string own = "version:4786\nrenderDistance:20\nmyKey:1\nao:true\n";
  // On low the Distant Horizons settings stay untouched even with the mod enabled, and on medium
  // they are written only if the mod is enabled. In the last case options.txt is already merged
  // when the other file fails: the error is returned, the first write is not rolled back, and the
  // pending file stays for another attempt.
  const Case cases[] = {
      {"nothing pending",
       std::nullopt,
       own,
       std::nullopt,
       {"distant-horizons"},
       nullptr,
       std::optional<Tier>(),
       std::nullopt,
       std::nullopt,
       false,
       nullptr},
      {"low on the player's own file",
       pending_text(Tier::Low),
       own,
       "[a]\nk = 1\n",
       {"distant-horizons"},
       nullptr,
       std::optional<Tier>(Tier::Low),
       [&] {
         // The keys already present change where they stand: renderDistance goes from 20 to 8 and
         // ao from true to false, with the version and myKey lines unmoved between them.
         std::string s = "version:4786\nrenderDistance:8\nmyKey:1\nao:false\n";
         for (const std::string& l : option_lines(Tier::Low)) {
           // The two keys replaced above must not be expected again at the end. The rest of the
           // profile follows in its own order.
           if (!l.starts_with("renderDistance:") && !l.starts_with("ao:")) s += l + "\n";
         }
         return s;
       }(),
       std::nullopt,
       false,
       nullptr},
      {"medium with distant-horizons and no settings of it",
       pending_text(Tier::Medium),
       "",
       std::nullopt,
       {"distant-horizons", "sodium"},
       nullptr,
       std::optional<Tier>(Tier::Medium),
       tier_lines(Tier::Medium),
       medium_dh,
       false,
       nullptr},
      {"medium without distant-horizons",
       pending_text(Tier::Medium),
       "",
       std::nullopt,
       {"sodium"},
       nullptr,
       std::optional<Tier>(Tier::Medium),
       tier_lines(Tier::Medium),
       std::nullopt,
       false,
       nullptr},
      {"a pending file holding only a tier's name",
       R"("low")",
       own,
       std::nullopt,
       {"distant-horizons"},
       nullptr,
       std::optional<Tier>(),
       std::nullopt,
       std::nullopt,
       false,
       "is unreadable, dropping it"},
      {"no options.txt yet",
       R"(["high"])",
       std::nullopt,
       std::nullopt,
       {},
       nullptr,
       std::optional<Tier>(Tier::High),
       "version:4786\n" + tier_lines(Tier::High),
       std::nullopt,
       false,
       nullptr},
      {"no options.txt and no client jar",
       pending_text(Tier::High),
       std::nullopt,
       std::nullopt,
       {},
       [](GameFolder& g) { fs::remove(g.jar); },
       std::string("client.jar"),
       std::nullopt,
       std::nullopt,
       true,
       nullptr},
      {"options.txt that cannot be written",
       pending_text(Tier::Low),
       own,
       std::nullopt,
       {},
       [](GameFolder& g) { fs::create_directories(g.game / "options.pellomire.tmp"); },
       std::string("ошибка файловой системы: "),
       std::nullopt,
       std::nullopt,
       true,
       nullptr},
      {"DistantHorizons.toml that cannot be written",
       pending_text(Tier::High),
       own,
       std::nullopt,
       {"distant-horizons"},
       [](GameFolder& g) {
         // A folder standing at the temporary file's name makes the write fail before the real
         // file is touched, without depending on file permissions.
         fs::create_directories(g.game / "config" / "DistantHorizons.pellomire.tmp");
       },
       std::string("DistantHorizons.pellomire.tmp"),
       merge_options(own, profile_for(Tier::High).game_options),
       std::nullopt,
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder g;
    // Absent and empty are different starting states for these files, so a missing value means
    // that no file is created at all.
    if (c.pending) test::write_file(g.pending, *c.pending);
    if (c.options) test::write_file(g.options, *c.options);
    if (c.dh) test::write_file(g.dh, *c.dh);
    if (c.prepare) c.prepare(g);
    // Capturing starts after the setup, just before the call, so that the lines counted below come
    // from applying the tier.
    test::LogCapture log;
    auto r = g.apply(c.enabled);

    // The held alternative tells whether the case expects success. This is why the table spells
    // out std::optional<Tier>() and std::string(...): an outcome of "nothing applied" is a success
    // and must not be confused with an error.
    if (const auto* tier = std::get_if<std::optional<Tier>>(&c.result)) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, *tier);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().display().find(std::get<std::string>(c.result)), std::string::npos)
          << r.error().display();
    }
    // Keeping a missing file as none, and not as an empty text, lets the comparison notice a file
    // created where none should be.
    const std::optional<std::string> options_now =
        fs::exists(g.options) ? std::optional(test::read_file(g.options)) : std::nullopt;
    EXPECT_EQ(options_now, c.options_after ? c.options_after : c.options);
    const std::optional<std::string> dh_now =
        fs::exists(g.dh) ? std::optional(test::read_file(g.dh)) : std::nullopt;
    EXPECT_EQ(dh_now, c.dh_after ? c.dh_after : c.dh);
    EXPECT_EQ(fs::exists(g.pending), c.pending_stays);
    if (c.pending_stays) {
      // A failed attempt must leave the choice byte for byte, not rewritten in another accepted
      // form.
      EXPECT_EQ(test::read_file(g.pending), *c.pending);
    }
    const auto lines = log.matching("pellomire_core::tuning");
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      // The warning has to name the full path of the file it concerns, directly followed by the
      // reason.
      EXPECT_NE(lines[0].find(path_text(g.pending) + " " + c.warning), std::string::npos)
          << lines[0];
    } else {
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    // Only the target files and the pending file are ever written: no temporary file is left.
    for (const auto& e : fs::recursive_directory_iterator(g.dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".pellomire.tmp")) {
        // The folders that some cases put in place as obstacles carry the same suffix, and they
        // are the only entries allowed to have it.
        EXPECT_TRUE(e.is_directory()) << e.path();
      }
    }
  }
}

// Applies high to complete files of a real game. The expected contents come from the same merge
// functions applied to the originals, and the line checks after that do not rely on those
// functions for their answer.
TEST(PendingTierTest, RealGameFilesKeepEverythingButTheTiersKeys) {
  GameFolder g;
  test::write_file(g.pending, pending_text(Tier::High));
  const std::string options = test::read_file(kFixtures / "options-1.21.1-neoforge.txt");
  const std::string dh = test::read_file(kFixtures / "DistantHorizons-1.21.1.toml");
  test::write_file(g.options, options);
  test::write_file(g.dh, dh);
  auto r = g.apply({"distant-horizons", "iris", "sodium"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, Tier::High);
  // Shows that applying a tier passes the file's own text and the profile's pairs through the
  // merge, with nothing else changed on the way.
  EXPECT_EQ(test::read_file(g.options),
            merge_options(options, profile_for(Tier::High).game_options));
  EXPECT_EQ(test::read_file(g.dh), write_dh_quality(dh, profile_for(Tier::High).dh_options));
  const auto lines = lines_of(test::read_file(g.options));
  // The file's own renderDistance line now holds the tier's value, where it stood.
  const auto old_lines = lines_of(options);
  // The position is taken from the original file, and the same index is then read in the new one.
  // Had the key been removed and appended, that index would hold a different line.
  auto at = std::find_if(old_lines.begin(), old_lines.end(),
                         [](const std::string& l) { return l.starts_with("renderDistance:"); });
  ASSERT_NE(at, old_lines.end());
  EXPECT_EQ(lines.at(at - old_lines.begin()), "renderDistance:16");
  const auto tier_lines = option_lines(Tier::High);
  // The file may grow only by the tier's keys it did not have before. If a tier key was already
  // there, its line is replaced and adds nothing to the count.
  EXPECT_EQ(lines.size() - old_lines.size(),
            static_cast<std::size_t>(
                std::count_if(tier_lines.begin(), tier_lines.end(), [&](const std::string& l) {
                  // The colon is kept in the key so that a short key does not match a longer one
                  // that begins with the same letters.
                  std::string key = l.substr(0, l.find(':') + 1);
                  return std::none_of(old_lines.begin(), old_lines.end(),
                                      [&](const std::string& o) { return o.starts_with(key); });
                })));
}

// Walks through the life of the pending file: forgetting it when absent, writing it, taking
// snapshots and restoring them, including the snapshot of no file at all.
TEST(PendingTierTest, TheChoiceFileWrittenForgottenAndPutBack) {
  GameFolder g;
  // Forgetting a file that is not there is no failure.
  ASSERT_TRUE(block_on(forget_pending_tier(g.root, "horizon")).ok());
  auto nothing = block_on(snapshot_pending_tier(g.root, "horizon"));
  ASSERT_TRUE(nothing.ok());
  // A snapshot without bytes records that there was no file. This is what lets the later restore
  // remove the file instead of writing an empty one.
  EXPECT_FALSE(nothing->bytes);

  ASSERT_TRUE(block_on(write_pending_tier(g.root, "horizon", Tier::High)).ok());
  EXPECT_EQ(test::read_file(g.pending), R"({"tier":"high"})");
  auto high = block_on(snapshot_pending_tier(g.root, "horizon"));
  ASSERT_TRUE(high.ok());
  ASSERT_TRUE(block_on(write_pending_tier(g.root, "horizon", Tier::Low)).ok());
  // The low choice was written after the snapshot, so restoring has to overwrite it with the saved
  // bytes.
  ASSERT_TRUE(block_on(restore_pending_tier(g.root, "horizon", *high)).ok());
  EXPECT_EQ(test::read_file(g.pending), R"({"tier":"high"})");
  // Putting back the absence deletes the file, while the folder that held it stays and contains no
  // leftovers.
  ASSERT_TRUE(block_on(restore_pending_tier(g.root, "horizon", *nothing)).ok());
  EXPECT_FALSE(fs::exists(g.pending));
  EXPECT_TRUE(fs::is_empty(g.root / "tuning"));

  // A folder in the file's place cannot be removed as the file.
  fs::create_directories(g.pending / "x");
  // The folder has an entry inside because removing an empty folder would succeed. With "x" in it
  // the removal fails, and the error must be of the Io kind and name the path.
  auto refused = block_on(forget_pending_tier(g.root, "horizon"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_NE(refused.error().display().find(path_text(g.pending)), std::string::npos);
}

// A measurement is used once: whatever the outcome of reading it, the file is gone afterwards, so
// an old game's numbers cannot be taken for a new one's.
TEST(MeasurementTest, ReadOnceAndRemoved) {
  const std::string full = R"({"seconds":300,"median":45,"low":21,"frameLimit":120,"vsync":false,)"
                           R"("renderDistance":12,"distantHorizons":true,"iris":false})";
  // Trailing blanks are allowed after a JSON value, so both padded texts would parse. Size alone
  // decides: 65536 bytes are read, 65537 are refused.
  std::string large = full;
  large.resize(kMeasurementMaxBytes + 1, ' ');
  std::string largest = full;
  largest.resize(kMeasurementMaxBytes, ' ');
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool read;
    const char* warning;
  };
  // The array form lists the values in the order of the object's members: seconds, median, low,
  // frameLimit, vsync, renderDistance, distantHorizons, iris. Unknown members are ignored, but a
  // missing one or a negative number refuses the whole record. A missing file is an ordinary
  // outcome and logs nothing.
  const Case cases[] = {
      {"the whole record", full, true, nullptr},
      {"as an array", "[300,45,21,120,false,12,true,false]", true, nullptr},
      {"with members of its own",
       R"({"build":"x","seconds":300,"median":45,"low":21,"frameLimit":120,"vsync":false,)"
       R"("renderDistance":12,"distantHorizons":true,"iris":false,"more":[1,{}]})",
       true, nullptr},
      {"64 KiB exactly", largest, true, nullptr},
      {"larger than 64 KiB", large, false, "is unreadable: it is larger than 65536 bytes"},
      {"without iris",
       R"({"seconds":300,"median":45,"low":21,"frameLimit":120,"vsync":false,)"
       R"("renderDistance":12,"distantHorizons":true})",
       false, "is unreadable: missing field `iris`"},
      {"a negative frame rate",
       R"({"seconds":300,"median":-1,"low":21,"frameLimit":120,"vsync":false,)"
       R"("renderDistance":12,"distantHorizons":true,"iris":false})",
       false, "is unreadable: invalid value: integer `-1`, expected u32"},
      {"no file", std::nullopt, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = performance_file(dir.path());
    EXPECT_EQ(file, dir.path() / "pellomire" / "performance.json");
    if (c.file) test::write_file(file, *c.file);
    test::LogCapture log;
    auto m = block_on(read_measurement(dir.path()));
    ASSERT_EQ(m.has_value(), c.read);
    if (m) {
      EXPECT_EQ(m->seconds, 300u);
      EXPECT_EQ(m->median, 45u);
      EXPECT_EQ(m->low, 21u);
      EXPECT_EQ(m->frame_limit, 120u);
      EXPECT_EQ(m->render_distance, 12u);
      EXPECT_TRUE(m->distant_horizons);
      EXPECT_FALSE(m->iris);
    }
    // Checked for refused files as well, since an unreadable one left behind would bring the same
    // warning again after the next game.
    EXPECT_FALSE(fs::exists(file));
    const auto lines = log.matching("pellomire_core::tuning");
    if (c.warning) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(path_text(file) + " " + c.warning), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Forgetting succeeds with nothing there, does not care whether the content is a valid record, and
// removes the file but not the folder around it.
TEST(MeasurementTest, TheStaleOneGoesBeforeALaunch) {
  test::TempDir dir;
  block_on(forget_measurement(dir.path()));  // nothing there
  test::write_file(performance_file(dir.path()), "{}");
  block_on(forget_measurement(dir.path()));
  EXPECT_FALSE(fs::exists(performance_file(dir.path())));
  EXPECT_TRUE(fs::exists(dir.path() / "pellomire"));
}

TEST(MeasurementTest, ShadersFromIrisSettings) {
  // The key must match exactly and the value must be "true" in lower case, with blanks and a
  // carriage return around them ignored. The last line for the key wins, so false followed by true
  // counts as on. A comment, a key and value split over two lines, or a missing file all mean off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {test::read_file(kFixtures / "iris.properties"), true},
      {"enableShaders=false\n", false},
      {" enableShaders = true \r\n", true},
      {"enableShaders=false\nenableShaders=true", true},
      {"EnableShaders=true\nenableShaders=TRUE\n", false},
      {"#enableShaders=true\n", false},
      {"enableShaders\ntrue\n", false},
      {std::nullopt, false},
  };
  for (const auto& [text, on] : cases) {
    test::TempDir dir;
    if (text) test::write_file(dir / "config/iris.properties", *text);
    EXPECT_EQ(block_on(shaders_enabled(dir.path())), on) << text.value_or("(no file)");
  }
}

// Fixes the limits at which a hint is made and the tier it proposes, given the pack's record and
// one measured game.
TEST(HintTest, WhatAMeasuredGameSuggests) {
  struct Case {
    const char* name;
    // None means that the pack has no entry at all in the settings, which is a separate case from
    // an entry without a tier.
    std::optional<Tuned> record;
    std::uint32_t seconds, median, low;
    bool shaders;
    std::optional<HintChoice> hint;
  };
  // In a slow hint the tier may be missing: without a recorded tier there is nothing to step down
  // from. A hint that the computer has room to spare carries a tier in each case here.
  auto slow = [](std::optional<Tier> t) { return std::optional(HintChoice{true, t}); };
  auto rich = [](Tier t) { return std::optional(HintChoice{false, t}); };
  const std::optional<HintChoice> none;
  const Tuned quiet_high{Tier::High, true};
  // A game counts from 120 seconds. It is slow when the median is under 30 or the slowest tenth
  // under 20, so 30 and 20 give no hint but 29 or 19 does. It is comfortable only with both at
  // least 100 and 60, so 120 with 50 is not. Slow steps one tier down. On low it stays at low and
  // is worth saying only if shaders are on. Comfortable steps up, except on high or without a
  // record. A quiet record silences both.
  const Case cases[] = {
      {"119 seconds, however slow", std::nullopt, 119, 5, 1, false, none},
      {"120 seconds count", std::nullopt, 120, 5, 1, false, slow(std::nullopt)},
      {"no record, too few in the middle", std::nullopt, 600, 25, 40, false, slow(std::nullopt)},
      {"no record, comfortable", std::nullopt, 600, 150, 90, false, none},
      {"no tier, slow in the slowest tenth", Tuned{}, 600, 60, 19, false, slow(std::nullopt)},
      {"at the edges of slow", Tuned{Tier::High, false}, 600, 30, 20, false, none},
      {"high, slow", Tuned{Tier::High, false}, 600, 45, 15, false, slow(Tier::Medium)},
      {"high, comfortable", Tuned{Tier::High, false}, 600, 200, 150, false, none},
      {"medium, comfortable", Tuned{Tier::Medium, false}, 600, 120, 70, false, rich(Tier::High)},
      {"medium, at the edges of comfortable", Tuned{Tier::Medium, false}, 600, 100, 60, false,
       rich(Tier::High)},
      {"medium, fast but uneven", Tuned{Tier::Medium, false}, 600, 120, 50, false, none},
      {"medium, slow", Tuned{Tier::Medium, false}, 600, 29, 25, false, slow(Tier::Low)},
      {"low, slow with shaders", Tuned{Tier::Low, false}, 600, 20, 10, true, slow(Tier::Low)},
      {"low, slow without", Tuned{Tier::Low, false}, 600, 20, 10, false, none},
      {"low, comfortable", Tuned{Tier::Low, false}, 600, 150, 90, false, rich(Tier::Medium)},
      {"quiet, slow", quiet_high, 600, 5, 1, true, none},
      {"quiet without a tier, slow", Tuned{std::nullopt, true}, 600, 5, 1, false, none},
      {"quiet, comfortable", Tuned{Tier::Low, true}, 600, 150, 90, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = default_config();
    if (c.record) config.tuning["horizon"] = *c.record;
    // A quiet record of another pack is always present, so looking up the wrong entry would
    // silence hints that are expected.
    config.tuning["other"] = Tuned{Tier::Low, true};
    Measured m;
    m.seconds = c.seconds;
    m.median = c.median;
    m.low = c.low;
    // Shaders are passed separately from the measurement. They change the answer only for a slow
    // game on low.
    auto hint = choose_hint(config, "horizon", m, c.shaders);
    ASSERT_EQ(hint.has_value(), c.hint.has_value());
    if (hint) {
      EXPECT_EQ(hint->slow, c.hint->slow);
      EXPECT_EQ(hint->tier, c.hint->tier);
    }
  }
}

}  // namespace
}  // namespace pellomire::core

namespace pellomire::app {
namespace {

namespace fs = std::filesystem;

// Builds the file's text as the game would leave it. The braces are doubled because fmt reads
// single ones as placeholders.
std::string measurement(std::uint32_t seconds, std::uint32_t median, std::uint32_t low, bool iris) {
  return fmt::format(R"({{"seconds":{},"median":{},"low":{},"frameLimit":260,"vsync":false,)"
                     R"("renderDistance":12,"distantHorizons":false,"iris":{}}})",
                     seconds, median, low, iris ? "true" : "false");
}

// Runs the whole step after a game: the measurement is read and removed, a line with its numbers
// is logged, the settings are read, and at most one event is sent.
TEST(TuningHintTest, AfterAGameTheMeasurementBringsAtMostOneHint) {
  struct Case {
    const char* name;
    std::optional<std::string> measured;
    std::optional<core::Tuned> record;
    std::optional<std::string> iris_settings;
    // Makes the settings impossible to read, to show that this costs the hint but not the logged
    // numbers.
    bool settings_unreadable;
    std::optional<std::string> hint;  // the event's payload
    const char* line;                 // a part of the one line logged, or none
  };
  const core::Tuned low{core::Tier::Low, false};
  const char* shaders_on = "enableShaders=true\n";
  // Shaders count only when the measurement says iris was active and its settings enable them. The
  // second and third cases differ in that one flag: with it a slow game on low brings a hint,
  // without it none. The last case holds valid JSON that is no measurement, so the only line
  // logged is the reader's warning.
  const Case cases[] = {
      {"slow without a record", measurement(300, 25, 40, false), std::nullopt, std::nullopt, false,
       R"({"pack":"horizon","slow":true,"tier":null,"median":25,"low":40,"shaders":false})",
       "pellomire_lib::commands: horizon: 25 fps in the middle, 40 in the slowest tenth, over 300 "
       "s"},
      {"slow on low with shaders", measurement(300, 20, 10, true), low, shaders_on, false,
       R"({"pack":"horizon","slow":true,"tier":"low","median":20,"low":10,"shaders":true})",
       "20 fps in the middle"},
      {"slow on low, shaders not active", measurement(300, 20, 10, false), low, shaders_on, false,
       std::nullopt, "20 fps in the middle"},
      {"comfortable on medium", measurement(900, 144, 90, false),
       core::Tuned{core::Tier::Medium, false}, std::nullopt, false,
       R"({"pack":"horizon","slow":false,"tier":"high","median":144,"low":90,"shaders":false})",
       "over 900 s"},
      {"a quiet pack", measurement(300, 5, 1, false), core::Tuned{std::nullopt, true}, std::nullopt,
       false, std::nullopt, "5 fps in the middle"},
      {"a short game", measurement(119, 5, 1, false), std::nullopt, std::nullopt, false,
       std::nullopt, "over 119 s"},
      {"settings that cannot be read", measurement(300, 5, 1, false), std::nullopt, std::nullopt,
       true, std::nullopt, "5 fps in the middle"},
      {"no measurement", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, nullptr},
      {"a measurement that is none", "{}", std::nullopt, std::nullopt, false, std::nullopt,
       "pellomire_core::tuning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path root = dir / "data";
    const fs::path game = core::instance_dir(root, "horizon");
    core::Config config = core::default_config();
    if (c.record) config.tuning["horizon"] = *c.record;
    ASSERT_TRUE(core::runtime::block_on(core::write_config(root, config)).ok());
    // A folder in place of the settings file makes reading fail, which is different from a missing
    // file. The written file has to go first, as a folder cannot be created over it.
    if (c.settings_unreadable) {
      fs::remove(core::config_path(root));
      fs::create_directories(core::config_path(root));
    }
    if (c.measured) test::write_file(core::performance_file(game), *c.measured);
    if (c.iris_settings) test::write_file(game / "config" / "iris.properties", *c.iris_settings);

    test::RecordingEvents events;
    // Started after the settings are written, so the lines counted below belong to the call under
    // test.
    test::LogCapture log;
    core::runtime::block_on(suggest_tuning(events, root, "horizon", game));
    const auto sent = events.events();
    // Stops the test on a wrong count before the first event is read.
    ASSERT_EQ(sent.size(), c.hint ? 1u : 0u);
    if (c.hint) {
      EXPECT_EQ(sent[0].first, "pellomire://tuning-hint");
      EXPECT_EQ(sent[0].second, *c.hint);
    }
    // The measurement is consumed in all the cases, including those where no hint is sent or the
    // settings cannot be read.
    EXPECT_FALSE(fs::exists(core::performance_file(game)));
    // The pack's name is the filter because the lines of interest contain it, either as the pack
    // or within the path of its game folder.
    auto lines = log.matching("horizon");
    const auto settings = log.matching("no tuning hint, the settings cannot be read");
    EXPECT_EQ(settings.size(), c.settings_unreadable ? 1u : 0u);
    if (c.line) {
      // The unreadable settings add a second line naming the pack. The numbers come first in the
      // log, so they are still recorded when the hint is given up.
      ASSERT_EQ(lines.size(), 1u + settings.size());
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace pellomire::app
