#include "core/catalogue/packs.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/catalogue/access.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/file_host.hpp"
#include "core/foundation/url.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoPacks = "в списке сборок нет ни одной сборки";
// The index has packs, only none that this player may have.
constexpr const char* kNoOpenPack =
    "в списке сборок нет ни одной сборки, открытой для вашего аккаунта";

spdlog::logger& packs_log() {
  return log::target("pellomire_core::packs");
}
spdlog::logger& pack_log() {
  return log::target("pellomire_core::pack");
}
spdlog::logger& dirs_log() {
  return log::target("pellomire_core::dirs");
}

// The first identifier of the index that breaks is_safe_id, in the order the checks run.
std::optional<std::string> first_unsafe_id(const PackIndex& index) {
  for (const PackEntry& p : index.packs) {
    if (!is_safe_id(p.id)) {
      return fmt::format("в списке сборок недопустимый идентификатор «{}»", p.id);
    }
    for (const PartInfo& part : p.parts) {
      if (!is_safe_id(part.id)) {
        return fmt::format("в списке сборок у «{}» недопустимый идентификатор части «{}»", p.id,
                           part.id);
      }
    }
    for (const Route& r : p.routes) {
      if (!is_safe_id(r.id)) {
        return fmt::format("в списке сборок у «{}» недопустимый идентификатор входа «{}»", p.id,
                           r.id);
      }
    }
    for (const OptionalMod& m : p.optional) {
      if (!is_safe_id(m.id)) {
        return fmt::format("в списке сборок у «{}» недопустимый идентификатор мода по выбору «{}»",
                           p.id, m.id);
      }
    }
    for (const Replaced& r : p.replaces) {
      if (!is_safe_id(r.id)) {
        return fmt::format(
            "в списке сборок у «{}» недопустимый идентификатор заменённой сборки «{}»", p.id, r.id);
      }
    }
  }
  return std::nullopt;
}

// A folder itself, not a link to one.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Anything whose metadata can be read (a link is followed).
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The carry-over itself, without its log line.
void apply_carry(Config& config, std::string_view old_id, const Replacement& replacement) {
  const std::string& new_id = replacement.pack.id;
  config.pack = new_id;
  if (auto it = config.parts.find(std::string(old_id)); it != config.parts.end()) {
    std::string part = std::move(it->second);
    config.parts.erase(it);
    config.parts.try_emplace(new_id, std::move(part));
  }
  auto& choices = config.optional[new_id];
  for (const std::string& mod : replacement.record.off)
    choices.try_emplace(mod, false);
}

}  // namespace

Result<PackIndex> read_pack_index(std::string_view body, const std::string& packs_url) {
  auto parsed = json::from_text<PackIndex>(body);
  if (!parsed.ok())
    return json::to_core_error(json::document_context(packs_url, kPackIndexKind.name),
                               parsed.error());
  PackIndex index = std::move(parsed).value();
  if (index.schema != 1) {
    return CoreError::other(
        fmt::format("список сборок версии {} не поддерживается, ожидалась 1", index.schema));
  }
  if (auto unsafe = first_unsafe_id(index)) return CoreError::other(std::move(*unsafe));
  return index;
}

runtime::Task<Result<PackIndex>> fetch_pack_index(std::string packs_url) {
  auto body = co_await fetch_signed(packs_url, bounds::kPackIndex, kPackIndexKind);
  if (!body.ok()) co_return std::move(body).error();
  co_return read_pack_index(*body, packs_url);
}

Result<PackEntry> first_pack(const std::vector<PackEntry>& packs) {
  if (packs.empty()) return CoreError::other(kNoPacks);
  return packs.front();
}

Result<PackEntry> pick_pack(const std::vector<PackEntry>& packs,
                            const std::optional<std::string>& wanted) {
  PM_TRY(PackEntry first, first_pack(packs));
  if (!wanted) return first;
  for (const PackEntry& p : packs) {
    if (p.id == *wanted) return p;
  }
  if (auto r = replacement_for(packs, *wanted)) {
    packs_log().info("modpack {} was replaced by {}", *wanted, r->pack.id);
    return std::move(r->pack);
  }
  packs_log().warn("modpack {} is not in the index, taking {}", *wanted, first.id);
  return first;
}

std::optional<Replacement> replacement_for(const std::vector<PackEntry>& packs,
                                           std::string_view old_id) {
  for (const PackEntry& p : packs) {
    if (p.id == old_id) return std::nullopt;
  }
  for (const PackEntry& p : packs) {
    for (const Replaced& r : p.replaces) {
      if (r.id == old_id) return Replacement{p, r};
    }
  }
  return std::nullopt;
}

runtime::Task<Status> migrate_single_pack_folder(fs::path root, std::string first_id) {
  auto work = [root, first_id]() -> Status {
    fs::path instances = root / "instances";
    fs::path single = root / "instance";
    if (something_at(instances) || !is_real_folder(single)) return Status{};
    fs::path target = instance_dir(root, first_id);
    dirs_log().info("moving the game folder of the single-modpack launcher to {}",
                    path_text(target));
    std::error_code ec;
    fs::create_directories(instances, ec);
    if (ec) return CoreError::io(instances, ec);
    fs::rename(single, target, ec);
    if (ec) return CoreError::io(single, ec);
    return Status{};
  };
  Status done = co_await runtime::blocking(std::move(work));
  co_return done;
}

runtime::Task<Status> move_pack_folder(fs::path root, std::string old_id, std::string new_id) {
  auto work = [root, old_id, new_id]() -> Status {
    fs::path old_dir = instance_dir(root, old_id);
    fs::path new_dir = instance_dir(root, new_id);
    if (!is_real_folder(old_dir) || something_at(new_dir)) return Status{};
    dirs_log().info("moving the game folder of {} to {}", old_id, path_text(new_dir));
    std::error_code ec;
    fs::rename(old_dir, new_dir, ec);
    if (ec) return CoreError::io(old_dir, ec);
    fs::path old_ledger = ledger_file(root, old_id);
    fs::path new_ledger = ledger_file(root, new_id);
    if (is_real_file(old_ledger) && !something_at(new_ledger)) {
      fs::rename(old_ledger, new_ledger, ec);
      if (ec) return CoreError::io(old_ledger, ec);
    }
    return Status{};
  };
  Status done = co_await runtime::blocking(std::move(work));
  co_return done;
}

void carry_settings(Config& config, std::string_view old_id, const Replacement& replacement) {
  pack_log().info("carrying the settings of {} over to {}", old_id, replacement.pack.id);
  apply_carry(config, old_id, replacement);
}

runtime::Task<Result<PackList, std::string>> load_pack_list(fs::path root, Config& config) {
  std::optional<Session> session;
  if (config.account) {
    if (auto origin = url_origin(config.packs_url)) {
      session = Session{std::move(*origin), config.account->access_token};
    }
  }
  // Only a region's own file host gets the token (remember_session refuses any other origin);
  // an index elsewhere is fetched without it.
  remember_session(std::move(session));

  std::string packs_url = config.packs_url;
  auto index = co_await fetch_pack_index(packs_url);
  if (!index.ok()) co_return fail(index.error().display());
  auto chosen = pick_pack(index->packs, config.pack);
  if (!chosen.ok()) co_return fail(chosen.error().display());

  std::string first_id = index->packs.front().id;
  Status migrated = co_await migrate_single_pack_folder(root, first_id);
  if (!migrated.ok()) co_return fail(migrated.error().display());

  std::optional<Replacement> replacement;
  if (config.pack) replacement = replacement_for(index->packs, *config.pack);
  if (replacement) {
    std::string old_id = *config.pack;
    std::string new_id = replacement->pack.id;
    Status moved = co_await move_pack_folder(root, old_id, new_id);
    if (!moved.ok()) {
      pack_log().warn("could not move the game folder of {} to {}: {}", old_id, new_id,
                      log_core_error(moved.error()));
    }
    carry_settings(config, old_id, *replacement);
    // The carry-over is applied to launcher.json as it stands now, under the lock, so that a
    // setting saved since the caller read the file is not lost. When the file no longer names
    // the replaced pack, somebody chose meanwhile and the file is left alone.
    auto guard = co_await config_lock().lock();
    auto current = co_await read_config(root);
    if (!current.ok()) co_return fail(current.error().display());
    if (current->pack == old_id) {
      apply_carry(*current, old_id, *replacement);
      Status written = co_await write_config(root, *current);
      if (!written.ok()) co_return fail(written.error().display());
    }
  }
  co_return PackList{std::move(index).value(), std::move(chosen).value()};
}

namespace {

// Whether the settings' account is a tester; nobody signed in is none, and nothing is asked.
runtime::Task<Result<bool>> tester_access(const Config& config) {
  if (!config.account) co_return false;
  std::string auth_url = config.auth_url;
  Account account = *config.account;
  co_return co_await check_access(std::move(auth_url), std::move(account));
}

// The same for the page's list, where a failed check counts the player as no tester.
runtime::Task<bool> tester_or_not(const Config& config) {
  auto access = co_await tester_access(config);
  if (access.ok()) co_return *access;
  packs_log().warn("could not check the tester access, choosing among the open packs: {}",
                   log_core_error(access.error()));
  co_return false;
}

// The tester rule for the pack load_pack_list chose: a player who is not a tester is never
// handed a pack for testers only, not even the first pack of the index. None when no pack of
// the index is open to the player.
std::optional<PackEntry> pack_for(const PackList& list, bool tester) {
  if (tester || !list.chosen.testers) return list.chosen;
  const auto& packs = list.index.packs;
  auto open =
      std::find_if(packs.begin(), packs.end(), [](const PackEntry& p) { return !p.testers; });
  if (open == packs.end()) return std::nullopt;
  packs_log().info("modpack {} is for testers only, taking {}", list.chosen.id, open->id);
  return *open;
}

const PartInfo* find_part(const PackEntry& pack, const std::optional<std::string>& wanted) {
  if (!wanted) return nullptr;
  auto named = std::find_if(pack.parts.begin(), pack.parts.end(),
                            [&](const PartInfo& p) { return p.id == *wanted; });
  return named == pack.parts.end() ? nullptr : &*named;
}

// Only these choices can give a part for testers: the wanted part is one, or there is no other.
bool part_needs_access(const PackEntry& pack, const std::optional<std::string>& wanted) {
  if (const PartInfo* named = find_part(pack, wanted)) return named->testers;
  return !pack.parts.empty() && std::all_of(pack.parts.begin(), pack.parts.end(),
                                            [](const PartInfo& p) { return p.testers; });
}

// The part rule once the access is known (`tester` is false where it was not asked). A player
// who is not a tester is never handed a part for testers only, not even the first. None when
// the pack has no part for the player.
std::optional<PartInfo> part_for(const PackEntry& pack, const std::optional<std::string>& wanted,
                                 bool tester) {
  const PartInfo* named = find_part(pack, wanted);
  if (named && (tester || !named->testers)) return *named;
  auto open = std::find_if(pack.parts.begin(), pack.parts.end(),
                           [](const PartInfo& p) { return !p.testers; });
  if (open == pack.parts.end() && tester) open = pack.parts.begin();
  if (open == pack.parts.end()) return std::nullopt;
  if (named) {
    packs_log().info("part {} of {} is for testers only, taking {}", *wanted, pack.id, open->id);
  } else if (wanted) {
    packs_log().warn("part {} is not in {}, taking {}", *wanted, pack.id, open->id);
  }
  return *open;
}

}  // namespace

runtime::Task<Result<PackList, std::string>> resolve_pack(fs::path root, Config& config) {
  auto list = co_await load_pack_list(root, config);
  if (!list.ok() || !list->chosen.testers) co_return list;
  // A tester whose access cannot be had is not handed another pack in silence: what is played
  // is the pack the player chose, or nothing.
  auto tester = co_await tester_access(config);
  if (!tester.ok()) {
    co_return fail(
        fmt::format("Не удалось проверить доступ к сборке: {}", tester.error().display()));
  }
  auto pack = pack_for(*list, *tester);
  if (!pack) co_return fail(std::string(kNoOpenPack));
  list->chosen = std::move(*pack);
  co_return list;
}

runtime::Task<Result<std::optional<PartInfo>, std::string>> choose_part(
    PackEntry pack, std::optional<std::string> wanted, std::string auth_url,
    std::optional<Account> account) {
  using Chosen = std::optional<PartInfo>;
  if (pack.parts.empty()) co_return Chosen();
  bool tester = false;
  if (part_needs_access(pack, wanted) && account) {
    auto access = co_await check_access(auth_url, *account);
    if (!access.ok()) {
      co_return fail(
          fmt::format("Не удалось проверить доступ к части сборки: {}", access.error().display()));
    }
    tester = *access;
  }
  auto part = part_for(pack, wanted, tester);
  // The pack's base files without any of its parts are no game the pack's makers put together.
  if (!part) {
    co_return fail(
        fmt::format("В сборке «{}» нет ни одной части, открытой для вашего аккаунта", pack.name));
  }
  co_return part;
}

runtime::Task<Result<ListedChoice, std::string>> list_choice(fs::path root, Config& config) {
  auto list = co_await load_pack_list(root, config);
  if (!list.ok()) co_return fail(std::move(list).error());
  // Asked once at most, and only where a pack or part for testers would be given.
  std::optional<bool> tester;
  if (list->chosen.testers) tester = co_await tester_or_not(config);
  std::optional<PackEntry> pack = pack_for(*list, tester.value_or(false));
  ListedChoice choice{std::move(list->index), std::move(pack), std::nullopt};
  if (!choice.pack) co_return choice;
  std::optional<std::string> wanted;
  if (auto it = config.parts.find(choice.pack->id); it != config.parts.end()) wanted = it->second;
  if (!tester && part_needs_access(*choice.pack, wanted)) tester = co_await tester_or_not(config);
  choice.part = part_for(*choice.pack, wanted, tester.value_or(false));
  co_return choice;
}

}  // namespace pellomire::core
