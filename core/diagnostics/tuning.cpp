/*
 * Grades a computer as low, medium or high, turns a tier into settings, and later judges from
 * measured play whether another tier would suit. In the assessment the weakest part decides. Plans
 * and the writing of option files draw on one shared table of profiles, so both follow the same
 * tier data. A chosen tier waits in a pending file until apply_pending_tier has written the game's
 * files, and only then is it removed. A measurement file is consumed by its first successful read,
 * and choose_hint works on the figures taken from it.
 */
#include "core/diagnostics/tuning.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/dirs.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& tuning_log() {
  return log::target("pellomire_core::tuning");
}

// The result indexes tables ordered low, medium, high, so the enumerators must number 0 to 2 in
// that order.
std::size_t index_of(Tier t) {
  return static_cast<std::size_t>(t);
}

// Builds the profiles by turning the key rows into one list of pairs per tier. Values are ready
// text with their own quotation marks: write_dh_quality puts them after ` = ` unchanged, so a
// string without its quotes would break the TOML.
std::array<TierProfile, 3> make_profiles() {
  // One row per key: the low, medium and high values.
  struct Row {
    const char* key;
    const char* values[3];
  };
  static constexpr Row kGame[] = {
      {"graphicsPreset", {"\"fast\"", "\"custom\"", "\"fancy\""}},
      {"renderDistance", {"8", "12", "16"}},
      {"simulationDistance", {"6", "8", "12"}},
      {"prioritizeChunkUpdates", {"0", "1", "1"}},
      {"biomeBlendRadius", {"1", "2", "2"}},
      {"ao", {"false", "true", "true"}},
      {"renderClouds", {"\"fast\"", "\"true\"", "\"true\""}},
      {"cloudRange", {"32", "64", "64"}},
      {"particles", {"1", "0", "0"}},
      {"mipmapLevels", {"2", "4", "4"}},
      {"textureFiltering", {"0", "1", "1"}},
      {"maxAnisotropyBit", {"1", "1", "1"}},
      {"entityShadows", {"false", "true", "true"}},
      {"entityDistanceScaling", {"0.75", "1.0", "1.0"}},
      {"menuBackgroundBlurriness", {"2", "5", "5"}},
      {"cutoutLeaves", {"false", "true", "true"}},
      {"improvedTransparency", {"false", "false", "false"}},
      {"weatherRadius", {"5", "10", "10"}},
  };
  // The empty low column only fills the row; the loop below never copies it.
  static constexpr Row kDistantHorizons[] = {
      {"lodChunkRenderDistanceRadius", {"", "128", "256"}},
      {"maxHorizontalResolution", {"", "\"TWO_BLOCKS\"", "\"BLOCK\""}},
      {"horizontalQuality", {"", "\"LOW\"", "\"MEDIUM\""}},
  };
  std::array<TierProfile, 3> p;
  for (std::size_t t = 0; t < 3; ++t) {
    for (const Row& r : kGame)
      p[t].game_options.emplace_back(r.key, r.values[t]);
    // Low gets no Distant Horizons pairs, and apply_pending_tier therefore leaves that mod's file
    // alone for it.
    if (t > 0) {
      for (const Row& r : kDistantHorizons)
        p[t].dh_options.emplace_back(r.key, r.values[t]);
    }
  }
  // These shown texts repeat by hand the distances in the tables above (8, 12 and 16 chunks, then
  // 128 and 256), so a change in one place needs the other.
  p[0].rows = {{"Графика", "Быстрая"}, {"Дальность прорисовки", "8 чанков"}};
  p[1].rows = {{"Графика", "Детальная"}, {"Дальность прорисовки", "12 чанков"}};
  p[2].rows = {{"Графика", "Детальная"}, {"Дальность прорисовки", "16 чанков"}};
  p[1].dh_row = "до 128 чанков, попроще";
  p[2].dh_row = "до 256 чанков";
  // In MiB and multiples of 512, so the rounding in plan_for_tier changes them only when the
  // ceiling is lower.
  p[0].memory_target = 3072;
  p[1].memory_target = 4096;
  p[2].memory_target = 6144;
  return p;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return contains(text, p); });
}

// Every occurrence of `from` in the text as it stands replaced by `to`, in one pass left to
// right: what the replacements make is not looked at again.
std::string replace_each(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty, or `at` would stop advancing and the loop would not end. Since
  // replacements are not searched again, three spaces with "  " replaced by " " become two, not
  // one.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Saturates instead of wrapping: a plain cast would turn 4294967296 into 0.
std::uint32_t capped_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Unknown memory counts as medium. A card that reports 4000 MiB is medium, as is one with 6144,
// while 8192 is high.
Tier tier_by_video_memory(const std::optional<std::uint64_t>& vram_mb) {
  if (!vram_mb) return Tier::Medium;
  if (*vram_mb < 3500) return Tier::Low;
  if (*vram_mb < 7000) return Tier::Medium;
  return Tier::High;
}

// Adding half a gigabyte before the division rounds to the nearest: 7900 gives 8 and 7600 gives 7.
std::uint64_t whole_gigabytes(std::uint64_t mb) {
  return (mb + 512) / 1024;
}

// Picks the Russian plural form: 1 and 21 take the first, 2 to 4 and 22 the second, and 0, 5 and
// 11 to 14 the third. The last two digits are what set 11 to 14 apart from 1 to 4.
std::string_view threads_word(std::uint64_t n) {
  const std::uint64_t last = n % 10, last_two = n % 100;
  if (last == 1 && last_two != 11) return "поток";
  if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) return "потока";
  return "потоков";
}

// Whether the classified adapter `a` is a better choice than `b`: a higher tier, or the same
// tier and not integrated while `b` is, or a full tie (the later one wins).
bool at_least_as_good(const GpuClass& a, const GpuClass& b) {
  if (a.tier != b.tier) return a.tier > b.tier;
  return !a.integrated || b.integrated;
}

std::string driver_source(const GpuInfo& gpu) {
  // Name and vendor are searched as one text, so a maker found in either is enough.
  const std::string who =
      platform::lower_case(fmt::format("{} {}", gpu.name, gpu.vendor.value_or("")));
  if (contains(who, "nvidia")) return "с сайта NVIDIA";
  if (contains_any(who, {"amd", "advanced micro", "radeon"}))
    return "с сайта AMD или производителя ноутбука";
  if (contains(who, "intel")) return "с сайта Intel или производителя ноутбука";
  return "с сайта производителя";
}

// The JSON object kept in the pending file, with the tier under its one required key.
struct Pending {
  TierName tier;
};

bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

// A whole file as text; none when it does not exist.
runtime::Task<Result<std::optional<std::string>>> read_if_there(fs::path file) {
  auto work = [file = std::move(file)]() -> Result<std::optional<std::string>> {
    std::string text;
    if (auto ec = platform::read_file(file, text)) {
      // An absent file gives an empty optional, while an empty file gives an empty string; callers
      // tell the two apart.
      if (is_missing(ec)) return std::optional<std::string>();
      return CoreError::io(file, ec);
    }
    return std::optional<std::string>(std::move(text));
  };
  auto read = co_await runtime::blocking(std::move(work));
  co_return read;
}

// The lines of a text split at line feeds, each without the carriage returns that end it.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    // The last line may lack a line feed, and a final line feed adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // All of them: one left would be dropped the next time, and a file written twice would
    // differ from one written once.
    while (line.ends_with('\r'))
      line.remove_suffix(1);
    f(line);
  }
}

}  // namespace

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct Record<Pending> {
  static constexpr std::string_view expecting = "struct Pending";
  static constexpr auto fields = Fields{field("tier", &Pending::tier, FieldMode::Required)};
};

bool Codec<TierName>::decode(Cursor& c, TierName& out) {
  constexpr auto& names = EnumNames<Tier>::names;
  std::size_t index = 0;
  if (!detail::decode_unit_variant(c, names.data(), names.size(), EnumNames<Tier>::expecting,
                                   index))
    return false;
  // The position in the list of names becomes the tier, so that list must follow the enumerators'
  // order. On failure `out` is left unchanged.
  out.tier = static_cast<Tier>(index);
  return true;
}

}  // namespace pellomire::core::json

namespace pellomire::core {

std::string_view tier_log_name(Tier t) {
  static constexpr std::string_view kNames[] = {"Low", "Medium", "High"};
  return kNames[index_of(t)];
}

// The table is built on the first call and lives until the process ends, so a caller may hold the
// reference across a co_await.
const TierProfile& profile_for(Tier t) {
  static const std::array<TierProfile, 3> profiles = make_profiles();
  return profiles[index_of(t)];
}

// Goes through the lines once and replaces the values of known keys where they stand. `pending`
// holds the pairs not yet written: whatever is left goes to the end of the table, or into a new
// table at the end of the text when there is none.
std::string write_dh_quality(std::string_view text, const OptionPairs& pairs) {
  std::string out;
  out.reserve(text.size() + 256);
  // The pointers refer into `pairs`, which must stay unchanged during the call.
  std::vector<const std::pair<std::string, std::string>*> pending;
  pending.reserve(pairs.size());
  for (const auto& p : pairs)
    pending.push_back(&p);
  std::string indent;
  bool in_table = false;

  auto write_pair = [&out](std::string_view ws, const std::pair<std::string, std::string>& p) {
    out += ws;
    out += p.first;
    out += " = ";
    out += p.second;
    out += '\n';
  };
  auto write_pending = [&](std::string_view ws) {
    for (const auto* p : pending)
      write_pair(ws, *p);
    // Emptied so that neither a later header nor the closing step writes the same pairs again.
    pending.clear();
  };

  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    const std::string_view leading =
        line.substr(0, line.size() - trim_white_space_start(line).size());
    const bool header = !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']' &&
                        !trimmed.starts_with("[[");
    if (header) {
      // The table ends here: what it still lacks goes at its end, before the next header.
      if (in_table) write_pending(indent);
      std::string_view name = trimmed;
      while (!name.empty() && (name.front() == '[' || name.front() == ']'))
        name.remove_prefix(1);
      while (!name.empty() && (name.back() == '[' || name.back() == ']'))
        name.remove_suffix(1);
      in_table = trim_white_space(name) == kDhQualityTable;
      // Added keys are indented one tab deeper than their header.
      if (in_table) indent = std::string(leading) + '\t';
    } else if (in_table && !trimmed.starts_with('#')) {
      // Comment lines do not get here, so `# key = 1` is copied as it stands and the real key
      // still counts as lacking.
      const std::size_t eq = trimmed.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = trim_white_space(trimmed.substr(0, eq));
        auto match = std::find_if(pending.begin(), pending.end(),
                                  [key](const auto* p) { return p->first == key; });
        if (match != pending.end()) {
          // Replaces the whole line except its indentation, so a remark after the old value goes
          // too. Erasing the match means a second line with the same key is copied unchanged.
          write_pair(leading, **match);
          pending.erase(match);
          return;
        }
      }
    }
    // Copied lines end in a bare line feed, so CRLF text comes out with LF and an unfinished last
    // line gets its end.
    out += line;
    out += '\n';
  });

  // Pairs remain only if the table was the last one in the text or never appeared.
  if (!pending.empty()) {
    if (in_table) {
      write_pending(indent);
    } else {
      // Each line in `out` already ends in a line feed, so one more makes a blank line before the
      // new header. An empty text starts with the header itself.
      if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      out += fmt::format("[{}]\n", kDhQualityTable);
      write_pending("\t");
    }
  }
  return out;
}

// Judges by the number before the first dot alone: "26.1" and "+26" pass, "1.21.4" gives 1 and
// fails, and "26w14a" fails on its letter.
bool is_new_style_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint64_t n = 0;
  for (char ch : major) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so a long run of digits stops here before the 64-bit value can
    // wrap.
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return n >= 26;
}

// Normalises each name, drops adapters that should not count, then grades the rest by maker, in
// input order. The maker tests form a chain in which the first match wins. The result may be
// empty, which assess_computer treats as a card it could not recognise.
std::vector<GpuClass> classify_gpus(const std::vector<GpuInfo>& gpus) {
  std::vector<GpuClass> out;
  for (const GpuInfo& gpu : gpus) {
    std::string name = platform::lower_case(gpu.name);
    // The marks go before the double spaces because removing them can create some: "Radeon (TM)
    // Graphics" becomes "radeon  graphics" and then "radeon graphics", the form searched for
    // below.
    name = replace_each(name, "(tm)", "");
    name = replace_each(name, "(r)", "");
    name = replace_each(name, "  ", " ");
    const std::string vendor = gpu.vendor ? platform::lower_case(*gpu.vendor) : std::string();

    // Tested before any maker, so a virtual or remote adapter is skipped even when its name also
    // carries a maker's name.
    if (contains_any(name,
                     {"virtual", "basic display", "basic render", "remote", "parsec", "citrix",
                      "vmware", "virtualbox", "hyper-v", "displaylink", "spacedesk", "llvmpipe"}))
      continue;

    GpuClass cls{gpu, false, false, Tier::Low};
    if (name.size() >= 5 && name.starts_with("apple")) {
      cls.integrated = true;
      // Graded by name alone, whatever memory is reported: "apple m3 max" is high and "apple m2"
      // is medium. The leading spaces make the suffix a separate word.
      cls.tier = contains_any(name, {" max", " ultra"}) ? Tier::High : Tier::Medium;
    } else if (contains(vendor, "nvidia") ||
               contains_any(name, {"nvidia", "geforce", "quadro", "rtx", "gtx"})) {
      // The space after "geforce gt" keeps "geforce gtx 1650" out while "geforce gt 710" matches.
      // An entry-level card is low however much memory it has.
      cls.entry_level = contains_any(
          name, {"geforce mx", " mx1", " mx2", " mx3", " mx4", " mx5", "geforce gt ", "gt 1030"});
      cls.tier = cls.entry_level ? Tier::Low : tier_by_video_memory(gpu.vram_mb);
    } else if (contains_any(vendor, {"advanced micro", "amd", "ati technologies"}) ||
               contains_any(name, {"radeon", "amd "})) {
      // "vega" alone means graphics in the processor, unless the name is one of the listed cards:
      // "radeon vega 8 graphics" is integrated and "radeon rx vega 56" is not.
      cls.integrated = (contains(name, "vega") &&
                        !contains_any(name, {"rx vega", "pro vega", "vega 56", "vega 64"})) ||
                       contains_any(name, {"radeon graphics", "r4 graphics", "r5 graphics",
                                           "r7 graphics", "680m", "760m", "780m", "880m", "890m",
                                           "8050s", "8060s", "610m", "740m"});
      if (cls.integrated) {
        // Integrated graphics are graded by model, without looking at the reported memory: a 780M
        // is medium and a plain "radeon graphics" is low.
        cls.tier = contains_any(name, {"680m", "760m", "780m", "880m", "890m", "8050s", "8060s"})
                       ? Tier::Medium
                       : Tier::Low;
      } else {
        cls.tier = tier_by_video_memory(gpu.vram_mb);
      }
    } else if (contains(vendor, "intel") ||
               contains_any(name, {"intel", "uhd graphics", "iris", "hd graphics"})) {
      // After the marks are removed, "Arc(TM) A770" contains "arc a" and is a card, while "arc
      // graphics" does not. Every Intel adapter outside these two series counts as integrated.
      const bool arc_card = contains_any(name, {"arc a", "arc b"});
      cls.integrated = !arc_card;
      if (arc_card) {
        cls.tier = tier_by_video_memory(gpu.vram_mb);
      } else {
        cls.tier = contains_any(name, {"arc graphics", "130v", "140v"}) ? Tier::Medium : Tier::Low;
      }
    } else {
      // An adapter of no known maker counts only with real video memory of its own.
      if (!gpu.vram_mb || *gpu.vram_mb < 1024) continue;
      cls.tier = tier_by_video_memory(gpu.vram_mb);
    }
    out.push_back(std::move(cls));
  }
  return out;
}

CivilDate today_utc() {
  using namespace std::chrono;
  // Cuts the current time down to the UTC day, which near midnight can differ from the local date.
  const year_month_day ymd{floor<days>(system_clock::now())};
  return CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day())};
}

// Each weak part adds a limit with the highest tier it allows, and the lowest of these caps
// decides. With 8000 MiB of memory (low), a 6144 MiB card (medium) and 4 threads (medium) the tier
// is low, and memory is the only reason given. Facts missing for memory or threads add no limit.
Assessment assess_computer(const DeviceSpecs& specs, CivilDate today) {
  std::optional<GpuClass> best;
  for (GpuClass& cls : classify_gpus(specs.gpus)) {
    // Only the best adapter counts, so weak graphics in the processor do not hold back a computer
    // that also has a strong card.
    if (!best || at_least_as_good(cls, *best)) best = std::move(cls);
  }

  struct Limit {
    Tier cap;
    std::string text;
  };
  std::vector<Limit> limits;
  if (!best) {
    // An unrecognised card caps the tier at medium, not low, since nothing is known against it.
    limits.push_back({Tier::Medium, "видеокарту распознать не удалось"});
  } else if (best->tier < Tier::High) {
    std::string text;
    // The order names what set the tier: integrated and entry-level adapters were graded by name,
    // the others by video memory.
    if (best->integrated) {
      text = "графика встроена в процессор";
    } else if (best->entry_level) {
      text = "видеокарта начального уровня";
    } else if (best->gpu.vram_mb) {
      text = fmt::format("{} ГБ видеопамяти", whole_gigabytes(*best->gpu.vram_mb));
    } else {
      text = "объём видеопамяти неизвестен";
    }
    limits.push_back({best->tier, std::move(text)});
  }
  if (specs.memory_mb && *specs.memory_mb < 14000) {
    // Below 10000 MiB is low and from there up to 13999 is medium, so 8192 gives low, 12288 gives
    // medium and 16000 adds no limit.
    limits.push_back({*specs.memory_mb < 10000 ? Tier::Low : Tier::Medium,
                      fmt::format("{} ГБ оперативной памяти", whole_gigabytes(*specs.memory_mb))});
  }
  if (specs.cpu && specs.cpu->threads && *specs.cpu->threads < 6) {
    const std::uint64_t n = *specs.cpu->threads;
    // Two or three threads give low, four or five give medium.
    limits.push_back(
        {n < 4 ? Tier::Low : Tier::Medium, fmt::format("процессор на {} {}", n, threads_word(n))});
  }

  Assessment a;
  // The lowest cap must be known before any text is chosen, hence two loops; a reason tied to a
  // higher cap is dropped.
  for (const Limit& l : limits)
    a.tier = std::min(a.tier, l.cap);
  for (Limit& l : limits) {
    if (l.cap == a.tier) a.limits.push_back(std::move(l.text));
  }
  if (specs.memory_mb) a.memory_mb = capped_u32(*specs.memory_mb);
  if (specs.cpu && specs.cpu->threads) a.threads = capped_u32(*specs.cpu->threads);
  if (best) {
    const GpuInfo& gpu = best->gpu;
    a.gpu = GpuSummary{gpu.name, best->integrated, std::nullopt};
    if (gpu.vram_mb) a.gpu->vram_mb = capped_u32(*gpu.vram_mb);
    // Drivers dated more than two years before today, in the survey's YYYY-MM-DD form.
    const std::string threshold =
        fmt::format("{:04}-{:02}-{:02}", today.year - 2, today.month, today.day);
    // Compared as text, which follows date order only because month and day are padded: unpadded,
    // month 9 would sort after month 10.
    if (gpu.driver_date && *gpu.driver_date < threshold) {
      // The year is the first four bytes of the date. utf8_lossy covers a cut through the middle
      // of a character in an odd date text.
      a.driver_warning = fmt::format(
          "Драйвер видеокарты {} года. Обновите его {}: на старых драйверах игра рисует с "
          "ошибками и вылетает, и настройки этого не исправят.",
          utf8_lossy(std::string_view(*gpu.driver_date).substr(0, 4)), driver_source(gpu));
    }
  }
  return a;
}

Assessment assess_computer(const DeviceSpecs& specs) {
  return assess_computer(specs, today_utc());
}

TierPlan plan_for_tier(Tier tier, const PackEntry& pack, std::uint32_t ceiling_mb) {
  TierPlan plan;
  plan.tier = tier;
  // The mods this planner decides on. pack_has_tuning names the same three, so a change here
  // belongs there too.
  const std::pair<std::string_view, bool> candidates[] = {
      {"sodium", true}, {"iris", tier != Tier::Low}, {"distant-horizons", tier != Tier::Low}};
  for (const auto& [id, on] : candidates) {
    const bool offered = std::any_of(pack.optional.begin(), pack.optional.end(),
                                     [&](const OptionalMod& m) { return m.id == id; });
    // Entries exist only for mods the pack offers; one that is offered but unsuited to the tier is
    // recorded as false.
    if (offered) plan.optional[std::string(id)] = on;
  }
  // What the switched-on mods need comes on with them, one level deep.
  std::vector<std::string> needed;
  for (const OptionalMod& mod : pack.optional) {
    auto it = plan.optional.find(mod.id);
    if (it == plan.optional.end() || !it->second) continue;
    needed.insert(needed.end(), mod.requires_.begin(), mod.requires_.end());
  }
  // Runs after the scan and overrides an earlier false, so a mod switched off for the low tier
  // comes back if one that is on requires it.
  for (const std::string& id : needed)
    plan.optional[id] = true;

  const TierProfile& profile = profile_for(tier);
  std::uint32_t memory = std::min<std::uint32_t>(profile.memory_target, ceiling_mb);
  // Rounds down to a multiple of 512. For high with a ceiling of 5000, the smaller value is 5000
  // and the result 4608. The floor of 1024 comes last, so it wins even over a lower ceiling.
  memory -= memory % 512;
  plan.memory_mb = std::max<std::uint32_t>(memory, 1024);

  // For other versions the plan holds only mods and memory, with no rows of game settings.
  if (is_new_style_version(pack.minecraft)) {
    plan.game = profile.rows;
    auto dh = plan.optional.find("distant-horizons");
    if (dh != plan.optional.end() && dh->second && !profile.dh_row.empty())
      plan.game.push_back({"Distant Horizons", profile.dh_row});
  }
  return plan;
}

bool pack_has_tuning(const PackEntry& pack) {
  if (is_new_style_version(pack.minecraft)) return true;
  return std::any_of(pack.optional.begin(), pack.optional.end(), [](const OptionalMod& m) {
    return m.id == "sodium" || m.id == "iris" || m.id == "distant-horizons";
  });
}

TuningOffer make_tuning_offer(const DeviceSpecs& specs, const PackEntry& pack,
                              std::uint32_t ceiling_mb, CivilDate today) {
  TuningOffer offer{assess_computer(specs, today), {}};
  // Plans for all three tiers are made, not just the assessed one, and stand in the order low,
  // medium, high.
  for (Tier t : {Tier::Low, Tier::Medium, Tier::High})
    offer.plans.push_back(plan_for_tier(t, pack, ceiling_mb));
  return offer;
}

Result<Tier, json::JsonError> tier_from_ipc(const nlohmann::json& value) {
  auto read = json::from_value<TierName>(value);
  if (!read.ok()) return std::move(read).error();
  return read->tier;
}

// The inverse of read_pending_text; the two share the Pending record, so they must change
// together.
std::string pending_text(Tier t) {
  return json::to_compact(Pending{TierName{t}});
}

Result<Tier, json::JsonError> read_pending_text(std::string_view text) {
  auto read = json::from_text<Pending>(text);
  if (!read.ok()) return std::move(read).error();
  return read->tier.tier;
}

runtime::Task<Status> write_pending_tier(fs::path data_root, std::string pack, Tier tier) {
  Status written = co_await write_options(tuning_file(data_root, pack), pending_text(tier));
  co_return written;
}

runtime::Task<Status> forget_pending_tier(fs::path data_root, std::string pack) {
  auto work = [file = tuning_file(data_root, pack)]() -> Status {
    std::error_code ec;
    fs::remove(file, ec);
    // A file that is already gone counts as success, so forgetting twice is no error.
    if (ec && !is_missing(ec)) return CoreError::io(file, ec);
    return Status{};
  };
  Status removed = co_await runtime::blocking(std::move(work));
  co_return removed;
}

runtime::Task<Result<PendingSnapshot>> snapshot_pending_tier(fs::path data_root, std::string pack) {
  auto read = co_await read_if_there(tuning_file(data_root, pack));
  if (!read.ok()) co_return std::move(read).error();
  // The text is kept without being parsed, so even an unreadable pending file can be put back as
  // it was.
  co_return PendingSnapshot{std::move(read).value()};
}

runtime::Task<Status> restore_pending_tier(fs::path data_root, std::string pack,
                                           PendingSnapshot snapshot) {
  // No bytes means there was no file when the snapshot was taken, so restoring means removing any
  // written since.
  if (!snapshot.bytes) {
    Status removed = co_await forget_pending_tier(std::move(data_root), std::move(pack));
    co_return removed;
  }
  Status written = co_await write_options(tuning_file(data_root, pack), std::move(*snapshot.bytes));
  co_return written;
}

// Writes the pending tier into the game's files and returns it, or none when nothing was waiting.
// The steps run in a fixed order, and the first error ends the task.
runtime::Task<Result<std::optional<Tier>>> apply_pending_tier(
    fs::path data_root, std::string pack, fs::path game_dir, fs::path client_jar,
    std::set<std::string> enabled_optional) {
  using Applied = std::optional<Tier>;
  const fs::path pending_file = tuning_file(data_root, pack);
  auto pending = co_await read_if_there(pending_file);
  if (!pending.ok()) co_return std::move(pending).error();
  if (!*pending) co_return Applied();
  auto tier = read_pending_text(**pending);
  if (!tier.ok()) {
    // An unreadable choice is removed and treated as none, so it does not come up again on the
    // next call. Only a failed removal is an error.
    tuning_log().warn("{} is unreadable, dropping it", path_text(pending_file));
    Status dropped = co_await forget_pending_tier(data_root, pack);
    if (!dropped.ok()) co_return std::move(dropped).error();
    co_return Applied();
  }
  const TierProfile& profile = profile_for(*tier);

  const fs::path options_file = options_path(game_dir);
  auto options = co_await read_if_there(options_file);
  if (!options.ok()) co_return std::move(options).error();
  std::string text;
  if (*options) {
    text = std::move(**options);
  } else {
    auto version = co_await read_data_version(client_jar);
    if (!version.ok()) co_return std::move(version).error();
    // With no options file yet, the text starts from a version line alone, using the data version
    // read from the client jar.
    text = fmt::format("version:{}\n", *version);
  }
  Status written = co_await write_options(options_file, merge_options(text, profile.game_options));
  if (!written.ok()) co_return std::move(written).error();

  // The mod's file is touched only when the mod is enabled and the tier has values for it, which
  // low does not.
  if (enabled_optional.count("distant-horizons") != 0 && !profile.dh_options.empty()) {
    const fs::path dh_file = game_dir / "config" / "DistantHorizons.toml";
    auto current = co_await read_if_there(dh_file);
    if (!current.ok()) co_return std::move(current).error();
    // A missing file counts as empty text, so the result is then just the quality table.
    std::string dh_text = write_dh_quality(current->value_or(""), profile.dh_options);
    Status dh_written = co_await write_options(dh_file, std::move(dh_text));
    if (!dh_written.ok()) co_return std::move(dh_written).error();
  }

  // Comes last on purpose: if a write above fails, the choice is still pending and the next call
  // repeats the whole work.
  Status forgotten = co_await forget_pending_tier(data_root, pack);
  if (!forgotten.ok()) co_return std::move(forgotten).error();
  co_return Applied(*tier);
}

runtime::Task<void> forget_measurement(fs::path game_dir) {
  auto work = [file = performance_file(game_dir)] {
    std::error_code ec;
    // The error is dropped: a missing file is an ordinary case, and the task has no result to
    // report through.
    fs::remove(file, ec);
  };
  co_await runtime::blocking(std::move(work));
}

fs::path performance_file(const fs::path& game_dir) {
  return game_dir / "pellomire" / "performance.json";
}

runtime::Task<std::optional<Measured>> read_measurement(fs::path game_dir) {
  auto work = [file = performance_file(game_dir)]() -> std::optional<Measured> {
    std::string bytes;
    // Asks for one byte more than allowed, so an oversized file shows itself without being read
    // whole. If the read fails, nothing is returned and the file is not removed.
    if (platform::read_file_prefix(file, bytes, kMeasurementMaxBytes + 1)) return std::nullopt;
    // The measurement belongs to one game: it goes whether or not it can be understood.
    std::error_code ec;
    fs::remove(file, ec);
    if (bytes.size() > kMeasurementMaxBytes) {
      tuning_log().warn("{} is unreadable: it is larger than {} bytes", path_text(file),
                        kMeasurementMaxBytes);
      return std::nullopt;
    }
    auto measured = json::from_text<Measured>(bytes);
    if (!measured.ok()) {
      tuning_log().warn("{} is unreadable: {}", path_text(file), measured.error().text());
      return std::nullopt;
    }
    return std::move(measured).value();
  };
  auto measured = co_await runtime::blocking(std::move(work));
  co_return measured;
}

runtime::Task<bool> shaders_enabled(fs::path game_dir) {
  auto work = [file = game_dir / "config" / "iris.properties"] {
    std::string text;
    // A file that cannot be read, or is absent, counts as shaders off.
    if (platform::read_file(file, text)) return false;
    bool on = false;
    for_each_line(text, [&](std::string_view line) {
      const std::size_t eq = line.find('=');
      // The walk cannot stop early, so `on` makes the remaining lines pass unread; a later line
      // cannot switch it back off.
      if (on || eq == std::string_view::npos) return;
      // Spaces around key and value are ignored but case matters: "enableShaders = true" counts
      // and "True" does not.
      on = trim_white_space(line.substr(0, eq)) == "enableShaders" &&
           trim_white_space(line.substr(eq + 1)) == "true";
    });
    return on;
  };
  bool on = co_await runtime::blocking(std::move(work));
  co_return on;
}

// Suggests at most one tier step up or down from the pack's recorded tier, or nothing when the
// figures are middling, the run was shorter than 120 seconds or the pack is marked quiet.
std::optional<HintChoice> choose_hint(const Config& config, const std::string& pack,
                                      const Measured& measured, bool shaders) {
  if (measured.seconds < 120) return std::nullopt;
  // One poor figure is enough for slow, but comfortable needs both good ones. A median of 45 with
  // a low of 15 is slow; 110 with 50 is neither. The two can never hold together.
  const bool slow = measured.median < 30 || measured.low < 20;
  const bool comfortable = measured.median >= 100 && measured.low >= 60;
  auto record = config.tuning.find(pack);
  if (record != config.tuning.end() && record->second.quiet) return std::nullopt;
  const std::optional<Tier> tier =
      record == config.tuning.end() ? std::nullopt : record->second.tier;
  // A pack may have no record, or a record without a tier. There is then no step to name, so only
  // slow play gives a hint, and it carries no tier.
  if (!tier) {
    if (slow) return HintChoice{true, std::nullopt};
    return std::nullopt;
  }
  switch (*tier) {
    case Tier::High:
      if (slow) return HintChoice{true, Tier::Medium};
      break;
    case Tier::Medium:
      if (slow) return HintChoice{true, Tier::Low};
      if (comfortable) return HintChoice{false, Tier::High};
      break;
    case Tier::Low:
      // Nothing lighter than low: only shaders left on are worth a word.
      if (slow && shaders) return HintChoice{true, Tier::Low};
      if (comfortable) return HintChoice{false, Tier::Medium};
      break;
  }
  return std::nullopt;
}

}  // namespace pellomire::core
