// File operations whose guarantees differ between systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pellomire::platform {

// Writes the bytes to a file made anew with `mode` (less the umask): whatever stands at the
// name (a stale temporary file, a planted link) is removed first and the file is created
// exclusively, so no link is followed and no other file is written through. With `sync` the
// bytes reach stable storage before this returns. A file whose write failed is removed.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync,
                               unsigned mode);

// Why a file could not be saved: the path that failed (the temporary file while it was written,
// the target at the rename) and the system's error.
struct SaveFailure {
  std::filesystem::path path;
  std::error_code error;
};

// The one way a whole file is written: the bytes go into `temp`, made anew as write_new_file
// makes it, which then replaces `target` in one step (replace_file). A link at either name is
// never followed: one at the target's name is replaced by the file. On failure the target is as
// it was; a temporary file that could not be written is removed, while one that could not be
// renamed is left whole (the next save removes it first).
std::optional<SaveFailure> save_file(const std::filesystem::path& target,
                                     const std::filesystem::path& temp, std::string_view bytes,
                                     bool sync, unsigned mode = 0644);

// Whether a regular file (not a link) stands at the name holding exactly these bytes: a save
// that would change nothing need not be made, and then needs no room on the disk.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

// Who may change a folder that the launcher writes into.
enum class FolderTrust {
  // Nothing is there yet (or it cannot be looked at: what uses it then fails and says why).
  Missing,
  // This user's, and nobody else may write into it.
  Own,
  // Another user's (the folder, or a link at its name).
  OtherOwner,
  // Every user may write into it.
  WritableByOthers,
};
FolderTrust folder_trust(const std::filesystem::path& folder);

// Reads a whole file.
std::error_code read_file(const std::filesystem::path& path, std::string& out);
// Reads the file's first `max` bytes at most (all of a smaller one).
std::error_code read_file_prefix(const std::filesystem::path& path, std::string& out,
                                 std::size_t max);

// Reads a whole file a piece of at most `piece` bytes at a time, handing each to `each` in order
// (the view is only valid during the call); `each` returns false to stop reading. However large
// the file, no more than one piece is held.
std::error_code read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                 const std::function<bool(std::string_view)>& each);

// Reads the last `limit` bytes of a file (all of it when it is smaller) into `out`, and its size
// as it stood when opened into `size`. Other handles may write the file meanwhile (a log being
// written) and, on Windows, delete it: whatever it grows to, no more than `limit` bytes are read.
std::error_code read_file_end(const std::filesystem::path& path, std::uint64_t limit,
                              std::string& out, std::uint64_t& size);

// The room left on the file system that holds `folder`, for this user (statvfs: f_bavail), with
// the file system's id, so that the needs of several folders on one file system add up.
struct FreeSpace {
  std::uint64_t available = 0;
  std::uint64_t file_system = 0;
};
std::error_code free_space(const std::filesystem::path& folder, FreeSpace& out);

// Replaces `to` by `from` in one step; a reader sees the old file or the new one, whole.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the folder `from` in the place of `to` in one step: whoever looks at `to`, a process
// killed at any moment among them, finds the old folder or the new one, whole. What stood at
// `to` is afterwards at `from`, for the caller to remove; when nothing stood there, `from` is
// just renamed. On a file system that cannot swap two names at once, the old folder is removed
// first (a moment without either, never a mix of the two).
std::error_code exchange_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// A file written piece by piece as its bytes arrive (downloads, unpacked entries): made anew as
// write_new_file makes it (a stale file or a planted link at the name is removed first, and no
// link is followed). Writes go straight to the system, so there is nothing left to flush at close.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::error_code open(const std::filesystem::path& path, unsigned mode = 0644);
  // A log: created when missing and always written at its end, so processes logging into the
  // same file never overwrite each other's lines. With `truncate` it is emptied before anything
  // is written into it, unless another process holds it open as its log; the emptying itself,
  // which can take a while for a long log, waits for `empty_log`, the first write or the close,
  // and until then no other process takes the file as its log. A link at the name is not
  // followed.
  std::error_code open_log(const std::filesystem::path& path, bool truncate);
  // Empties a log opened to be emptied, if that is still to do.
  void empty_log();
  // Writes every byte or fails; `written`, when given, hears how many went into the file
  // before it failed.
  std::error_code write(std::string_view bytes, std::size_t* written = nullptr);
  // Brings what was written to stable storage.
  std::error_code sync();
  std::error_code close();
  bool is_open() const { return handle_ != -1; }

 private:
  std::error_code open_with(const std::filesystem::path& path, int flags);

  long long handle_ = -1;
  // A log opened to be emptied, held alone until it is.
  bool to_empty_ = false;
};

}  // namespace pellomire::platform
