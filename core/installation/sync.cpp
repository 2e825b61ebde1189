#include "core/installation/sync.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/foundation/download.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace {

namespace fs = std::filesystem;

spdlog::logger& sync_log() {
  return log::target("pellomire_core::sync");
}

fs::path backup_path(const fs::path& target) {
  fs::path backup = target;
  backup += ".bak";
  return backup;
}

// True when `inner` lies below `outer` (both canonical), never when they are the same folder.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// True when the folder, followed through every link, lies inside the game folder (and is not
// the game folder itself); false otherwise, or when it cannot be resolved.
bool folder_inside_game(const fs::path& folder, const fs::path& real_game_dir) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return !ec && strictly_inside(real, real_game_dir);
}

// The ledger looked up by the platform's rule for names: a path spelled as the pack spells it
// comes first, then one equal to it but for letter case where the system ignores case.
class LedgerNames {
 public:
  LedgerNames(const Ledger& ledger, const Platform& platform)
      : ledger_(ledger), platform_(platform) {
    if (!fold_) return;
    for (const auto& [path, sha1] : ledger_.files)
      by_key_.emplace(platform_.name_key(path), &sha1);
  }

  // The SHA-1 the launcher installed at the path, if it ever did.
  const std::string* find(const std::string& path) const {
    if (auto exact = ledger_.files.find(path); exact != ledger_.files.end()) return &exact->second;
    if (!fold_) return nullptr;
    auto folded = by_key_.find(platform_.name_key(path));
    return folded == by_key_.end() ? nullptr : folded->second;
  }

  // Whether the launcher ever installed a file below the folder.
  bool has_below(const std::string& folder) const {
    const std::string prefix = platform_.name_key(folder + "/");
    if (!fold_) {
      auto at = ledger_.files.lower_bound(prefix);
      return at != ledger_.files.end() && at->first.starts_with(prefix);
    }
    for (const auto& [key, sha1] : by_key_) {
      if (key.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  const Ledger& ledger_;
  Platform platform_;
  bool fold_ = platform_.names_ignore_case();
  std::unordered_map<std::string, const std::string*> by_key_;
};

// A pack path's folders in the game folder, as the platform's file systems find them: where case
// is ignored, a name the pack spells otherwise finds the entry that is there, as Windows would
// open it. Each folder is looked at once, however many files lie in it.
class DiskNames {
 public:
  enum class Kind : std::uint8_t { Missing, Folder, File, Other };
  struct Node {
    fs::path path;
    Kind kind = Kind::Missing;
  };

  DiskNames(fs::path game_dir, const Platform& platform)
      : game_dir_(std::move(game_dir)), platform_(platform) {}

  // The folder at a pack path ("" is the game folder itself).
  const Node& folder(std::string_view rel) {
    if (rel.empty()) return root_;
    if (auto known = folders_.find(std::string(rel)); known != folders_.end()) return known->second;
    const std::size_t slash = rel.rfind('/');
    Node parent =
        folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    Node node;
    if (parent.kind != Kind::Folder) {
      node.path = parent.path / utf8_path(name);
    } else {
      node.path = child(parent.path, name);
      node.kind = folder_kind(node.path);
    }
    return folders_.emplace(std::string(rel), std::move(node)).first->second;
  }

  // Where the file at a pack path lies, or would be put.
  fs::path file(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const Node& parent =
        folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (parent.kind != Kind::Folder) return parent.path / utf8_path(name);
    return child(parent.path, name);
  }

  // The first of a pack path's folders that is a plain file: its pack path and its place.
  std::optional<std::pair<std::string, fs::path>> file_in_the_way(std::string_view rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
      const Node& node = folder(rel.substr(0, slash));
      if (node.kind == Kind::File) return std::pair(std::string(rel.substr(0, slash)), node.path);
      if (node.kind != Kind::Folder) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  // A folder followed through a link still holds files; a plain file stands in a folder's way;
  // a link to a file or anything else is left to whatever uses it.
  static Kind folder_kind(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (!ec && fs::is_directory(st)) return Kind::Folder;
    if (ec || !fs::exists(st)) {
      fs::file_status link = fs::symlink_status(p, ec);
      if (ec || !fs::exists(link)) return Kind::Missing;
      return Kind::Other;
    }
    st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st) ? Kind::File : Kind::Other;
  }

  fs::path child(const fs::path& parent, std::string_view name) {
    fs::path spelled = parent / utf8_path(name);
    if (!platform_.names_ignore_case()) return spelled;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(spelled, ec))) return spelled;
    const auto& names = listing(parent);
    auto found = names.find(platform_.name_key(name));
    return found == names.end() ? spelled : parent / found->second;
  }

  const std::unordered_map<std::string, fs::path>& listing(const fs::path& folder) {
    auto [at, fresh] = listings_.try_emplace(path_utf8(folder));
    if (!fresh) return at->second;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path name = it->path().filename();
      at->second.emplace(platform_.name_key(path_utf8(name)), std::move(name));
    }
    return at->second;
  }

  fs::path game_dir_;
  Platform platform_;
  Node root_{game_dir_, Kind::Folder};
  std::unordered_map<std::string, Node> folders_;
  std::unordered_map<std::string, std::unordered_map<std::string, fs::path>> listings_;
};

// The pack path of an entry of a folder given by its pack path.
std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  out += '/';
  out += name;
  return out;
}

// Names compared by the plan's rule: the keys of the listed files and of the backups beside the
// files the launcher installed.
struct NameSets {
  Platform platform;
  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> backups;
  std::string bak_key;
};

bool is_stray(const fs::directory_entry& entry, const std::string& rel, const NameSets& names) {
  std::error_code ec;
  fs::file_status st = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const std::string key = names.platform.name_key(rel);
  if (names.listed.count(key) != 0 || names.backups.count(key) != 0) return false;
  // The player's copy of a replaced file lives beside it until they delete it themselves.
  const std::string& bak = names.bak_key;
  return !(key.size() > bak.size() && key.ends_with(bak) &&
           names.listed.count(key.substr(0, key.size() - bak.size())) != 0);
}

struct ScanFolder {
  std::string rel;  // as the pack spells it
  fs::path path;    // on disk
};

struct Stray {
  fs::path path;
  std::string rel;
};

// The strays of the scanned folders, or the refusal of a folder that leads out of the game
// folder.
Result<std::vector<Stray>> find_strays(const fs::path& game_dir,
                                       const std::vector<ScanFolder>& scan, const NameSets& names) {
  std::vector<Stray> strays;
  std::error_code ec;
  fs::path real_game_dir = fs::canonical(game_dir, ec);
  if (ec) return strays;
  for (const ScanFolder& folder : scan) {
    fs::path real = fs::canonical(folder.path, ec);
    if (ec) continue;  // not there (yet): nothing in it to remove
    if (real == real_game_dir) continue;
    if (!strictly_inside(real, real_game_dir)) {
      return CoreError::other(fmt::format(
          "папка «{}» ведёт по символьной ссылке за пределы папки игры, в «{}»: лаунчер убирает "
          "из неё файлы, которых нет в сборке, и не может делать это в чужой папке. Замените "
          "ссылку обычной папкой",
          relative_display(folder.path, game_dir), path_text(real)));
    }
    fs::directory_iterator it(folder.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string rel = joined(folder.rel, path_utf8(it->path().filename()));
      if (is_stray(*it, rel, names)) strays.push_back({it->path(), std::move(rel)});
    }
  }
  return strays;
}

// The files below a folder with the ledger's SHA-1 of those the launcher installed.
void note_installed_below(const fs::path& folder, const std::string& rel, const LedgerNames& ledger,
                          std::map<fs::path, std::string>& installed) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    std::string inner = path_utf8(it->path().lexically_relative(folder), true);
    if (const std::string* sha1 = ledger.find(joined(rel, inner))) installed[it->path()] = *sha1;
  }
}

// Deletes a stray, checking again that it is still a plain file inside the game folder: the
// plan was made before the long stages of the preparation.
std::error_code remove_stray(const fs::path& game_dir, const fs::path& stray) {
  std::error_code ec;
  fs::path real_game_dir = fs::canonical(game_dir, ec);
  if (ec) return ec;
  if (!folder_inside_game(stray.parent_path(), real_game_dir)) return {};
  fs::file_status st = fs::symlink_status(stray, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  if (!fs::is_regular_file(st)) return {};
  fs::remove(stray, ec);
  return ec;
}

// What becomes of a file or folder that leaves its place.
enum class Leaving : std::uint8_t { Gone, Remove, Keep };

// Whether a file or folder that must leave its place holds only the launcher's own files as it
// installed them (Remove) or anything else, which is the player's (Keep); Gone when it is no
// longer a plain file or a folder (as planned) inside the game folder.
Leaving judge_leaving(const fs::path& game_dir, const fs::path& p, bool folder,
                      const std::map<fs::path, std::string>& installed) {
  std::error_code ec;
  fs::path real_game_dir = fs::canonical(game_dir, ec);
  if (ec) return Leaving::Gone;
  fs::path real_parent = fs::canonical(p.parent_path(), ec);
  if (ec || (real_parent != real_game_dir && !strictly_inside(real_parent, real_game_dir)))
    return Leaving::Gone;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !(folder ? fs::is_directory(st) : fs::is_regular_file(st))) return Leaving::Gone;
  auto own = [&](const fs::path& file) {
    auto known = installed.find(file);
    if (known == installed.end()) return false;
    auto local = sha1_file_now(file);
    return local.ok() && digest_equal(*local, known->second);
  };
  if (!folder) return own(p) ? Leaving::Remove : Leaving::Keep;
  fs::recursive_directory_iterator it(p, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::file_status inner = it->symlink_status(ec);
    if (ec) return Leaving::Keep;
    if (fs::is_directory(inner)) continue;
    if (!fs::is_regular_file(inner) || !own(it->path())) return Leaving::Keep;
  }
  return ec ? Leaving::Keep : Leaving::Remove;
}

// Moves a file or folder to "<name>.bak" beside it in one rename: at no moment is the player's
// copy in neither place, as it would be between a copy and a delete. An older backup file gives
// way (in the same step when a file replaces it); an older backup folder never does: it may
// hold the player's files, so the player is asked to move it.
Status move_to_backup(const fs::path& p) {
  const fs::path backup = backup_path(p);
  std::error_code ec;
  fs::file_status older = fs::symlink_status(backup, ec);
  if (!ec && fs::is_directory(older)) {
    return CoreError::other(
        fmt::format("лаунчер сохраняет «{}» под именем «{}», но папка с таким именем уже есть. "
                    "Перенесите или удалите эту папку и нажмите «Играть» снова",
                    path_text(p), path_text(backup)));
  }
  if (!ec && fs::exists(older) &&
      !(fs::is_regular_file(older) && fs::is_regular_file(fs::symlink_status(p, ec)))) {
    fs::remove(backup, ec);
    if (ec) return CoreError::io(backup, ec);
  }
  fs::rename(p, backup, ec);
  if (ec) return CoreError::io(p, ec);
  return Status{};
}

// A copy kept under a name the pack gives a file of its own would be that file, and the next
// download would put the pack's bytes over the player's.
Status backup_name_free(const SyncPlan& plan, const fs::path& p) {
  if (plan.backup_taken.count(p) == 0) return Status{};
  return CoreError::other(fmt::format(
      "лаунчер сохраняет «{}» под именем «{}», но так называется файл сборки. Перенесите «{}» в "
      "другое место и нажмите «Играть» снова",
      path_text(p), path_text(backup_path(p)), path_text(p)));
}

// Where a planned file goes: beside its folder's other files, under the name it has on disk.
fs::path planned_target(const fs::path& game_dir, const SyncPlan& plan, const std::string& path) {
  auto placed = plan.placed.find(path);
  return placed != plan.placed.end() ? placed->second : pack_file_target(game_dir, path);
}

// Removes, or moves to its backup, a file or folder leaving its place.
Status carry_out(Leaving what, const fs::path& p, bool folder) {
  if (what == Leaving::Keep) return move_to_backup(p);
  std::error_code ec;
  if (what == Leaving::Remove) {
    if (folder) {
      fs::remove_all(p, ec);
    } else {
      fs::remove(p, ec);
    }
  }
  if (ec) return CoreError::io(p, ec);
  return Status{};
}

}  // namespace

fs::path pack_file_target(const fs::path& game_dir, std::string_view path) {
  fs::path relative = utf8_path(path);
  relative.make_preferred();
  return game_dir / relative;
}

std::string relative_display(const fs::path& p, const fs::path& folder) {
  auto i = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;
    if (i == p.end() || *i != *f) return path_text(p);
  }
  fs::path rest;
  for (; i != p.end(); ++i)
    rest /= *i;
  return path_text(rest);
}

runtime::Task<Ledger> load_ledger(fs::path file) {
  auto read = [file] {
    std::string text;
    std::error_code ec = platform::read_file(file, text);
    return ec ? std::optional<std::string>() : std::optional<std::string>(std::move(text));
  };
  std::optional<std::string> text = co_await runtime::blocking(std::move(read));
  if (!text) co_return Ledger{};
  auto parsed = json::from_text<Ledger>(*text);
  if (!parsed.ok()) {
    sync_log().warn("the ledger {} is unreadable, starting afresh: {}", path_text(file),
                    parsed.error().text());
    co_return Ledger{};
  }
  co_return std::move(parsed).value();
}

runtime::Task<Status> save_ledger(fs::path file, const Ledger& ledger) {
  auto text = json::to_text(ledger, true);
  if (!text.ok()) co_return CoreError::json(path_text(file), text.error().source());
  auto write = [file, body = std::move(text).value()]() -> Status {
    // Most preparations change nothing; one that writes nothing needs no room on the disk.
    if (platform::file_holds(file, body)) return Status{};
    std::error_code ec;
    fs::path parent = file.parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return CoreError::io(parent, ec);
    }
    fs::path temp = file;
    temp += ".tmp";
    if (auto failed = platform::save_file(file, temp, body, true))
      return CoreError::io(failed->path, failed->error);
    return Status{};
  };
  Status written = co_await runtime::blocking(std::move(write));
  co_return written;
}

runtime::Task<Result<SyncPlan>> plan_sync(fs::path game_dir, const Manifest& manifest,
                                          const Ledger& ledger, Platform platform) {
  SyncPlan plan;
  const LedgerNames known(ledger, platform);
  NameSets names{platform, {}, {}, platform.name_key(".bak")};
  // The ledger keeps every default or optional file the launcher ever installed, also after the
  // pack drops it: a backup the launcher made is beside one of them.
  for (const auto& [path, sha1] : ledger.files)
    names.backups.insert(platform.name_key(path + ".bak"));
  names.listed.reserve(manifest.files.size());
  for (const FileEntry& f : manifest.files)
    names.listed.insert(platform.name_key(f.path));
  // What may be kept as "<name>.bak" where the pack lists that name itself.
  auto note_backup = [&](const std::string& rel, const fs::path& on_disk) {
    if (names.listed.count(platform.name_key(rel + ".bak")) != 0) plan.backup_taken.insert(on_disk);
  };

  // Where each file lies, what stands in the way, and which folders are scanned for strays: one
  // look at the disk on the blocking pool, each folder looked at once.
  enum class There : std::uint8_t { Missing, Present, Folder };
  struct Look {
    std::vector<fs::path> targets;
    std::vector<There> there;
    std::vector<std::optional<std::pair<std::string, fs::path>>> file_in_way;  // of missing files
    std::vector<ScanFolder> scan;
  };
  auto look = [&game_dir, &manifest, &platform] {
    Look out;
    DiskNames disk(game_dir, platform);
    std::set<std::string> scan_seen;
    auto add_scan = [&](std::string rel, fs::path path) {
      if (scan_seen.insert(platform.name_key(rel)).second)
        out.scan.push_back({std::move(rel), std::move(path)});
    };
    for (const std::string& dir : manifest.managed_dirs)
      add_scan(dir, disk.folder(dir).path);
    out.targets.reserve(manifest.files.size());
    out.there.reserve(manifest.files.size());
    out.file_in_way.resize(manifest.files.size());
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const FileEntry& f = manifest.files[i];
      fs::path target = disk.file(f.path);
      if (f.policy == FilePolicy::Managed) {
        const std::size_t slash = f.path.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : f.path.substr(0, slash);
        add_scan(parent, target.parent_path());
      }
      std::error_code ec;
      There there = There::Missing;
      if (fs::is_directory(fs::symlink_status(target, ec))) {
        there = There::Folder;
      } else if (fs::exists(fs::status(target, ec))) {
        there = There::Present;
      } else {
        out.file_in_way[i] = disk.file_in_the_way(f.path);
      }
      out.targets.push_back(std::move(target));
      out.there.push_back(there);
    }
    return out;
  };
  Look disk = co_await runtime::blocking(std::move(look));
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (disk.targets[i] != pack_file_target(game_dir, manifest.files[i].path))
      plan.placed.emplace(manifest.files[i].path, disk.targets[i]);
  }

  // A folder where a file belongs: the pack's own when the launcher once put files below it
  // (reshaped), the player's otherwise. A managed file cannot be had without the player's
  // folder gone, which is theirs to move; a settings file is left alone for it.
  auto lists_below = [&](const std::string& folder) {
    const std::string prefix = platform.name_key(folder + "/");
    return std::any_of(names.listed.begin(), names.listed.end(),
                       [&](const std::string& key) { return key.starts_with(prefix); });
  };
  std::vector<std::size_t> reshaped_folders;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& f = manifest.files[i];
    if (disk.there[i] != There::Folder) continue;
    if (known.has_below(f.path) && !lists_below(f.path)) {
      reshaped_folders.push_back(i);
      note_backup(f.path, disk.targets[i]);
      plan.reshape.push_back({disk.targets[i], f.path, true});
      disk.there[i] = There::Missing;
    } else if (f.policy == FilePolicy::Managed) {
      co_return CoreError::other(fmt::format(
          "на месте файла сборки «{}» стоит папка «{}»: лаунчер её не удаляет, в ней могут быть "
          "ваши файлы. Перенесите или удалите эту папку и нажмите «Играть» снова",
          f.path, path_text(disk.targets[i])));
    } else {
      disk.there[i] = There::Present;  // not readable as a file: left alone below
    }
  }
  if (!reshaped_folders.empty()) {
    auto note = [&] {
      for (std::size_t i : reshaped_folders)
        note_installed_below(disk.targets[i], manifest.files[i].path, known, plan.installed);
    };
    co_await runtime::blocking(std::move(note));
  }

  // A plain file where a folder of the pack's files goes (never one the pack lists itself).
  std::set<fs::path> in_way_seen;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    auto& in_way = disk.file_in_way[i];
    if (!in_way || names.listed.count(platform.name_key(in_way->first)) != 0) continue;
    if (!in_way_seen.insert(in_way->second).second) continue;
    if (const std::string* sha1 = known.find(in_way->first)) plan.installed[in_way->second] = *sha1;
    note_backup(in_way->first, in_way->second);
    plan.reshape.push_back({std::move(in_way->second), manifest.files[i].path, false});
  }

  // Every file that is there is hashed, many side by side; the decisions below then go through
  // the list in its order.
  std::vector<fs::path> present;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (disk.there[i] == There::Present) present.push_back(disk.targets[i]);
  }
  std::vector<Result<std::string>> hashes = co_await sha1_files(std::move(present));

  std::size_t next_hash = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& f = manifest.files[i];
    if (disk.there[i] != There::Present) {
      plan.download.push_back(f);
      continue;
    }
    const Result<std::string>& local = hashes[next_hash++];
    if (f.policy == FilePolicy::Managed) {
      if (local.ok() && digest_equal(*local, f.sha1)) {
        ++plan.unchanged;
      } else {
        plan.download.push_back(f);
      }
      continue;
    }
    if (!local.ok()) {
      sync_log().warn("cannot read {}, leaving it alone: {}", path_text(disk.targets[i]),
                      log_core_error(local.error()));
      ++plan.unchanged;
      continue;
    }
    if (digest_equal(*local, f.sha1)) {
      plan.record.emplace_back(f.path, f.sha1);
      ++plan.unchanged;
      continue;
    }
    const std::string* installed = known.find(f.path);
    if (installed != nullptr && digest_equal(*installed, f.sha1)) {
      // The player's copy was accepted against this very version of the pack's file.
      ++plan.unchanged;
    } else if (installed != nullptr && digest_equal(*installed, *local)) {
      // Untouched since the launcher installed it; the pack has a new version.
      plan.download.push_back(f);
    } else {
      note_backup(f.path, disk.targets[i]);
      plan.ask.push_back(f);
    }
  }

  auto strays = [&game_dir, &disk, &names] { return find_strays(game_dir, disk.scan, names); };
  PM_CO_TRY(std::vector<Stray> found, co_await runtime::blocking(std::move(strays)));
  for (Stray& stray : found) {
    if (const std::string* sha1 = known.find(stray.rel)) plan.installed[stray.path] = *sha1;
    note_backup(stray.rel, stray.path);
    // A stray in the way of a folder goes as a stray.
    std::erase_if(plan.reshape,
                  [&](const Reshape& r) { return !r.folder && r.path == stray.path; });
    plan.remove.push_back(std::move(stray.path));
  }
  co_return plan;
}

std::vector<std::string> ask_paths(const SyncPlan& plan) {
  std::vector<std::string> out;
  out.reserve(plan.ask.size());
  for (const FileEntry& f : plan.ask)
    out.push_back(f.path);
  return out;
}

std::vector<std::string> replace_list(const SyncPlan& plan, DefaultsAnswer answer) {
  if (answer != DefaultsAnswer::Replace) return {};
  return ask_paths(plan);
}

std::string plan_summary(const SyncPlan& plan) {
  if (plan.download.empty() && plan.remove.empty() && plan.ask.empty())
    return fmt::format("the modpack is already current, {} files in place", plan.unchanged);
  return fmt::format("modpack: to download {}, to remove {}, to ask about {}, unchanged {}",
                     plan.download.size(), plan.remove.size(), plan.ask.size(), plan.unchanged);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

runtime::Task<Status> back_up_file(fs::path target) {
  auto copy = [target]() -> Status {
    try {
      // The copy is written as every file is: a link planted at its name is never followed.
      std::string bytes;
      if (auto ec = platform::read_file(target, bytes)) return CoreError::io(target, ec);
      fs::path backup = backup_path(target);
      fs::path temp = backup;
      temp += ".tmp";
      if (auto failed = platform::save_file(backup, temp, bytes, true))
        return CoreError::io(failed->path, failed->error);
      return Status{};
    } catch (const std::exception&) {
      return CoreError::io(target, SourceError::plain("background task failed"));
    }
  };
  Status copied = co_await runtime::blocking(std::move(copy));
  co_return copied;
}

runtime::Task<Status> apply_sync(fs::path game_dir, SyncPlan plan, std::vector<std::string> replace,
                                 Ledger& ledger, std::shared_ptr<ProgressSink> sink) {
  for (const fs::path& stray : plan.remove) {
    Leaving what = Leaving::Remove;
    if (plan.installed.count(stray) != 0) {
      auto judge = [&game_dir, &stray, &plan] {
        return judge_leaving(game_dir, stray, false, plan.installed);
      };
      what = co_await runtime::blocking(std::move(judge));
      if (what == Leaving::Gone) continue;
    }
    if (what == Leaving::Keep) {
      PM_CO_TRY_VOID(backup_name_free(plan, stray));
      sync_log().info("the player changed {}, which the modpack no longer has: keeping it as {}",
                      relative_display(stray, game_dir),
                      relative_display(backup_path(stray), game_dir));
      auto keep = [&stray] { return move_to_backup(stray); };
      Status kept = co_await runtime::blocking(std::move(keep));
      if (!kept.ok()) co_return std::move(kept).error();
      continue;
    }
    sync_log().info("removing a stray file: {}", relative_display(stray, game_dir));
    auto remove = [game_dir, stray] { return remove_stray(game_dir, stray); };
    std::error_code ec = co_await runtime::blocking(std::move(remove));
    if (ec) co_return CoreError::io(stray, ec);
  }

  for (const Reshape& r : plan.reshape) {
    auto judge = [&game_dir, &r, &plan] {
      return judge_leaving(game_dir, r.path, r.folder, plan.installed);
    };
    Leaving what = co_await runtime::blocking(std::move(judge));
    if (what == Leaving::Gone) continue;
    if (what == Leaving::Keep) PM_CO_TRY_VOID(backup_name_free(plan, r.path));
    const std::string at = relative_display(r.path, game_dir);
    if (what == Leaving::Remove) {
      sync_log().info("the modpack puts {} where its {} {} was: removing it", r.entry,
                      r.folder ? "folder" : "file", at);
    } else {
      sync_log().info(
          "the modpack puts {} where the {} {} was, which is not as the launcher installed it: "
          "keeping it as {}",
          r.entry, r.folder ? "folder" : "file", at,
          relative_display(backup_path(r.path), game_dir));
    }
    auto act = [what, &r] { return carry_out(what, r.path, r.folder); };
    Status done = co_await runtime::blocking(std::move(act));
    if (!done.ok()) co_return std::move(done).error();
  }

  for (const FileEntry& f : plan.ask) {
    if (std::find(replace.begin(), replace.end(), f.path) != replace.end()) {
      fs::path target = planned_target(game_dir, plan, f.path);
      PM_CO_TRY_VOID(backup_name_free(plan, target));
      Status backed_up = co_await back_up_file(target);
      if (!backed_up.ok()) co_return std::move(backed_up).error();
      sync_log().info("replacing {} at the player's request, their copy is at {}", f.path,
                      relative_display(backup_path(target), game_dir));
      plan.download.push_back(f);
    } else {
      sync_log().info("keeping the player's {} over the modpack's", f.path);
      ledger.files[f.path] = f.sha1;
    }
  }

  for (const auto& [path, sha1] : plan.record)
    ledger.files[path] = sha1;

  if (plan.download.empty()) {
    sink->report({ProgressStage::Content, 1, 1, ProgressUnit::Items, std::nullopt});
  } else {
    std::vector<DownloadJob> jobs;
    jobs.reserve(plan.download.size());
    for (const FileEntry& f : plan.download)
      jobs.push_back({f.url, planned_target(game_dir, plan, f.path), f.sha1, f.size, true});
    Status fetched = co_await download_all(std::move(jobs), sink, ProgressStage::Content);
    if (!fetched.ok()) co_return std::move(fetched).error();
  }

  for (const FileEntry& f : plan.download) {
    if (f.policy != FilePolicy::Managed) ledger.files[f.path] = f.sha1;
  }
  co_return Status{};
}

}  // namespace pellomire::core
