/*
 * Turns each folder under the catalogue's loaders directory into an install profile with the files
 * it refers to, and publishes both on the files host. A template is read, its build-time fields
 * are replaced by download records or by checksums, and the result is signed. Checksums of what an
 * install should produce are computed here by zipping the expected entries, so they hold only
 * while `zip_of` and the install programs write identical bytes.
 */
#include "community/loaders.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/atomic_file.hpp"
#include "community/catalogue.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"
#include "community/mirror.hpp"
#include "community/zip.hpp"

namespace pellomire::community {

namespace {

namespace fs = std::filesystem;
// Archive entries by name, in name order: the order the install programs write them in.
using Files = std::map<std::string, std::string>;

const fs::path& loaders_dir() {
  static const fs::path dir = fs::path(PELLOMIRE_DEMO_CATALOGUE_DIR) / "loaders";
  return dir;
}

// `hint` is appended directly to the path, so it needs its own leading space.
std::string read_or_throw(const fs::path& file, std::string_view hint = {}) {
  auto bytes = read_file(file);
  if (!bytes) throw std::runtime_error(fmt::format("cannot read {}{}", file.string(), hint));
  return std::move(*bytes);
}

// The sorted map fixes the order of entries, so the checksum does not depend on the order in which
// files were added.
std::string zip_of(const Files& files) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, bytes] : files)
    entries.push_back({name, Blob(bytes)});
  return make_zip(entries).bytes();
}

// Every file under the folder, by its path relative to it.
Files folder_files(const fs::path& folder) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      // The generic form uses "/" on every platform, as zip entry names need. The order of the
      // directory walk does not matter, since the map sorts.
      out[fs::relative(e.path(), folder).generic_string()] = read_or_throw(e.path());
    }
  }
  if (out.empty()) throw std::runtime_error(fmt::format("{} holds no files", folder.string()));
  return out;
}

// group/as/folders/artifact/version/artifact-version[-classifier].extension
std::string maven_path(const std::string& name) {
  // "com.example:lib:1.2:client@zip" gives com/example/lib/1.2/lib-1.2-client.zip. The extension
  // is cut off first, because "@" follows the last part and would otherwise stay in it.
  std::string coordinate = name;
  std::string extension = "jar";
  if (auto at = coordinate.find('@'); at != std::string::npos) {
    extension = coordinate.substr(at + 1);
    coordinate.resize(at);
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t cut = coordinate.find(':', start);
    // For the last part `cut` is npos, and the oversized count makes `substr` run to the end.
    parts.push_back(coordinate.substr(start, cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (parts.size() < 3 || parts.size() > 4)
    throw std::runtime_error(fmt::format("{} is no Maven coordinate", name));
  std::string group = parts[0];
  std::replace(group.begin(), group.end(), '.', '/');
  std::string file = parts[1] + "-" + parts[2];
  if (parts.size() == 4) file += "-" + parts[3];
  return fmt::format("{}/{}/{}/{}.{}", group, parts[1], parts[2], file, extension);
}

struct Made {
  std::string profile;                       // the profile's text, ready to sign
  std::map<std::string, std::string> files;  // served path -> bytes
};

// The passes over the template depend on their order: the libraries fill `installer`, which the
// data entries then pack, and the outputs need the patches. Each pass removes or replaces the
// template's own keys, so they do not reach the published profile.
Made make_loader(const std::string& name, const std::string& files_base) {
  const fs::path dir = loaders_dir() / name;
  OrderedJson t = OrderedJson::parse(read_or_throw(dir / "install_profile.json"));
  Made made;

  // The game's clean files, as the mirror's client jar holds them.
  Files clean;
  for (const ZipEntry& e :
       demo_client_jar_entries(published_version_document(t.at("minecraft").get<std::string>()))) {
    // Folder entries are left out, so the zips made from `clean` hold files only.
    if (!e.name.ends_with('/')) clean[e.name] = e.content.bytes();
  }

  // The jars the loader's install makes, as its installer carries them.
  Files installer;
  // Replaces a library's "built" or "zip" source by its download record; a library with neither
  // throws. A "made" library gets an empty url and goes into the installer, while the others are
  // served.
  auto artifact = [&](OrderedJson& lib) {
    const std::string lib_name = lib.at("name").get<std::string>();
    std::string bytes;
    if (lib.contains("built")) {
      bytes =
          read_or_throw(fs::path(PELLOMIRE_DEMO_LOADER_DIR) / lib.at("built").get<std::string>(),
                        " (build the target pellomire_demo_loader)");
      lib.erase("built");
    } else {
      bytes = zip_of(folder_files(dir / lib.at("zip").get<std::string>()));
      lib.erase("zip");
    }
    const std::string path = maven_path(lib_name);
    const bool by_install = lib.value("made", false);
    lib.erase("made");
    const std::string served = "/loaders/maven/" + path;
    // Checksum and size must be taken before `bytes` is moved into one of the maps below.
    lib["downloads"]["artifact"] = {{"path", path},
                                    {"sha1", sha1_hex(bytes)},
                                    {"size", bytes.size()},
                                    {"url", by_install ? std::string() : files_base + served}};
    if (by_install) {
      installer["maven/" + path] = std::move(bytes);
    } else {
      made.files[served] = std::move(bytes);
    }
  };
  // Both library lists have to be done before the data entries, as either may add to the
  // installer.
  for (OrderedJson& lib : t.at("profile").at("libraries"))
    artifact(lib);
  for (OrderedJson& lib : t.at("install").at("libraries"))
    artifact(lib);

  auto serve_data = [&](const std::string& key, OrderedJson& value, const std::string& bytes) {
    const std::string served = fmt::format("/loaders/{}/data/{}", name, key);
    // Replaces the whole entry, so the later passes no longer find a template key in it.
    value = OrderedJson{{"kind", "file"},
                        {"sha1", sha1_hex(bytes)},
                        {"size", bytes.size()},
                        {"url", files_base + served}};
    made.files[served] = bytes;
  };
  for (auto& [key, value] : t.at("install").at("data").items()) {
    if (!value.value("installer", false)) continue;
    if (installer.empty())
      throw std::runtime_error(fmt::format("{}: no library is made by the install", name));
    serve_data(key, value, zip_of(installer));
  }

  // Stays empty when no entry has patches, and then there is no "patched" output. With several
  // such entries, the last one's files count.
  std::optional<Files> patches;
  for (auto& [key, value] : t.at("install").at("data").items()) {
    if (!value.contains("patches")) continue;
    Files inside = folder_files(dir / value.at("patches").get<std::string>());
    std::string checksums;
    for (const OrderedJson& cls : value.value("against", OrderedJson::array())) {
      auto it = clean.find(cls.get<std::string>());
      if (it == clean.end())
        throw std::runtime_error(fmt::format("the client jar has no {}", cls.dump()));
      // One line for each clean file the patches are made against: its name, a space and its
      // SHA-1.
      checksums += it->first + " " + sha1_hex(it->second) + "\n";
    }
    // Lies outside "files/", so it travels with the patches but is not copied into the patched
    // jar.
    inside["checksums.txt"] = checksums;
    serve_data(key, value, zip_of(inside));
    patches = std::move(inside);
  }

  // What the install programs write, as they write it.
  Files slim;
  // Classes go to `slim` and everything else to `extra`, so each clean file lands in exactly one.
  Files extra;
  for (const auto& [file, bytes] : clean)
    (file.ends_with(".class") ? slim : extra)[file] = bytes;
  std::map<std::string, std::string> outputs{{"slim", sha1_hex(zip_of(slim))},
                                             {"extra", sha1_hex(zip_of(extra))}};
  if (patches) {
    Files patched = slim;
    for (const auto& [file, bytes] : *patches) {
      // Drops the six characters of "files/": "files/a/B.class" replaces "a/B.class" from `slim`,
      // or adds it if absent.
      if (file.starts_with("files/")) patched[file.substr(6)] = bytes;
    }
    outputs["patched"] = sha1_hex(zip_of(patched));
  }
  for (auto& [key, value] : t.at("install").at("data").items()) {
    if (!value.contains("output")) continue;
    // A name that was not computed throws, which includes "patched" in a template without patches.
    auto it = outputs.find(value.at("output").get<std::string>());
    if (it == outputs.end())
      throw std::runtime_error(fmt::format("{}: no output {}", name, value.at("output").dump()));
    // Quoted as a real profile writes every literal it holds.
    value = OrderedJson{{"kind", "literal"}, {"value", "'" + it->second + "'"}};
  }
  // Written out last, once every pass has changed `t`.
  made.profile = t.dump(2) + "\n";
  return made;
}

std::vector<std::string> loader_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(loaders_dir())) {
    if (e.is_directory()) out.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the publishing order repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string loader_profile_path(std::string_view name) {
  return fmt::format("/loaders/{}/install_profile.json", name);
}

void publish_demo_loaders(Community& community) {
  const std::string files_base = community.base(kEuFilesHost);
  for (const std::string& name : loader_names()) {
    Made made = make_loader(name, files_base);
    // The bytes are moved out, so after this loop `made.files` must not be read for content.
    for (auto& [path, bytes] : made.files) {
      community.put_file(
          kEuFilesHost, path, std::move(bytes),
          path.ends_with(".jar") ? "application/java-archive" : "application/octet-stream");
    }
    // The profile follows its files, so whoever can read it finds them already in place.
    publish_signed(community, loader_profile_path(name), made.profile);
  }
}

void register_loaders(Community& community) {
  publish_demo_loaders(community);
}

}  // namespace pellomire::community
