// The synchronisation of a pack's files in its game folder against its manifest.
//
// The synchronisation runs in two halves inside one preparation: `plan_sync` early, which only
// reads (so the player can be asked about their edited settings files before anything
// changes), and `apply_sync` at the end, followed by `save_ledger`. The ledger remembers, per
// pack, the manifest's SHA-1 of every default or optional file the launcher installed, found
// identical or left to the player, which is how a file the player edited is told from one the
// launcher put there.
//
// The manifest and the ledger given by reference are lent until the task has finished: await it
// where it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/platform.hpp"
#include "core/base/progress.hpp"
#include "core/base/runtime.hpp"
#include "core/catalogue/manifest.hpp"
#include "core/error.hpp"

namespace pellomire::core {

// ---------------------------------------------------------------------------------------------
// File synchronisation

// What to do with settings files that both the pack and the player changed.
enum class DefaultsAnswer : std::uint8_t { Ask, Replace, Keep };

struct Ledger {
  // Path as the manifest spells it -> the manifest's SHA-1 of the version accepted for it.
  std::map<std::string, std::string> files;
};

// What stands where the pack now needs the other kind: a plain file where a folder of its files
// goes, or a folder where its file goes.
struct Reshape {
  std::filesystem::path path;  // on disk
  std::string entry;           // the pack path that needs the place
  bool folder = false;         // a folder in the way of a file; else a file in the way of a folder
};

struct SyncPlan {
  std::vector<FileEntry> download;                          // manifest order
  std::vector<std::filesystem::path> remove;                // full paths of stray files
  std::vector<FileEntry> ask;                               // manifest order
  std::vector<std::pair<std::string, std::string>> record;  // (path, sha1) found identical
  std::size_t unchanged = 0;
  std::vector<Reshape> reshape;
  // The ledger's SHA-1 of every stray, file in the way and file inside a folder in the way that
  // the launcher installed: against it the apply tells what the player has changed since.
  std::map<std::filesystem::path, std::string> installed;
  // Pack paths whose file lies on disk under another spelling (letter case, where the system
  // ignores it): the file is replaced there, not beside it.
  std::map<std::string, std::filesystem::path> placed;
  // Files and folders on disk whose backup name ("<name>.bak") the pack gives a file of its own:
  // one of them that must be kept is not moved there, and the apply says so.
  std::set<std::filesystem::path> backup_taken;
};

// A file's place in the game folder: the folder joined with the manifest's relative path.
std::filesystem::path pack_file_target(const std::filesystem::path& game_dir,
                                       std::string_view path);

// The path with the folder's prefix removed; the whole path when it lies outside the folder.
std::string relative_display(const std::filesystem::path& p, const std::filesystem::path& folder);

// Never fails: a missing or unreadable file is an empty ledger, silently; one that cannot be
// parsed is an empty ledger with a warning (the file stays until a successful save).
runtime::Task<Ledger> load_ledger(std::filesystem::path file);

// Written through a temporary file beside it and a rename, so a ledger is never half written.
runtime::Task<Status> save_ledger(std::filesystem::path file, const Ledger& ledger);

// Plans the pack's files against the game folder and the ledger. It changes nothing on disk.
// Every listed file that exists is hashed. Strays are plain files directly inside the
// manifest's `managed_dirs` and the folders of its managed files that the manifest does not
// list; the game folder itself is never scanned, links are never strays, and neither the
// backup of a listed file ("<path>.bak") nor that of a file in the ledger is one: the pack
// may drop the file, the player's copy beside it stays theirs.
// Names are compared by the platform's rule (name_key), in the files' places and in the stray
// scan alike, and the ledger is looked up by it: where case is ignored, "Mods/A.jar" on disk is
// the pack's "mods/a.jar".
// Where the pack turned a file into a folder or the reverse, what stands in the way is planned
// to be reshaped; a folder in the place of a managed file that the launcher never put files in
// is the player's, and fails the plan with `Other` naming it and the pack file.
// A folder to scan that leads out of the game folder through a symbolic link (a `mods` linked
// to a folder shared with other programs) fails the plan with `Other` naming it: its files
// cannot be kept current without touching files the launcher never installed.
runtime::Task<Result<SyncPlan>> plan_sync(std::filesystem::path game_dir, const Manifest& manifest,
                                          const Ledger& ledger, Platform platform);

// The paths of the asked files, in plan order: what the player is asked about.
std::vector<std::string> ask_paths(const SyncPlan& plan);

// The replace list apply_sync takes for an answer: the asked paths for "replace", else none.
std::vector<std::string> replace_list(const SyncPlan& plan, DefaultsAnswer answer);

// The line that sums the plan up before it is carried out.
std::string plan_summary(const SyncPlan& plan);

// The asked paths as the log writes them: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

// Carries the plan out: strays removed, what stands in the way of a pack file removed, asked
// files backed up and replaced (those in `replace`) or kept (recorded in the ledger with the
// pack's SHA-1), identical files recorded, then every file to fetch downloaded with stage
// content, and the ledger updated for the non-managed ones. A stray, or a file or folder in the
// way, that holds anything but the launcher's own unchanged files is renamed to "<name>.bak" in
// one step instead of removed, so the player's files survive a kill at any moment; a later
// apply goes on from whatever a kill left. Work done before a failure stays done; the caller
// saves the ledger only after success.
runtime::Task<Status> apply_sync(std::filesystem::path game_dir, SyncPlan plan,
                                 std::vector<std::string> replace, Ledger& ledger,
                                 std::shared_ptr<ProgressSink> sink);

// Copies the file to "<its name>.bak" beside it, overwriting an older backup.
runtime::Task<Status> back_up_file(std::filesystem::path target);

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<DefaultsAnswer> {
  static constexpr std::string_view expecting = "enum DefaultsAnswer";
  static constexpr std::array<std::string_view, 3> names{"ask", "replace", "keep"};
};

template <>
struct Record<Ledger> {
  static constexpr std::string_view expecting = "struct Ledger";
  static constexpr auto fields = Fields{
      field("files", &Ledger::files),
  };
};

}  // namespace pellomire::core::json
