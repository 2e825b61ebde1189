#include "core/installation/sync.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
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

bool is_stray(const fs::directory_entry& entry, const std::unordered_set<std::string>& listed,
              const std::unordered_set<std::string>& backups) {
  std::error_code ec;
  fs::file_status st = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const std::string full = path_utf8(entry.path());
  if (listed.count(full) != 0 || backups.count(full) != 0) return false;
  // The player's copy of a replaced file lives beside it until they delete it themselves.
  constexpr std::string_view kBak = ".bak";
  if (full.size() > kBak.size() && full.ends_with(kBak) &&
      listed.count(full.substr(0, full.size() - kBak.size())) != 0)
    return false;
  return true;
}

// The strays of the scanned folders, or the refusal of a folder that leads out of the game
// folder.
Result<std::vector<fs::path>> find_strays(const fs::path& game_dir,
                                          const std::vector<fs::path>& scan,
                                          const std::unordered_set<std::string>& listed,
                                          const std::unordered_set<std::string>& backups) {
  std::vector<fs::path> strays;
  std::error_code ec;
  fs::path real_game_dir = fs::canonical(game_dir, ec);
  if (ec) return strays;
  for (const fs::path& folder : scan) {
    fs::path real = fs::canonical(folder, ec);
    if (ec) continue;  // not there (yet): nothing in it to remove
    if (real == real_game_dir) continue;
    if (!strictly_inside(real, real_game_dir)) {
      return CoreError::other(fmt::format(
          "папка «{}» ведёт по символьной ссылке за пределы папки игры, в «{}»: лаунчер убирает "
          "из неё файлы, которых нет в сборке, и не может делать это в чужой папке. Замените "
          "ссылку обычной папкой",
          relative_display(folder, game_dir), path_text(real)));
    }
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (is_stray(*it, listed, backups)) strays.push_back(it->path());
    }
  }
  return strays;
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

// The target exists (its metadata can be read, links followed).
bool target_exists(const fs::path& target) {
  std::error_code ec;
  fs::file_status st = fs::status(target, ec);
  return !ec && fs::exists(st);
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
                                          const Ledger& ledger) {
  SyncPlan plan;
  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> backups;
  // The ledger keeps every default or optional file the launcher ever installed, also after the
  // pack drops it: a backup the launcher made is beside one of them.
  for (const auto& [path, sha1] : ledger.files)
    backups.insert(path_utf8(backup_path(pack_file_target(game_dir, path))));
  std::vector<fs::path> scan;
  std::set<std::string> scan_seen;
  auto add_scan = [&](fs::path folder) {
    if (scan_seen.insert(path_utf8(folder)).second) scan.push_back(std::move(folder));
  };
  for (const std::string& dir : manifest.managed_dirs)
    add_scan(pack_file_target(game_dir, dir));

  std::vector<fs::path> targets;
  targets.reserve(manifest.files.size());
  for (const FileEntry& f : manifest.files) {
    targets.push_back(pack_file_target(game_dir, f.path));
    listed.insert(path_utf8(targets.back()));
    if (f.policy == FilePolicy::Managed) add_scan(targets.back().parent_path());
  }

  // Every file that is there is hashed, many side by side; the decisions below then go through
  // the list in its order.
  auto look = [targets] {
    std::vector<char> there(targets.size(), 0);
    for (std::size_t i = 0; i < targets.size(); ++i)
      there[i] = target_exists(targets[i]) ? 1 : 0;
    return there;
  };
  std::vector<char> there = co_await runtime::blocking(std::move(look));
  std::vector<fs::path> present;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (there[i] != 0) present.push_back(targets[i]);
  }
  std::vector<Result<std::string>> hashes = co_await sha1_files(std::move(present));

  std::size_t next_hash = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& f = manifest.files[i];
    if (there[i] == 0) {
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
      sync_log().warn("cannot read {}, leaving it alone: {}", path_text(targets[i]),
                      local.error().display());
      ++plan.unchanged;
      continue;
    }
    if (digest_equal(*local, f.sha1)) {
      plan.record.emplace_back(f.path, f.sha1);
      ++plan.unchanged;
      continue;
    }
    auto known = ledger.files.find(f.path);
    if (known == ledger.files.end()) {
      plan.ask.push_back(f);
    } else if (digest_equal(known->second, f.sha1)) {
      // The player's copy was accepted against this very version of the pack's file.
      ++plan.unchanged;
    } else if (digest_equal(known->second, *local)) {
      // Untouched since the launcher installed it; the pack has a new version.
      plan.download.push_back(f);
    } else {
      plan.ask.push_back(f);
    }
  }

  auto strays = [game_dir, scan = std::move(scan), listed = std::move(listed),
                 backups = std::move(backups)] {
    return find_strays(game_dir, scan, listed, backups);
  };
  PM_CO_TRY(std::vector<fs::path> found, co_await runtime::blocking(std::move(strays)));
  plan.remove = std::move(found);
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
    sync_log().info("removing a stray file: {}", relative_display(stray, game_dir));
    auto remove = [game_dir, stray] { return remove_stray(game_dir, stray); };
    std::error_code ec = co_await runtime::blocking(std::move(remove));
    if (ec) co_return CoreError::io(stray, ec);
  }

  for (const FileEntry& f : plan.ask) {
    if (std::find(replace.begin(), replace.end(), f.path) != replace.end()) {
      fs::path target = pack_file_target(game_dir, f.path);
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
      jobs.push_back({f.url, pack_file_target(game_dir, f.path), f.sha1, f.size, true});
    Status fetched = co_await download_all(std::move(jobs), sink, ProgressStage::Content);
    if (!fetched.ok()) co_return std::move(fetched).error();
  }

  for (const FileEntry& f : plan.download) {
    if (f.policy != FilePolicy::Managed) ledger.files[f.path] = f.sha1;
  }
  co_return Status{};
}

}  // namespace pellomire::core
