/*
 * Brings a pack to the point where the game can start, changing the pack's own files last.
 * prepare_pack holds a lock between processes for its whole run and narrows the manifest before
 * planning, because the plan compares the disk with exactly the files still listed. The plan is
 * made early, so a question to the player comes before the long installs, and carried out only
 * once the game, Java and loader stages have succeeded. merge_versions joins the two version
 * documents for the install stage and the launch. The ledger is read for the plan, updated by
 * apply_sync and then saved.
 */
#include "core/installation/prepare.hpp"

#include <set>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/http.hpp"
#include "core/foundation/settings.hpp"
#include "core/installation/game_options.hpp"
#include "core/installation/loader.hpp"
#include "platform/file_lock.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

VersionInfo merge_versions(const VersionInfo& base, const VersionInfo& loader) {
  VersionInfo out;
  // The merged id is the loader's, so a caller that still needs the game's own id must take it
  // from `base`.
  out.id = loader.id;
  out.main_class = loader.main_class;
  out.type = loader.type ? loader.type : base.type;
  out.minecraft_arguments =
      loader.minecraft_arguments ? loader.minecraft_arguments : base.minecraft_arguments;
  out.java_version = loader.java_version ? loader.java_version : base.java_version;
  // Nothing is dropped as a duplicate: loader [a, b] and game [b, c] give [a, b, b, c].
  out.libraries = loader.libraries;
  out.libraries.insert(out.libraries.end(), base.libraries.begin(), base.libraries.end());
  // Stays unset when neither document has arguments. Otherwise the two lists are joined
  // separately: game [x, y] and loader [z] give [x, y, z].
  if (base.arguments || loader.arguments) {
    Arguments merged = base.arguments.value_or(Arguments{});
    if (loader.arguments) {
      merged.game.insert(merged.game.end(), loader.arguments->game.begin(),
                         loader.arguments->game.end());
      merged.jvm.insert(merged.jvm.end(), loader.arguments->jvm.begin(),
                        loader.arguments->jvm.end());
    }
    out.arguments = std::move(merged);
  }
  out.asset_index = base.asset_index;
  out.assets = base.assets;
  out.downloads = base.downloads;
  out.logging = base.logging;
  out.processors = loader.processors;
  out.data = loader.data;
  return out;
}

namespace {

spdlog::logger& pack_log() {
  return log::target("pellomire_core::pack");
}

void report_metadata(const std::shared_ptr<ProgressSink>& sink, std::uint64_t done,
                     std::optional<std::string> detail) {
  if (sink)
    sink->report({ProgressStage::Metadata, done, 5, ProgressUnit::Items, std::move(detail)});
}

// {"a", "b"}: the set as the log writes it.
std::string quoted_set(const std::set<std::string>& items) {
  // quoted_list returns at least "[]", so cutting one character from each end is in range, and an
  // empty set gives "{}".
  std::string list = quoted_list(std::vector<std::string>(items.begin(), items.end()));
  return "{" + list.substr(1, list.size() - 2) + "}";
}

// Another launcher process (the window, the CLI) preparing in the same data folder would pull
// the same files from under this one: the second waits until the first is done.
runtime::Task<Result<platform::FileLock>> lock_data_folder(fs::path data_root) {
  const fs::path file = prepare_lock_file(data_root);
  platform::FileLock lock;
  if (std::error_code ec = lock.open(file)) co_return CoreError::io(file, ec);
  std::error_code ec;
  // A false result means either that the lock is held elsewhere or that the attempt failed; only
  // `ec` tells them apart.
  if (lock.try_lock(ec)) co_return lock;
  if (ec) co_return CoreError::io(file, ec);
  pack_log().info("another launcher process is preparing a modpack in {}, waiting for it",
                  path_text(data_root));
  // The wait can last as long as the other process's preparation, so it runs on the blocking pool.
  // The lock moves into the closure and comes back in the pair; after this line only `held` is
  // usable.
  auto wait = [lock = std::move(lock)]() mutable -> std::pair<platform::FileLock, std::error_code> {
    std::error_code taken = lock.lock();
    return {std::move(lock), taken};
  };
  auto [held, taken] = co_await runtime::blocking(std::move(wait));
  if (taken) co_return CoreError::io(file, taken);
  pack_log().info("the other preparation has ended, going on");
  co_return std::move(held);
}

}  // namespace

runtime::Task<Result<PrepareOutcome>> prepare_pack(
    fs::path data_root, PackEntry pack, std::optional<fs::path> java_override,
    std::shared_ptr<ProgressSink> sink, std::optional<PartInfo> part,
    std::optional<std::map<std::string, bool>> optional, DefaultsAnswer defaults,
    Platform platform) {
  Status dirs = co_await ensure_data_dirs(data_root);
  if (!dirs.ok()) co_return std::move(dirs).error();
  PM_CO_TRY(platform::FileLock folder_lock, co_await lock_data_folder(data_root));
  pack_log().info("modpack {}: {}", pack.id, pack.name);
  report_metadata(sink, 1, "манифест сборки");
  PM_CO_TRY(Manifest manifest, co_await fetch_manifest(pack.manifest));
  // The game folder and the ledger are chosen by pack.id, so another pack's manifest would be
  // synced into this pack's folder.
  if (manifest.id != pack.id) {
    co_return CoreError::other(
        fmt::format("манифест по адресу {} описывает сборку «{}», а в списке она значится как «{}»",
                    pack.manifest, manifest.id, pack.id));
  }
  pack_log().info("modpack {}: Minecraft {}, {} {}", manifest.name, manifest.minecraft,
                  manifest.loader.type, manifest.loader.version);
  if (part) {
    PM_CO_TRY_VOID(apply_part(manifest, part->id));
    pack_log().info("modpack {}: part {} ({})", pack.id, part->id, part->name);
  }
  if (!pack.optional.empty()) {
    std::set<std::string> on =
        enabled_optional_mods(pack.optional, optional ? &*optional : nullptr);
    std::vector<std::string> off;
    // `off` follows the order of the pack's list. A file dropped from the manifest for it counts
    // as a stray if it lies in a scanned folder.
    for (const OptionalMod& mod : pack.optional) {
      if (on.count(mod.id) == 0) off.push_back(mod.id);
    }
    pack_log().info("modpack {}: optional mods on {}, off {}", pack.id, quoted_set(on),
                    quoted_list(off));
    drop_disabled_mod_files(manifest, off);
  }

  const fs::path game_dir = instance_dir(data_root, pack.id);
  auto make_game_dir = [game_dir] {
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    return ec;
  };
  std::error_code made = co_await runtime::blocking(make_game_dir);
  if (made) co_return CoreError::io(game_dir, made);
  const fs::path ledger_path = ledger_file(data_root, pack.id);
  // A missing or unreadable ledger comes back empty. A settings file that differs from the pack's
  // is then asked about, since nothing shows the launcher installed it.
  Ledger ledger = co_await load_ledger(ledger_path);
  PM_CO_TRY(SyncPlan plan, co_await plan_sync(game_dir, manifest, ledger, platform));
  // Returning here lets go of the folder lock and the plan; the call that brings the answer builds
  // both anew.
  if (!plan.ask.empty() && defaults == DefaultsAnswer::Ask) {
    std::vector<std::string> paths = ask_paths(plan);
    pack_log().info("the modpack updated files the player changed, asking: {}", quoted_list(paths));
    co_return PrepareOutcome(PrepareAsk{std::move(paths)});
  }

  report_metadata(sink, 2, "манифест Minecraft");
  PM_CO_TRY(VersionInfo base, co_await load_version_info(data_root, manifest.minecraft));
  report_metadata(sink, 3, "профиль загрузчика");
  PM_CO_TRY(LoaderProfile loader, co_await fetch_loader_profile(manifest));
  // The game's document decides, not the pack's manifest: if the manifest says 17 and the game
  // needs 21, 21 is taken with a warning.
  const std::uint32_t need = needed_java_major(base);
  if (need != manifest.java.major) {
    pack_log().warn(
        "the modpack manifest promises Java {}, but Minecraft {} requires {}. Taking {}",
        manifest.java.major, manifest.minecraft, need, need);
  }
  report_metadata(sink, 5, std::nullopt);

  PM_CO_TRY(JavaRuntime java, co_await ensure_java(data_root, java_override, need, sink, platform));
  VersionInfo version = merge_versions(base, loader.profile);
  // Must come before the install, where these names become file names.
  PM_CO_TRY_VOID(check_version_names(version));
  // base.id goes in separately because version.id is now the loader's, while the client jar is
  // stored under the game's own id.
  PM_CO_TRY(GameFiles game,
            co_await install_minecraft(data_root, version, base.id, sink, platform));

  PM_CO_TRY(DownloadedData loader_files, co_await download_loader_files(data_root, loader, sink));
  // Needs both the Java runtime and the loader's files, hence its place after them.
  Status ran = co_await run_processors(data_root, base.id, loader, std::move(loader_files),
                                       java.path, sink, platform);
  if (!ran.ok()) co_return std::move(ran).error();

  pack_log().info("{}", plan_summary(plan));
  // Built before the next call moves the plan away. Under Keep the list is empty, and apply_sync
  // records the pack's SHA-1 for the kept file: with ledger A, disk B and pack C, the ledger
  // becomes C, so the next plan counts the file as unchanged.
  std::vector<std::string> replace = replace_list(plan, defaults);
  Status applied = co_await apply_sync(game_dir, std::move(plan), std::move(replace), ledger, sink);
  if (!applied.ok()) co_return std::move(applied).error();
  // Reached only when apply_sync succeeds. After a failure the old ledger stays on disk; a
  // settings file already downloaded matches the pack's SHA-1, so the next plan records it.
  Status saved = co_await save_ledger(ledger_path, ledger);
  if (!saved.ok()) co_return std::move(saved).error();

  auto options = co_await write_first_options(game_dir, game.client_jar);
  // A failure here is only logged, as the pack's files and the ledger are already in place.
  if (!options.ok()) {
    pack_log().warn("{}: could not write the first options.txt: {}", pack.id,
                    log_core_error(options.error()));
  } else if (*options == FirstOptions::Written) {
    pack_log().info("{}: a new options.txt, in Russian", pack.id);
  }

  // The values must follow the order of PreparedPack's fields.
  PreparedPack prepared{std::move(manifest),
                        std::move(part),
                        std::move(pack.routes),
                        std::move(version),
                        std::move(game),
                        std::move(java),
                        game_dir};
  co_return PrepareOutcome(std::move(prepared));
}

}  // namespace pellomire::core
