/*
 * Builds a game mirror's content in memory and serves it by request path: version documents,
 * library and client jars, asset indexes, their objects and the manifest. Builder plans the jars
 * and indexes named by the documents, hashes the generated bytes in batches, then writes the
 * resulting SHA-1s, sizes and addresses back into the documents. That order is needed because a
 * document's SHA-1 covers the hashes inside it, and the manifest holds the documents' SHA-1s in
 * turn. GameMirror builds each scale on first use under one mutex and keeps it, together with the
 * natives-bomb variant derived from it. The handlers set up at the end share one GameMirror.
 */
#include "community/mirror.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "community/atomic_file.hpp"
#include "community/blob.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"
#include "community/zip.hpp"

namespace pellomire::community {

namespace {

namespace fs = std::filesystem;

// The published indexes' objects are cut to this size in the small scale.
constexpr std::uint64_t kSmallObjectCap = 2048;
// A natives file is never empty, even in a jar listed smaller than its headers.
constexpr std::uint64_t kMinPayload = 64;

const fs::path& data_dir() {
  static const fs::path dir = PELLOMIRE_GAME_DATA_DIR;
  return dir;
}

// Throws when the file can't be read. The mirror builds its content on demand, so a missing data
// file shows at the first request or scale change, not at registration.
std::string read_data(const fs::path& relative) {
  auto bytes = read_file(data_dir() / relative);
  if (!bytes) {
    throw std::runtime_error(
        fmt::format("cannot read the game mirror's {}", (data_dir() / relative).string()));
  }
  // The move is spelled out because `*bytes` is part of another object, which a plain return would
  // copy.
  return std::move(*bytes);
}

// Used by `put`; jars and asset objects are stored with their type given directly.
std::string type_of(std::string_view path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".jar")) return "application/java-archive";
  if (path.ends_with(".xml")) return "text/xml";
  return "application/octet-stream";
}

// A small deterministic generator: the same names and sizes on every machine and every run.
class Random {
 public:
  // Folds the seed into the state byte by byte, so the order of the characters counts. The bytes
  // are read as unsigned because plain char is signed on some machines, where a byte above 127
  // would give another state.
  explicit Random(std::string_view seed) {
    for (unsigned char c : seed)
      state_ = (state_ ^ c) * 0x100000001b3ULL;
  }
  // The state moves on by a fixed step and the result is mixed from a copy of it. Unsigned
  // arithmetic wraps by definition, so the sequence is the same everywhere. Changing a constant
  // here changes generated names and sizes, and with them the hashes served.
  std::uint64_t next() {
    std::uint64_t x = (state_ += 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  // From `lo` to `hi`, most near `lo`: the product of two uniform draws.
  std::uint64_t skewed(std::uint64_t lo, std::uint64_t hi) {
    // Both ends count, so 5 to 14 is a span of 10. The range must not cover all 64-bit values, as
    // the span would wrap to zero and the division below would fail.
    const std::uint64_t span = hi - lo + 1;
    const std::uint64_t a = next() % span, b = next() % span;
    // With a span of 1000 and draws of 500 and 500 the offset is 250. The product needs 128 bits
    // for wide spans; divided by the span it stays below the span, so the result can't pass `hi`.
    return lo + static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) / span);
  }
  // Includes both ends, with the same limit on the range as `skewed`.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// ---------------------------------------------------------------------------------------------
// Asset indexes

struct Asset {
  std::string name;
  std::string seed;  // the generated content it holds
  // Seed and size together identify an object: assets that agree in both share one blob and one
  // hash, whatever their names.
  std::uint64_t size;
};

// An index before its objects' hashes are known. Builder::digest makes the objects from it and
// publish_index later writes the document.
struct IndexPlan {
  std::string id;
  OrderedJson members = OrderedJson::object();  // the index's members besides `objects`, in order
  std::vector<Asset> assets;                    // in the index's order
};

// How many objects of which sizes a generated index of the modern shape holds.
struct Shape {
  // The constants below fill this by position, so the order of the fields matters. Sizes are in
  // bytes and both bounds are included.
  int langs;
  int effects;
  int music;
  std::uint64_t effect_min, effect_max;
  std::uint64_t lang_min, lang_max;
  std::uint64_t music_min, music_max;
};

// Reads as 3 language files, 30 effects and 2 pieces of music, with effects of 512 bytes to 16
// KiB, languages of 4 to 24 KiB and music of 96 to 256 KiB. With the 7 fixed files of
// generate_part that makes 42 assets.
constexpr Shape kSmallShape{3, 30, 2, 512, 16 << 10, 4 << 10, 24 << 10, 96 << 10, 256 << 10};
constexpr Shape kFullShape{120, 3700, 60, 2 << 10, 64 << 10, 16 << 10, 640 << 10, 2 << 20, 9 << 20};
// What the newer index adds to the older one.
constexpr Shape kSmallAddition{1, 6, 1, 512, 16 << 10, 4 << 10, 24 << 10, 96 << 10, 256 << 10};
constexpr Shape kFullAddition{10, 320, 6, 2 << 10, 64 << 10, 16 << 10, 640 << 10, 2 << 20, 9 << 20};

// Entries are picked by a random number modulo the table's length, so adding or reordering words
// changes the generated names and the content made from them.
constexpr const char* kCategories[] = {"ambient", "block", "damage", "dig",    "entity",
                                       "fire",    "item",  "liquid", "mob",    "note",
                                       "random",  "step",  "ui",     "weather"};
// Shares no word with kCategories. The numbering of effects starts afresh in each part, so a
// shared category could give two assets of one index the same name.
constexpr const char* kAddedCategories[] = {"event", "machine", "creature", "tool"};
constexpr const char* kWords[] = {"stone", "wood",  "gravel", "sand", "snow",  "cloth",
                                  "glass", "metal", "water",  "lava", "wind",  "rain",
                                  "bell",  "drum",  "harp",   "bass", "flute", "chime",
                                  "click", "pop",   "hit",    "fall", "swim",  "splash"};
constexpr const char* kLanguages[] = {"en", "ru", "de", "fr", "es", "it", "pt", "nl", "sv", "no",
                                      "da", "fi", "pl", "cs", "sk", "uk", "be", "bg", "sr", "hr",
                                      "sl", "hu", "ro", "el", "tr", "ja", "ko", "zh", "vi", "th"};
constexpr const char* kRegions[] = {"us", "gb", "ru", "de", "fr", "es", "br", "cn", "tw", "ca"};

// The objects of one generated part: `space` names the content, so that two indexes generated
// with the same space share their objects, as the game's successive indexes do.
void generate_part(const std::string& space, const Shape& shape, bool added,
                   std::vector<Asset>& out) {
  // The generator depends on `space` alone, and the draws below happen in a fixed order. An extra
  // draw anywhere shifts the names and sizes that follow it.
  Random rnd(space);
  auto add = [&](std::string name, std::uint64_t size) {
    // The seed is made before the name is moved away. It holds the space as well as the name, so
    // equal names in different spaces have different content.
    std::string seed = fmt::format("asset/{}/{}", space, name);
    out.push_back({std::move(name), std::move(seed), size});
  };
  // These fixed names belong to the base part; an addition that made them too would list them
  // twice in the combined index.
  if (!added) {
    for (int px : {16, 32, 48, 128, 256})
      add(fmt::format("icons/icon_{}x{}.png", px, px), rnd.uniform(600, 40 << 10));
    add("pack.mcmeta", rnd.uniform(100, 300));
    add("minecraft/sounds.json", rnd.uniform(shape.lang_max / 2, shape.lang_max));
  }
  const std::size_t nl = std::size(kLanguages);
  // The language is `k % 30` and the region `k / 30`, so 0 is en_us and 30 is en_gb. The base
  // counts up from 0, to 119 at full scale, while additions count down from 269, which is th_tw,
  // so the two ranges don't meet.
  for (int i = 0; i < shape.langs; ++i) {
    int k = added ? static_cast<int>(nl) * 9 - 1 - i : i;  // the additions count from the end
    add(fmt::format("minecraft/lang/{}_{}.json", kLanguages[k % nl], kRegions[(k / nl) % 10]),
        rnd.skewed(shape.lang_min, shape.lang_max));
  }
  // Counts how often each category and word pair has come up, which keeps names unique: a second
  // stone in block becomes block/stone2.ogg.
  std::map<std::string, int> numbers;
  for (int i = 0; i < shape.effects; ++i) {
    const char* category = added ? kAddedCategories[rnd.next() % std::size(kAddedCategories)]
                                 : kCategories[rnd.next() % std::size(kCategories)];
    const char* word = kWords[rnd.next() % std::size(kWords)];
    std::string stem = fmt::format("minecraft/sounds/{}/{}", category, word);
    std::string name = fmt::format("{}{}.ogg", stem, ++numbers[stem]);
    // Now and then a sound is the same file as the one before it, under another name.
    if (i % 97 == 13) {
      // The copy keeps the seed and size, so both names lead to one object. The first case is at
      // 13, when earlier effects are already in the list, and no size is drawn for it.
      Asset copy = out.back();
      copy.name = std::move(name);
      out.push_back(std::move(copy));
      continue;
    }
    add(std::move(name), rnd.skewed(shape.effect_min, shape.effect_max));
  }
  // The running number keeps names apart when a word repeats. In the base part numbers 3, 7, 11
  // and so on go to records; additions use the menu folder, which the base doesn't.
  for (int i = 0; i < shape.music; ++i) {
    const char* word = kWords[rnd.next() % std::size(kWords)];
    std::string name = added        ? fmt::format("minecraft/sounds/music/menu/{}{}.ogg", word, i)
                       : i % 4 == 3 ? fmt::format("minecraft/sounds/records/{}{}.ogg", word, i)
                                    : fmt::format("minecraft/sounds/music/game/{}{}.ogg", word, i);
    add(std::move(name), rnd.uniform(shape.music_min, shape.music_max));
  }
}

IndexPlan generated_index(const std::string& id, GameAssets scale) {
  const bool full = scale == GameAssets::full;
  IndexPlan plan{id, OrderedJson::object(), {}};
  // 19 is 5 with more: the newer game keeps most of its sounds.
  generate_part("modern", full ? kFullShape : kSmallShape, false, plan.assets);
  // The id is part of the addition's space, so each newer index adds objects of its own to the
  // shared base.
  if (id != "5")
    generate_part("modern+" + id, full ? kFullAddition : kSmallAddition, true, plan.assets);
  // Names are unique, so the sorted order, and with it the index document and its SHA-1, doesn't
  // depend on how the sort treats equals.
  std::sort(plan.assets.begin(), plan.assets.end(),
            [](const Asset& a, const Asset& b) { return a.name < b.name; });
  return plan;
}

// Keeps the real index's names and other members but not its bytes. The published hash serves as
// the seed of generated content, so names that shared an object still share one, while the hash
// served is that of the generated bytes.
IndexPlan published_index(const std::string& id, const std::string& file, GameAssets scale) {
  OrderedJson doc = OrderedJson::parse(read_data(fs::path("asset-indexes") / file));
  IndexPlan plan{id, OrderedJson::object(), {}};
  for (auto& [key, value] : doc.items()) {
    if (key == "objects") continue;
    // The legacy index stands in for pre-1.6, whose own index maps its objects to resources.
    plan.members[key == "virtual" && id == "pre-1.6" ? "map_to_resources" : key] = value;
  }
  for (auto& [name, object] : doc.at("objects").items()) {
    // At small scale an object of 50000 bytes is made with 2048, and one of 300 keeps its 300.
    std::uint64_t size = object.at("size").get<std::uint64_t>();
    if (scale == GameAssets::small) size = std::min(size, kSmallObjectCap);
    plan.assets.push_back({name, "asset/" + object.at("hash").get<std::string>(), size});
  }
  return plan;
}

// A published index file wins over a generated one, so adding a file to asset-indexes replaces the
// generated index of that id. The pre-1.6 index is read from legacy.json before that check.
IndexPlan index_plan(const std::string& id, GameAssets scale) {
  if (id == "pre-1.6") return published_index(id, "legacy.json", scale);
  if (fs::exists(data_dir() / "asset-indexes" / (id + ".json")))
    return published_index(id, id + ".json", scale);
  return generated_index(id, scale);
}

// ---------------------------------------------------------------------------------------------
// Jars

// The parts of a library's path: {group path}/{artifact}/{version}/{artifact}-{version}[-{c}].jar
struct MavenPath {
  std::string group_path;
  std::string artifact;
  std::string version;
  std::string classifier;
};

// Refuses paths that are empty, start with a slash, or contain a backslash or two dots in a row
// anywhere, then splits the rest at the slashes. For
// org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar the group path is org/lwjgl, the
// artifact lwjgl-glfw, the version 3.3.1 and the classifier natives-linux.
MavenPath parse_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos ||
      path.find('\\') != std::string::npos)
    throw std::runtime_error(fmt::format("the library path {} leaves the libraries", path));
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  MavenPath m;
  // Too short for the Maven layout: the file name, extension included, becomes the artifact and
  // the other parts stay empty.
  if (parts.size() < 4) {
    m.artifact = parts.back();
    return m;
  }
  m.version = parts[parts.size() - 2];
  m.artifact = parts[parts.size() - 3];
  for (std::size_t i = 0; i + 3 < parts.size(); ++i)
    m.group_path += (i ? "/" : "") + parts[i];
  std::string file = parts.back();
  std::string stem = m.artifact + "-" + m.version + "-";
  // A jar without a classifier has a dot where the stem has its last dash, so it doesn't match.
  // The stem ends in a dash, which .jar lacks, so the two can't overlap and the length can't fall
  // below zero. The 4 is the length of .jar.
  if (file.starts_with(stem) && file.ends_with(".jar"))
    m.classifier = file.substr(stem.size(), file.size() - stem.size() - 4);
  return m;
}

struct NativeSystem {
  std::string os;    // linux, windows, macos
  std::string arch;  // x64, x86, arm64, arm32
};

// natives-linux gives linux and x64, natives-windows-32 gives windows and x86, natives-macos-arm64
// gives macos and arm64. An architecture not handled here passes through as written. An unknown
// system gives nothing, and the jar is then filled like a plain library.
std::optional<NativeSystem> native_system(const std::string& classifier) {
  if (!classifier.starts_with("natives-")) return std::nullopt;
  std::string rest = classifier.substr(8);
  std::string os = rest.substr(0, rest.find('-'));
  // The size check tells whether a dash follows the system's name; without it, substr would start
  // past the end and throw.
  std::string arch = rest.size() > os.size() ? rest.substr(os.size() + 1) : "";
  if (os == "osx") os = "macos";
  if (os != "linux" && os != "windows" && os != "macos") return std::nullopt;
  if (arch.empty() || arch == "64")
    arch = "x64";
  else if (arch == "32")
    arch = "x86";
  return NativeSystem{os, arch};
}

std::string native_file(const NativeSystem& sys, const std::string& base) {
  if (sys.os == "windows") return base + ".dll";
  if (sys.os == "macos") return "lib" + base + ".dylib";
  return "lib" + base + ".so";
}

// Manifest lines end in CR LF, and the empty line at the end closes the main section.
std::string jar_manifest_text(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string s = "Manifest-Version: 1.0\r\n";
  for (const auto& [name, value] : members)
    s += fmt::format("{}: {}\r\n", name, value);
  return s + "\r\n";
}

// A library jar of `size` bytes (or the least its entries take). `legacy_natives`: a jar of the
// old natives classifiers, whose files sit at the top of the jar.
std::vector<ZipEntry> library_entries(const std::string& path, std::uint64_t size,
                                      bool legacy_natives) {
  const MavenPath m = parse_path(path);
  std::vector<ZipEntry> entries;
  entries.push_back({"META-INF/"});
  entries.push_back(
      {"META-INF/MANIFEST.MF", Blob(jar_manifest_text({{"Implementation-Title", m.artifact},
                                                       {"Implementation-Version", m.version}}))});
  std::vector<std::string> payloads;
  // The classifier in the path decides whether the jar holds natives; `legacy_natives` decides how
  // they are laid out.
  if (auto sys = native_system(m.classifier)) {
    std::string base = m.artifact;
    // Cuts the 9 characters of the suffix, so lwjgl-platform holds files named after lwjgl.
    if (base.ends_with("-platform")) base.resize(base.size() - 9);
    if (legacy_natives) {
      // For lwjgl on Linux this gives liblwjgl64.so and liblwjgl.so, and on macOS liblwjgl.dylib
      // and liblwjgl.jnilib. The architecture isn't used, since one such jar carries both files.
      const std::string wide = sys->os == "macos" ? base : base + "64";
      payloads.push_back(native_file(*sys, wide));
      payloads.push_back(sys->os == "macos" ? "lib" + base + ".jnilib" : native_file(*sys, base));
    } else {
      std::string dir = m.group_path;
      // Takes lwjgl-glfw in org/lwjgl to linux/x64/org/lwjgl/glfw/libglfw.so: the prefix is
      // dropped and the rest becomes both folder and file name.
      if (base.starts_with("lwjgl-")) {
        base = base.substr(6);
        dir += "/" + base;
      }
      payloads.push_back(
          fmt::format("{}/{}/{}/{}", sys->os, sys->arch, dir, native_file(*sys, base)));
    }
  } else {
    payloads.push_back(fmt::format("{}/{}-{}.dat", m.group_path.empty() ? "data" : m.group_path,
                                   m.artifact, m.version));
  }
  std::uint64_t fixed = 0;
  for (const ZipEntry& e : entries)
    fixed += e.content.size();
  // The archive's overhead is taken from a list with the final names, as the payload sizes still
  // depend on it.
  std::vector<ZipEntry> sized = entries;
  for (const std::string& name : payloads)
    sized.push_back({name});
  fixed += zip_overhead(sized);
  // Some published jars are empty archives, smaller than any entry.
  if (!legacy_natives && !native_system(m.classifier) && size < fixed + kMinPayload) return {};
  // For a listed size of 1000 with 400 fixed bytes the payload is 600. When a natives jar is
  // listed too small the payload is 64 bytes, and the jar comes out larger than listed.
  const std::uint64_t payload = size > fixed + kMinPayload ? size - fixed : kMinPayload;
  // The first file takes two thirds, as a 64-bit library outweighs its 32-bit twin.
  std::uint64_t left = payload;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The last file takes what is left, so rounding loses nothing: 100 bytes split into 66 and 34.
    std::uint64_t n = i + 1 == payloads.size() ? left : payload * 2 / 3;
    // The seed holds the path and the position, so a library gets the same bytes in each run and
    // in both scales.
    entries.push_back({payloads[i], Blob::generated(fmt::format("lib/{}/{}", path, i), n)});
    left -= n;
  }
  return entries;
}

// The demo game's classes, by their path in the jar.
std::vector<std::pair<std::string, std::string>> game_classes() {
  const fs::path dir = PELLOMIRE_DEMO_GAME_CLASSES;
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // Uses the error code form, so a missing folder or a failed step ends the loop instead of
  // throwing; the check after the loop then reports it.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = read_file(it->path());
    if (!bytes) throw std::runtime_error(fmt::format("cannot read {}", it->path().string()));
    // Entry names in a jar use forward slashes, which generic_string gives on any platform.
    out.emplace_back(fs::relative(it->path(), dir).generic_string(), std::move(*bytes));
  }
  if (ec || out.empty())
    throw std::runtime_error(
        fmt::format("the demo game's classes are missing in {} (build the "
                    "target pellomire_demo_game)",
                    dir.string()));
  // Directory order is unspecified. Without the sort the client jar's bytes, and so its SHA-1,
  // could differ between machines.
  std::sort(out.begin(), out.end());
  return out;
}

// What the game's own version.json says of the versions that have a data version.
struct DataVersion {
  const char* id;
  int world_version;
  int protocol_version;
};
constexpr DataVersion kDataVersions[] = {
    {"1.12.2", 1343, 340}, {"1.20.1", 3465, 763}, {"1.21.4", 4189, 769}};

// The document of a derived version: the published one it comes from under its own id and
// release, with the Java it is served for.
OrderedJson derived_document(const DerivedVersion& v, const std::vector<OrderedJson>& published) {
  auto from = std::find_if(published.begin(), published.end(),
                           [&](const OrderedJson& d) { return d.at("id") == v.from; });
  if (from == published.end())
    throw std::logic_error(fmt::format("{} is made from {}, which is not served", v.id, v.from));
  // Works on a copy, so libraries, asset index and main class carry over and the source document
  // stays as it was.
  OrderedJson doc = *from;
  doc["id"] = v.id;
  doc["time"] = v.release_time;
  doc["releaseTime"] = v.release_time;
  doc["javaVersion"] =
      OrderedJson{{"component", "java-runtime-gamma"}, {"majorVersion", v.java_major}};
  return doc;
}

// Reads just the id, type, release time, Java version and main class, none of which
// Builder::rewrite changes. The jar is therefore the same from a document before or after
// rewriting.
std::vector<ZipEntry> client_jar_entries(const OrderedJson& doc) {
  const std::string id = doc.at("id").get<std::string>();
  OrderedJson info = OrderedJson::object();
  info["id"] = id;
  info["name"] = id;
  // A version found in neither table gets no world, series or protocol member. For 1.20.1 this
  // writes world version 3465 and protocol 763.
  for (const DataVersion& v : kDataVersions) {
    if (id == v.id) {
      info["world_version"] = v.world_version;
      info["series_id"] = "main";
      info["protocol_version"] = v.protocol_version;
    }
  }
  for (const DerivedVersion& v : kDerivedVersions) {
    if (id == v.id) {
      info["world_version"] = v.world_version;
      info["series_id"] = "main";
      info["protocol_version"] = v.protocol_version;
    }
  }
  info["build_time"] = doc.value("releaseTime", "");
  if (doc.contains("javaVersion")) {
    info["java_component"] = doc["javaVersion"].value("component", "");
    info["java_version"] = doc["javaVersion"].value("majorVersion", 0);
  }
  info["stable"] = doc.value("type", "") == "release";
  std::vector<ZipEntry> entries;
  entries.push_back({"META-INF/"});
  entries.push_back(
      {"META-INF/MANIFEST.MF",
       Blob(jar_manifest_text({{"Main-Class", doc.at("mainClass").get<std::string>()}}))});
  entries.push_back({"version.json", Blob(info.dump(2) + "\n")});
  // Reads the class files anew on each call and moves their bytes into the entries.
  for (auto& [name, bytes] : game_classes())
    entries.push_back({name, Blob(std::move(bytes))});
  return entries;
}

Blob client_jar(const OrderedJson& doc) {
  return make_zip(client_jar_entries(doc));
}

// ---------------------------------------------------------------------------------------------
// The content of one scale

struct Served {
  std::shared_ptr<const Blob> blob;
  std::string type;
};

struct Content {
  // Keyed by the request path with its leading slash. Several paths may share one blob.
  std::unordered_map<std::string, Served> files;
  // Asset index id, object count and total bytes by version id, shown by the control route.
  OrderedJson versions = OrderedJson::object();
};

// Works in three passes over the same documents: plan collects jars and indexes, digest makes and
// hashes them, rewrite puts the results in. An instance is good for one build, which gives its
// content away at the end.
class Builder {
 public:
  Builder(std::string base, GameAssets scale, DigestCache& cache)
      : base_(std::move(base)), scale_(scale), cache_(cache) {}

  std::shared_ptr<Content> build() {
    std::vector<OrderedJson> docs;
    for (const char* id : kMirroredVersions)
      docs.push_back(
          OrderedJson::parse(read_data(fs::path("versions") / (std::string(id) + ".json"))));
    // Taken before derived documents are added, so those can be made from published ones but not
    // from each other. Each call gets its own copy of that range, so growing `docs` doesn't
    // disturb it.
    const std::size_t published = docs.size();
    for (const DerivedVersion& v : kDerivedVersions)
      docs.push_back(derived_document(v, {docs.begin(), docs.begin() + published}));
    plan(docs);
    digest();
    // The batches are over here; what is published later is hashed directly and doesn't go through
    // the cache.
    cache_.save();
    std::map<std::string, std::pair<std::string, OrderedJson>>
        rewritten;  // id -> (sha1, entry url)
    for (OrderedJson& doc : docs) {
      const std::string id = doc.at("id").get<std::string>();
      // Must come before publishing, since the document's path and SHA-1 cover the addresses and
      // hashes written here.
      rewrite(doc);
      auto [path, sha1] =
          publish("/v1/packages/", "/" + id + ".json", Blob(json_as_published(doc)));
      rewritten[id] = {sha1, base_ + path};
    }
    OrderedJson manifest = OrderedJson::parse(read_data("version_manifest_v2.json"));
    for (OrderedJson& entry : manifest.at("versions")) {
      auto it = rewritten.find(entry.at("id").get<std::string>());
      if (it != rewritten.end()) {
        entry["url"] = it->second.second;
        entry["sha1"] = it->second.first;
      } else {
        // A version without a document here keeps its SHA-1 but is led to this host, where nothing
        // is put for it.
        entry["url"] = on_mirror(entry.at("url").get<std::string>());
      }
    }
    put("/mc/game/version_manifest_v2.json", Blob(json_as_published(manifest)));
    return std::move(content_);
  }

 private:
  struct Jar {
    // Held until `digest` has packed the blob, then cleared; `sha1` is filled last.
    std::vector<ZipEntry> entries;
    std::shared_ptr<const Blob> blob;
    std::string sha1;
  };

  // The address on this host of an address of the game maker's.
  std::string on_mirror(const std::string& url) const {
    // Keeps what follows the host, so a path of /a/b.json lands at base_ followed by /a/b.json. An
    // address that ends at the host becomes the root, and one without a scheme is appended whole.
    std::size_t scheme = url.find("://");
    std::size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return base_ + (path == std::string::npos ? "/" : url.substr(path));
  }

  void put(const std::string& path, Blob blob) {
    content_->files[path] = {std::make_shared<const Blob>(std::move(blob)), type_of(path)};
  }

  // Puts a literal blob at `prefix`, its SHA-1 and `suffix`; gives the path and the SHA-1.
  std::pair<std::string, std::string> publish(const std::string& prefix, const std::string& suffix,
                                              Blob blob) {
    // The hash is taken first because `put` moves the blob away.
    std::string sha1 = sha1_hex(blob.bytes());
    std::string path = prefix + sha1 + suffix;
    put(path, std::move(blob));
    return {path, sha1};
  }

  void plan_jar(const OrderedJson& artifact, bool legacy_natives) {
    const std::string path = artifact.at("path").get<std::string>();
    // Versions share libraries. The first listing of a path sets the jar's size and layout, and
    // later ones reuse it.
    if (jars_.count(path) != 0) return;
    jars_[path].entries =
        library_entries(path, artifact.at("size").get<std::uint64_t>(), legacy_natives);
  }

  void plan(const std::vector<OrderedJson>& docs) {
    for (const OrderedJson& doc : docs) {
      for (const OrderedJson& lib : doc.value("libraries", OrderedJson::array())) {
        if (!lib.contains("downloads")) continue;
        const OrderedJson& d = lib["downloads"];
        if (d.contains("artifact")) plan_jar(d["artifact"], false);
        if (d.contains("classifiers")) {
          // Old documents list natives under classifiers, which selects the flat layout. Other
          // classifiers are planned like plain jars, as is the main artifact, whose natives, if
          // its path names them, go in folders.
          for (const auto& [name, artifact] : d["classifiers"].items())
            plan_jar(artifact, name.starts_with("natives-"));
        }
      }
      if (doc.contains("assetIndex")) {
        const std::string id = doc["assetIndex"].at("id").get<std::string>();
        if (indexes_.count(id) == 0) indexes_.emplace(id, index_plan(id, scale_));
      }
    }
  }

  // The CRC-32 of every generated jar entry, then the SHA-1 of every jar and object.
  void digest() {
    // Points into the jars' own entries, so `jars_` must stay unchanged until the checksums are
    // back.
    std::vector<const Blob*> entries;
    for (auto& [path, jar] : jars_) {
      for (const ZipEntry& e : jar.entries)
        entries.push_back(&e.content);
    }
    auto crcs = blob_digests(entries, DigestKind::crc32, cache_);
    std::size_t k = 0;
    std::vector<const Blob*> blobs;
    for (auto& [path, jar] : jars_) {
      std::vector<std::uint32_t> jar_crcs;
      // `k` runs on across jars. Results match their entries because this walks the map and each
      // entry list in the same order as the loop that collected them.
      for (std::size_t i = 0; i < jar.entries.size(); ++i, ++k) {
        std::uint32_t crc = 0;
        std::from_chars(crcs[k].data(), crcs[k].data() + crcs[k].size(), crc, 16);
        jar_crcs.push_back(crc);
      }
      // Passes the checksums in, so packing needn't compute them from the generated content again.
      jar.blob = std::make_shared<const Blob>(make_zip(jar.entries, jar_crcs));
      jar.entries.clear();
      blobs.push_back(jar.blob.get());
    }
    for (auto& [id, plan] : indexes_) {
      for (const Asset& a : plan.assets) {
        auto key = std::make_pair(a.seed, a.size);
        // The index with additions repeats the base's seeds and sizes, so those objects are made
        // once and serve both.
        if (objects_.count(key) != 0) continue;
        objects_[key].blob = std::make_shared<const Blob>(Blob::generated(a.seed, a.size));
      }
    }
    for (auto& [key, object] : objects_)
      blobs.push_back(object.blob.get());
    // One batch holds the jars first and the objects after them. The two loops below take the
    // results back in that order, so neither may be reordered alone.
    auto sha1s = blob_digests(blobs, DigestKind::sha1, cache_);
    k = 0;
    for (auto& [path, jar] : jars_)
      jar.sha1 = sha1s[k++];
    for (auto& [key, object] : objects_) {
      object.sha1 = sha1s[k++];
      // Objects live under the first two digits of their hash, then the full hash: one starting
      // with ab is at /ab/ followed by all its digits.
      content_->files[fmt::format("/{}/{}", object.sha1.substr(0, 2), object.sha1)] = {
          object.blob, "application/octet-stream"};
    }
  }

  void point_at_jar(OrderedJson& artifact) {
    const std::string path = artifact.at("path").get<std::string>();
    // Throws for a path that `plan` didn't see, so planning must cover each place where `rewrite`
    // calls this.
    const Jar& jar = jars_.at(path);
    artifact["sha1"] = jar.sha1;
    // The real size of the blob, which can differ from the published one when the jar's entries
    // need more room.
    artifact["size"] = jar.blob->size();
    artifact["url"] = fmt::format("{}/libraries/{}", base_, path);
    content_->files["/libraries/" + path] = {jar.blob, "application/java-archive"};
  }

  // The asset index document of `id`, served; gives its SHA-1, size and total object size.
  void publish_index(OrderedJson& ref) {
    const std::string id = ref.at("id").get<std::string>();
    const IndexPlan& plan = indexes_.at(id);
    OrderedJson objects = OrderedJson::object();
    std::uint64_t total = 0;
    for (const Asset& a : plan.assets) {
      const Object& o = objects_.at({a.seed, a.size});
      objects[a.name] = OrderedJson{{"hash", o.sha1}, {"size", a.size}};
      // Counts an object once for each name that lists it, so a sound under two names adds its
      // size twice.
      total += a.size;
    }
    // The objects come first and the other members follow in their original order; the order is
    // part of what the SHA-1 covers.
    OrderedJson index = OrderedJson::object();
    index["objects"] = std::move(objects);
    for (const auto& [key, value] : plan.members.items())
      index[key] = value;
    Blob blob(json_as_published(index));
    // Read before the blob is moved into `publish`.
    const std::uint64_t size = blob.size();
    auto [path, sha1] = publish("/v1/packages/", "/" + id + ".json", std::move(blob));
    ref["sha1"] = sha1;
    ref["size"] = size;
    ref["totalSize"] = total;
    ref["url"] = base_ + path;
    // Needs `current_version_`, which `rewrite` sets at its start. Versions that share an index
    // each get a record, and the index lands on the same path again as its bytes are equal.
    content_->versions[current_version_] = {
        {"asset_index", id}, {"objects", plan.assets.size()}, {"bytes", total}};
  }

  void rewrite(OrderedJson& doc) {
    current_version_ = doc.at("id").get<std::string>();
    for (OrderedJson& lib : doc["libraries"]) {
      if (!lib.contains("downloads")) continue;
      OrderedJson& d = lib["downloads"];
      if (d.contains("artifact")) point_at_jar(d["artifact"]);
      if (d.contains("classifiers")) {
        for (auto& [name, artifact] : d["classifiers"].items())
          point_at_jar(artifact);
      }
    }
    for (auto& [name, download] : doc["downloads"].items()) {
      // Other downloads keep their published SHA-1 and size and have just their address moved to
      // this host.
      if (name != "client") {
        download["url"] = on_mirror(download.at("url").get<std::string>());
        continue;
      }
      Blob jar = client_jar(doc);
      const std::uint64_t size = jar.size();
      auto [path, sha1] = publish("/v1/objects/", "/client.jar", std::move(jar));
      download["sha1"] = sha1;
      download["size"] = size;
      download["url"] = base_ + path;
    }
    if (doc.contains("logging") && doc["logging"].contains("client")) {
      OrderedJson& file = doc["logging"]["client"]["file"];
      const std::string id = file.at("id").get<std::string>();
      // The id is used both as a file name in the data folder and as the last part of the served
      // path, so it must not be empty or contain a slash or two dots.
      if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos)
        throw std::runtime_error(fmt::format("the logging file {} is no plain name", id));
      const fs::path known = fs::path("log-configs") / id;
      // A configuration without a file of its own gets the bytes of client-1.12.xml, still served
      // under its own id.
      Blob config(read_data(
          fs::exists(data_dir() / known) ? known : fs::path("log-configs/client-1.12.xml")));
      const std::uint64_t size = config.size();
      auto [path, sha1] = publish("/v1/objects/", "/" + id, std::move(config));
      file["sha1"] = sha1;
      file["size"] = size;
      file["url"] = base_ + path;
    }
    if (doc.contains("assetIndex")) publish_index(doc["assetIndex"]);
  }

  struct Object {
    std::shared_ptr<const Blob> blob;
    std::string sha1;
  };

  std::string base_;
  GameAssets scale_;
  // Held by reference, so the cache must outlive the builder; `content_locked` declares it first
  // for that reason.
  DigestCache& cache_;
  std::shared_ptr<Content> content_ = std::make_shared<Content>();
  // The maps are ordered: `digest` matches results to entries by position and relies on each walk
  // giving the same order.
  std::map<std::string, Jar> jars_;
  std::map<std::string, IndexPlan> indexes_;
  std::map<std::pair<std::string, std::uint64_t>, Object> objects_;
  std::string current_version_;
};

// ---------------------------------------------------------------------------------------------
// Natives bombs

constexpr const char* kManifestPath = "/mc/game/version_manifest_v2.json";
constexpr const char* kBombVariant = "natives-bomb";
// What the bomb's one file inflates to: far past any bound a launcher could set on a natives
// file, from a jar of some 3 MB.
constexpr std::uint64_t kBombBytes = std::uint64_t{3} << 30;

// What the mirror serves for a variant: the manifest, and the documents and jars it leads to.
struct VariantContent {
  std::shared_ptr<const Blob> manifest;
  // Keyed by the full request path, prefix included, so the ordinary content and this one can't
  // clash.
  std::unordered_map<std::string, Served> files;  // below /faults/{variant}/
};

// The manifest as it is, except that every version with legacy natives jars is led to a
// document whose natives jars are all the bomb (with its true SHA-1 and size).
std::shared_ptr<VariantContent> natives_bomb(const Content& content, const std::string& base) {
  auto out = std::make_shared<VariantContent>();
  const std::string prefix = fmt::format("/faults/{}", kBombVariant);
  // One blob serves all the replaced jars, whatever their system. The inflated size is 3221225472
  // bytes, more than a signed 32-bit integer holds, hence the 64-bit constant.
  auto bomb = std::make_shared<const Blob>(Blob(zip_of_zeros("liblwjgl64.so", kBombBytes)));
  const std::string bomb_sha1 = sha1_hex(bomb->bytes());
  // Parses a fresh copy, so the ordinary content stays untouched and can be served beside the
  // variant.
  OrderedJson manifest = OrderedJson::parse(content.files.at(kManifestPath).blob->bytes());
  for (OrderedJson& entry : manifest.at("versions")) {
    const std::string url = entry.at("url").get<std::string>();
    if (!url.starts_with(base)) continue;
    auto doc_file = content.files.find(url.substr(base.size()));
    // Passes over versions whose document isn't in the content, such as those whose address was
    // merely moved to this host.
    if (doc_file == content.files.end()) continue;
    OrderedJson doc = OrderedJson::parse(doc_file->second.blob->bytes());
    bool changed = false;
    for (OrderedJson& lib : doc["libraries"]) {
      // Needs the library's `natives` member as well as classifiers, so natives listed as main
      // artifacts of newer versions are left alone.
      if (!lib.contains("natives") || !lib.contains("downloads")) continue;
      OrderedJson& d = lib["downloads"];
      if (!d.contains("classifiers")) continue;
      for (auto& [name, artifact] : d["classifiers"].items()) {
        if (!name.starts_with("natives-")) continue;
        const std::string path = prefix + "/libraries/" + artifact.at("path").get<std::string>();
        artifact["sha1"] = bomb_sha1;
        artifact["size"] = bomb->size();
        artifact["url"] = base + path;
        out->files[path] = {bomb, "application/java-archive"};
        changed = true;
      }
    }
    // A document with nothing replaced keeps its ordinary address and SHA-1 in the manifest.
    if (!changed) continue;
    Blob published(json_as_published(doc));
    // The new document needs its own hash and path, as its bytes changed. Its client jar and asset
    // index still point at the ordinary content.
    const std::string sha1 = sha1_hex(published.bytes());
    const std::string path =
        fmt::format("{}/v1/packages/{}/{}.json", prefix, sha1, doc.at("id").get<std::string>());
    out->files[path] = {std::make_shared<const Blob>(std::move(published)), "application/json"};
    entry["url"] = base + path;
    entry["sha1"] = sha1;
  }
  out->manifest = std::make_shared<const Blob>(Blob(json_as_published(manifest)));
  return out;
}

const char* scale_name(GameAssets s) {
  return s == GameAssets::full ? "full" : "small";
}

// One mutex guards the scale and both caches. It is held while content is built, so requests
// arriving meanwhile wait and the work is done once. What is handed out is shared, so a response
// can go on using it after the scale has changed.
class GameMirror {
 public:
  GameMirror(std::string base, fs::path cache_file, GameAssets scale)
      : base_(std::move(base)), cache_file_(std::move(cache_file)), scale_(scale) {}

  // The content of the current scale, made on first use.
  std::shared_ptr<const Content> content() {
    std::lock_guard lock(mutex_);
    return content_locked(scale_);
  }

  void set_scale(GameAssets scale) {
    std::lock_guard lock(mutex_);
    // Builds the new scale before switching to it. If that throws, the old scale stays in force.
    content_locked(scale);
    scale_ = scale;
  }

  OrderedJson status() {
    // Asking for the status may itself trigger the first build.
    std::lock_guard lock(mutex_);
    auto c = content_locked(scale_);
    return OrderedJson{{"assets", scale_name(scale_)}, {"versions", c->versions}};
  }

  // The natives-bomb variant of the current scale's content, made on first use.
  std::shared_ptr<const VariantContent> bomb() {
    std::lock_guard lock(mutex_);
    // Calls the locked form because the mutex isn't recursive; `content()` would lock it a second
    // time.
    auto c = content_locked(scale_);
    auto& slot = bombs_[scale_ == GameAssets::full ? 1 : 0];
    if (!slot) slot = natives_bomb(*c, base_);
    return slot;
  }

 private:
  // The caller must hold `mutex_`. If a build throws, the slot stays empty and the next call tries
  // again.
  std::shared_ptr<const Content> content_locked(GameAssets scale) {
    auto& slot = built_[scale == GameAssets::full ? 1 : 0];
    if (!slot) {
      // Lives for one build, and both scales use the same file, so digests saved by an earlier
      // build can be found again.
      DigestCache cache(cache_file_);
      slot = Builder(base_, scale, cache).build();
    }
    return slot;
  }

  std::string base_;
  fs::path cache_file_;
  std::mutex mutex_;
  GameAssets scale_;
  // Slot 0 is the small scale and slot 1 the full one. Once built, both stay in memory, so
  // switching back is immediate.
  std::shared_ptr<const Content> built_[2];
  std::shared_ptr<const VariantContent> bombs_[2];
};

// Writes one line with a space after each comma and colon, as in {"a": [1, 2]}, which dump's
// compact form lacks. The spacing counts in the sizes and SHA-1s of the documents served, so
// changing it changes their addresses.
void write_published(const OrderedJson& j, std::string& out) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out += ", ";
      first = false;
      out += OrderedJson(key).dump(-1, ' ', true);
      out += ": ";
      write_published(value, out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ", ";
      write_published(j[i], out);
    }
    out += ']';
  } else {
    out += j.dump(-1, ' ', true);
  }
}

}  // namespace

// Gives the document as it is before the mirror rewrites it, so its hashes, sizes and addresses
// are still the published ones.
nlohmann::ordered_json published_version_document(std::string_view id) {
  for (const char* mirrored : kMirroredVersions) {
    if (id == mirrored)
      return OrderedJson::parse(read_data(fs::path("versions") / (std::string(id) + ".json")));
  }
  for (const DerivedVersion& v : kDerivedVersions) {
    // Fetches the source document by calling itself, then passes it as a list of one, which
    // derived_document searches by id.
    if (id == v.id) return derived_document(v, {published_version_document(v.from)});
  }
  throw std::out_of_range(fmt::format("the mirror serves no version {}", id));
}

std::vector<ZipEntry> demo_client_jar_entries(const nlohmann::ordered_json& doc) {
  return client_jar_entries(doc);
}

// Gives the bytes the mirror serves as client.jar when handed the same version's document, as long
// as the class files are unchanged. The whole jar is held in the string.
std::string demo_client_jar(const nlohmann::ordered_json& doc) {
  return client_jar(doc).bytes();
}

std::string json_as_published(const nlohmann::ordered_json& j) {
  std::string out;
  write_published(j, out);
  return out;
}

void register_mirror(Community& community, GameAssets scale) {
  Host& host = community.add_host(kGameMirrorHost);
  // Nothing is built yet. The handlers each hold a share of this object, which keeps it alive as
  // long as they are.
  auto mirror = std::make_shared<GameMirror>(
      host.base(), community.state_dir() / "mirror" / "digests.json", scale);

  host.get(R"(/.*)", [mirror](const httplib::Request& req, httplib::Response& res,
                              const Host::Params&) {
    const std::string_view variant = Host::fault_variant();
    // The variant acts on the manifest request alone. The addresses in that manifest lead a client
    // on to the variant's files, so later requests are known by their path.
    if (req.path == kManifestPath && !variant.empty()) {
      if (variant != kBombVariant) {
        return set_json(res, OrderedJson{{"error", fmt::format("no variant `{}`", variant)}}, 500);
      }
      return set_blob_body(res, mirror->bomb()->manifest, "application/json");
    }
    if (req.path.starts_with(fmt::format("/faults/{}/", kBombVariant))) {
      auto bomb = mirror->bomb();
      auto it = bomb->files.find(req.path);
      // A path under the prefix that the variant lacks falls through to the ordinary lookup, which
      // ends in a 404 if that lacks it too.
      if (it != bomb->files.end()) return set_blob_body(res, it->second.blob, it->second.type);
    }
    auto content = mirror->content();
    auto it = content->files.find(req.path);
    if (it == content->files.end()) {
      res.status = 404;
      set_body(res, "not found", "text/plain; charset=utf-8");
      return;
    }
    set_blob_body(res, it->second.blob, it->second.type);
  });

  community.add_control_route("GET", "/control/mirror",
                              [mirror](const httplib::Request&, httplib::Response& res,
                                       const Host::Params&) { set_json(res, mirror->status()); });
  community.add_control_route(
      "PUT", "/control/mirror",
      [mirror](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        // A missing parameter reads as an empty string and is refused like any other unknown
        // value.
        const std::string assets = req.get_param_value("assets");
        if (assets != "small" && assets != "full")
          return set_json(res, OrderedJson{{"error", "`assets` is `small` or `full`"}}, 400);
        // Returns after the content is built, so the first switch to a scale can take long, but
        // requests after the answer find it ready.
        mirror->set_scale(assets == "full" ? GameAssets::full : GameAssets::small);
        set_json(res, mirror->status());
      });
}

}  // namespace pellomire::community
