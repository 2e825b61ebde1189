/*
 * Finds a Java runtime of the needed major or installs one, and accepts it only after running it.
 * ensure_java drives the rest: it tries the override, then the folder java/{major}, then asks the
 * service, downloads the archive, checks its hash, unpacks it beside the folder, renames it into
 * place, records its files and probes the result. The record that write_runtime_record saves is
 * what runtime_flaw compares with the disk on a later call, so the order of unpacking, renaming
 * and recording has to stay. Heavy disk work goes through runtime::blocking, with lambdas that
 * hold their own copies of the paths.
 */
#include "core/installation/java.hpp"

#include <algorithm>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "core/base/archive.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/download.hpp"
#include "core/foundation/settings.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace {

// One file of an installed runtime, as it was unpacked: its path below the runtime folder
// ("/"-separated) and its size.
struct RuntimeFile {
  // Checked again by safe_relative_path when the record is read back, before it is joined to the
  // runtime folder.
  std::string path;
  std::uint64_t size = 0;
};
// Stored as JSON under the name kRuntimeRecord inside the runtime folder. It does not list itself:
// write_runtime_record skips that name.
struct RuntimeRecord {
  std::vector<RuntimeFile> files;
};

}  // namespace

namespace json {

// Both fields are required: an entry that lacks its path or size makes the whole record unreadable
// to runtime_flaw, and the runtime is then installed again.
template <>
struct Record<RuntimeFile> {
  static constexpr std::string_view expecting = "struct RuntimeFile";
  static constexpr auto fields = Fields{
      field("path", &RuntimeFile::path, FieldMode::Required),
      field("size", &RuntimeFile::size, FieldMode::Required),
  };
};

template <>
struct Record<RuntimeRecord> {
  static constexpr std::string_view expecting = "struct RuntimeRecord";
  static constexpr auto fields = Fields{field("files", &RuntimeRecord::files, FieldMode::Required)};
};

}  // namespace json

namespace fs = std::filesystem;

namespace {

// A record is a line per file; a runtime has a few hundred.
constexpr std::size_t kRecordBound = 16 << 20;
// Shared by both service queries in ensure_java, so a failure of either is worded alike.
constexpr const char* kJavaServiceAnswer = "ответ службы Java";

spdlog::logger& java_log() {
  return log::target("pellomire_core::java");
}

// An unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  // One sign is dropped and no more: "++8" still meets a "+" in the loop and is refused, and a
  // lone "+" leaves nothing and is refused below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so n is at most UINT32_MAX before the next multiplication and the
    // 64-bit value cannot wrap. 4294967295 passes, 4294967296 gives none.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// A folder for each major, such as java/17, so games that need different majors do not replace
// each other's runtime.
fs::path runtime_folder(const fs::path& data_root, std::uint32_t major) {
  return data_root / "java" / std::to_string(major);
}

// Unlike find_java_executable, which looks in bin/, this takes the folder inside the runtime from
// the platform.
fs::path runtime_executable(const fs::path& folder, const Platform& platform) {
  return folder / fs::path(std::string(platform.java_folder())) /
         std::string(platform.java_executable());
}

// A null sink is allowed; the report is then dropped.
void report_java(const std::shared_ptr<ProgressSink>& sink, std::uint64_t done, std::uint64_t total,
                 ProgressUnit unit, std::optional<std::string> detail) {
  if (sink) sink->report({ProgressStage::Java, done, total, unit, std::move(detail)});
}

// The SHA-256 of a file, read piece by piece.
Result<std::string> sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return CoreError::io(file, std::make_error_code(std::errc::no_such_file_or_directory));
  Digest digest(Digest::Algorithm::Sha256);
  std::string buffer(1 << 20, '\0');
  // The last read usually comes up short and sets the end and fail flags, which stops the loop
  // after its gcount() bytes have been hashed. That is the normal end, so only bad() is taken for
  // a read error afterwards. An empty file gives the digest of no bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return CoreError::io(file, std::make_error_code(std::errc::io_error));
  return digest.finish_hex();
}

SourceError refusal(std::string text) {
  return SourceError::plain(std::move(text));
}

// The parts of an entry's name below the top folder, or why it may not land.
Result<std::vector<std::string>, SourceError> entry_parts(const std::string& name) {
  // The whole name is checked before its top folder is dropped, so "jdk/../../x" is refused rather
  // than cut down to parts that climb out of the folder.
  if (!safe_relative_path(name)) {
    return refusal(fmt::format("запись «{}» указывает за пределы папки Java", name));
  }
  std::vector<std::string> parts;
  for (std::string_view part : path_parts(name))
    parts.emplace_back(part);
  // "jdk/bin/java" becomes bin, java. The entry of the top folder itself is left with no parts,
  // which unpack_java passes over.
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

// A symbolic link at `parts` (below the runtime folder) may point only at a place inside it.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  // Absolute targets are refused in both styles, whatever the platform: a leading slash or
  // backslash here, a drive such as "C:" in the next test.
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  // The system reads a path only up to its first zero byte, so it would follow a shorter target
  // than the one checked here.
  if (target.find('\0') != std::string_view::npos) return false;
  // parts must hold at least one name, or the subtraction would wrap; unpack_java skips entries
  // without parts before it comes here.
  std::size_t depth = parts.size() - 1;  // the link's own folder
  // depth counts the folders between the runtime folder and the place reached. A link at lib/a/x
  // starts at 2: "../../b" goes 1, 0, 1 and is kept, while "../../../b" meets its third ".." at 0
  // and is refused.
  for (std::string_view part : path_parts(target)) {
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return false;
    }
  }
  return true;
}

// The place of an entry inside the runtime folder, refused when an existing part of the way is
// a symbolic link (an earlier entry could aim it anywhere).
Result<fs::path, SourceError> place_for(const fs::path& folder,
                                        const std::vector<std::string>& parts,
                                        const std::string& name) {
  fs::path at = folder;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    // The last part is the entry itself and is not tested here; what already stands at that name
    // is dealt with when the entry is written.
    if (i + 1 == parts.size()) break;
    std::error_code ec;
    // symlink_status looks at the link itself, where status would report the folder it leads to. A
    // part that does not exist yet is no link and passes: it is created later, when the entry is
    // written.
    if (fs::is_symlink(fs::symlink_status(at, ec))) {
      return refusal(fmt::format("запись «{}» легла бы через символическую ссылку", name));
    }
  }
  return at;
}

// Writes one file entry into a file made anew (never through a link an earlier entry left
// here), and keeps its executable bits.
Status write_entry(ArchiveReader& reader, const fs::path& target, std::uint32_t mode) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return CoreError::io(target.parent_path(), ec);
  platform::OutputFile out;
  if (auto err = out.open(target)) return CoreError::io(target, err);
  std::error_code write_error;
  // write_error keeps the system's code of a failed write so that it can be returned once the file
  // is closed; the handler's result tells read_chunks whether to go on.
  Status read = reader.read_chunks(target, [&](std::string_view piece) {
    write_error = out.write(piece);
    return !write_error;
  });
  // Closed before any error is looked at, and with its own result kept, since a write can fail as
  // late as the close. The error of the archive is returned first, then that of the writing, then
  // that of the closing.
  std::error_code close_error = out.close();
  if (!read.ok()) return std::move(read).error();
  if (write_error) return CoreError::io(target, write_error);
  if (close_error) return CoreError::io(target, close_error);
  // A mode of 0 leaves the permissions the file was created with.
  if (mode != 0) {
    using fs::perms;
    // Only whether the file may be executed is taken from the archive: 0700, 0755 and 0111 all end
    // as 0755, and 0600 ends as 0644. Other bits, such as setuid or writing for everyone, are not
    // carried over.
    perms p = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    if ((mode & 0111) != 0) p |= perms::owner_exec | perms::group_exec | perms::others_exec;
    fs::permissions(target, p, ec);
    if (ec) return CoreError::io(target, ec);
  }
  return {};
}

// An assumed block size for the estimates below; the disk is not asked for its real one.
constexpr std::uint64_t kBlock = 4096;
// The most an unpacking can take on the disk: the bytes its bounds let it write, and a block for
// each entry it may hold.
constexpr std::uint64_t kMostUnpacked = bounds::kRuntimeArchive + bounds::kRuntimeEntries * kBlock;

// What unpacking the archive takes on the disk, from its listing: each file at its stated size
// rounded up to a block, each folder a block. Never more than kMostUnpacked, so a listing that
// states sizes past the bounds asks for no room the unpacking would never use.
Result<std::uint64_t> unpacked_room(const fs::path& archive, ArchiveKind kind) {
  // Opened with the same bounds as in unpack_java. Change them together, or the estimate and the
  // unpacking would disagree on which archives they accept.
  PM_TRY(auto reader, ArchiveReader::open(archive, kind,
                                          {.entry = bounds::kRuntimeEntry,
                                           .whole = bounds::kRuntimeArchive,
                                           .entries = bounds::kRuntimeEntries}));
  std::uint64_t total = 0;
  for (;;) {
    PM_TRY(auto entry, reader->next());
    if (!entry) break;
    // unpack_java makes a folder of a file entry whose name ends in a slash, so it has to be
    // counted as one here too.
    bool folder_name = entry->name.ends_with('/') || entry->name.ends_with('\\');
    // Stays 0 for links and for entries of other types.
    std::uint64_t takes = 0;
    if (entry->type == ArchiveEntry::Type::Directory ||
        (entry->type == ArchiveEntry::Type::File && folder_name)) {
      takes = kBlock;
    } else if (entry->type == ArchiveEntry::Type::File) {
      // A stated size is cut to the bound for one entry before the rounding adds to it, so a huge
      // number in the listing cannot overflow. An entry that states no size counts as empty.
      std::uint64_t size = std::min(entry->size.value_or(0), bounds::kRuntimeEntry);
      // Rounds up to whole blocks: 1 byte takes 4096, 4096 bytes take 4096, 4097 take 8192, and an
      // empty file takes 0.
      takes = (size + kBlock - 1) / kBlock * kBlock;
    }
    // Cut at every step and not just at the end, so the running sum does not grow with the number
    // of entries.
    total = std::min(total + takes, kMostUnpacked);
  }
  return total;
}

// Beside the runtime folder: where an archive is unpacked until it is whole.
fs::path unpack_folder(const fs::path& folder) {
  // += adds to the last name, giving java/17.part beside java/17, where /= would go inside the
  // folder. Sharing the parent lets ensure_java put the runtime in place with a single rename.
  fs::path part = folder;
  part += ".part";
  return part;
}

}  // namespace

// Takes the folder as it stands for the truth, so it must run on a whole runtime: a file missing
// now would not be missed by runtime_flaw later.
Status write_runtime_record(const fs::path& folder) {
  RuntimeRecord record;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  // A failed increment sets ec and ends the loop rather than throwing. The test after the loop
  // turns it into an error, so a list cut short is not saved.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are not followed, so a link to a file is left out, as folders are. runtime_flaw asks
    // in the same way; if one side followed links and the other did not, a whole runtime would
    // look flawed.
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    std::string relative = path_utf8(it->path().lexically_relative(folder), true);
    // A record from an earlier run must not be listed: it is about to be replaced, perhaps by one
    // of another size.
    if (relative == kRuntimeRecord) continue;
    std::uint64_t size = it->file_size(ec);
    if (ec) return CoreError::io(it->path(), ec);
    record.files.push_back({std::move(relative), size});
  }
  if (ec) return CoreError::io(folder, ec);
  // The order of a directory walk is unspecified; sorting makes the same files give the same text.
  std::sort(record.files.begin(), record.files.end(),
            [](const RuntimeFile& a, const RuntimeFile& b) { return a.path < b.path; });
  auto text = json::to_text(record);
  if (!text.ok()) return CoreError::other(text.error().text());
  fs::path file = folder / kRuntimeRecord;
  fs::path temp = file;
  temp += ".tmp";
  if (auto failed = platform::save_file(file, temp, *text, true))
    return CoreError::io(failed->path, failed->error);
  return {};
}

// Compares presence and size, not content, so it needs to read no file but the record. Files the
// record does not name are ignored, and the first mismatch ends the check.
std::optional<std::string> runtime_flaw(const fs::path& folder) {
  std::string text;
  if (auto ec = platform::read_file_prefix(folder / kRuntimeRecord, text, kRecordBound)) {
    // A missing record is what an installation cut short between its rename and its record leaves
    // behind, so it is told apart from a record that cannot be read.
    return ec == std::errc::no_such_file_or_directory
               ? std::string("no record of its files")
               : fmt::format("its record cannot be read: {}", ec.message());
  }
  auto record = json::from_text<RuntimeRecord>(text);
  if (!record.ok()) return fmt::format("its record is unreadable: {}", record.error().text());
  for (const RuntimeFile& f : record->files) {
    // The record is an ordinary file that may have been edited, so a path in it that leads out of
    // the folder counts as a flaw and is not looked up.
    auto relative = safe_relative_path(f.path);
    if (!relative) return fmt::format("its record names {}", f.path);
    std::error_code ec;
    fs::path file = folder / *relative;
    // A link standing where a regular file was recorded is told as missing too, since
    // symlink_status does not follow it.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return f.path + " is missing";
    std::uint64_t size = fs::file_size(file, ec);
    if (ec) return fmt::format("{} cannot be read: {}", f.path, ec.message());
    if (size != f.size) return fmt::format("{} holds {} bytes, not {}", f.path, size, f.size);
  }
  return std::nullopt;
}

std::uint32_t needed_java_major(const VersionInfo& game) {
  return game.java_version ? game.java_version->major_version : 8;
}

fs::path find_java_executable(const fs::path& p, const Platform& platform) {
  std::error_code ec;
  // is_directory gives false for a path that does not exist, so a mistyped override comes back
  // unchanged and fails when java_major_of tries to run it.
  if (fs::is_directory(p, ec)) return p / "bin" / std::string(platform.java_executable());
  return p;
}

std::uint32_t java_major(std::string_view version) {
  std::size_t cut = version.find_first_of(".-_");
  // Without a separator cut is npos and substr takes the whole text, so "21" gives 21.
  auto first = read_u32(version.substr(0, cut));
  if (!first) return 0;
  // The old numbering puts the major second: in 1.8.0_392 the cut is at 1, the rest is "8.0_392"
  // and the result is 8. A bare "1" has no second part and gives 1.
  if (*first == 1 && cut != std::string_view::npos) {
    std::string_view rest = version.substr(cut + 1);
    return read_u32(rest.substr(0, rest.find_first_of(".-_"))).value_or(0);
  }
  return *first;
}

Result<JavaRuntime> read_java_version(const fs::path& executable, std::string_view stderr_text) {
  // text must outlive rest, line and first_line, which are views into it.
  std::string text = utf8_lossy(stderr_text);
  std::string_view rest = text;
  std::optional<std::string_view> first_line;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first_line) first_line = line;
    // Earlier lines are passed over, such as the "Picked up _JAVA_OPTIONS" notice a JVM may print
    // ahead of its version.
    if (line.find("version") != std::string_view::npos) {
      std::size_t q1 = line.find('"');
      // A missing first quote hands its npos on to q2, so one test covers a missing opening and a
      // missing closing quote. Such a line ends the search; later ones are not tried.
      std::size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string_view::npos) break;
      // In openjdk version "17.0.9" the quotes stand at 16 and 23, so 6 characters are taken from
      // 17 on.
      std::string version(line.substr(q1 + 1, q2 - q1 - 1));
      std::uint32_t major = java_major(version);
      // A version text that java_major cannot read is no error here: the runtime comes back with
      // major 0, and it is the callers who compare that with the major they need.
      return JavaRuntime{executable, std::move(version), major};
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The first line goes into the message to show what the program printed instead. It is absent
  // only for empty output, when text is empty as well.
  return CoreError::other(fmt::format("не разобрал вывод java -version из {}: {}",
                                      path_text(executable),
                                      trim_white_space(first_line.value_or(text))));
}

runtime::Task<Result<JavaRuntime>> java_major_of(fs::path executable) {
  ProcessSetup setup;
  setup.program = executable;
  setup.args.push_back("-version");
  PM_CO_TRY(CapturedRun run,
            co_await run_captured(std::move(setup), std::chrono::milliseconds(kJavaProbeLimit)));
  // A run that took too long comes back as a result with a flag, not as an error, so the flag has
  // to be tested before the output is read.
  if (run.timed_out) {
    co_return CoreError::other(fmt::format("{} -version не ответила за {} с", path_text(executable),
                                           kJavaProbeLimit.count()));
  }
  // java prints its version to standard error. The exit code is not looked at; a line with a
  // quoted version is enough.
  co_return read_java_version(executable, run.err);
}

runtime::Task<std::optional<JavaRuntime>> find_installed_java(fs::path folder, Platform platform,
                                                              std::uint32_t need) {
  fs::path exe = runtime_executable(folder, platform);
  auto is_file = [exe] {
    std::error_code ec;
    return fs::is_regular_file(exe, ec);
  };
  // No executable is the plain case of nothing installed and gives none without a warning. The two
  // cases below are logged, since something is there but cannot be used.
  if (!co_await runtime::blocking(is_file)) co_return std::nullopt;
  auto probed = co_await java_major_of(exe);
  if (!probed.ok()) {
    java_log().warn("could not query {}: {}", path_text(exe), probed.error());
    co_return std::nullopt;
  }
  // The folder's name does not prove its major; what the executable reports decides.
  if (probed->major != need) {
    java_log().warn("{} holds Java {}, but {} is required", path_text(folder), probed->major, need);
    co_return std::nullopt;
  }
  co_return std::move(probed).value();
}

// base is followed by a slash here, so it is expected to have none at its end.
std::string runtime_query_url(std::string_view base, std::uint32_t major,
                              const RuntimePlatform& platform) {
  return fmt::format(
      "{}/v3/assets/latest/{}/hotspot?os={}&architecture={}&image_type=jre&vendor=eclipse", base,
      major, runtime_os_text(platform.os), runtime_arch_text(platform.arch));
}

// Works through the entries in archive order, and checks each one just before writing it. By the
// time an entry is refused, those before it are on the disk, so the caller must give a folder it
// can throw away, as ensure_java does with its .part folder.
Status unpack_java(const fs::path& archive, const fs::path& folder, ArchiveKind kind) {
  PM_TRY(auto reader, ArchiveReader::open(archive, kind,
                                          {.entry = bounds::kRuntimeEntry,
                                           .whole = bounds::kRuntimeArchive,
                                           .entries = bounds::kRuntimeEntries}));
  for (;;) {
    PM_TRY(auto entry, reader->next());
    if (!entry) break;
    auto parts = entry_parts(entry->name);
    if (!parts.ok()) return CoreError::archive(archive, std::move(parts).error());
    if (parts->empty()) continue;
    auto target = place_for(folder, *parts, entry->name);
    if (!target.ok()) return CoreError::archive(archive, std::move(target).error());
    bool folder_name = entry->name.ends_with('/') || entry->name.ends_with('\\');
    std::error_code ec;
    switch (entry->type) {
      case ArchiveEntry::Type::Hardlink:
        return CoreError::archive(
            archive,
            refusal(fmt::format("жёсткая ссылка «{}» в архиве Java не допускается", entry->name)));
      case ArchiveEntry::Type::Symlink:
        if (!link_stays_inside(*parts, entry->link_target)) {
          return CoreError::archive(
              archive,
              refusal(fmt::format("символическая ссылка «{}» указывает за пределы папки Java",
                                  entry->name)));
        }
        fs::create_directories(target->parent_path(), ec);
        if (ec) return CoreError::io(target->parent_path(), ec);
        // create_symlink fails when the name is taken, so what an earlier entry left there goes
        // first. The result of the removal needs no test: if the name is still taken, the next
        // call reports it.
        fs::remove(*target, ec);
        fs::create_symlink(entry->link_target, *target, ec);
        if (ec) return CoreError::io(*target, ec);
        break;
      case ArchiveEntry::Type::Directory:
        fs::create_directories(*target, ec);
        if (ec) return CoreError::io(*target, ec);
        break;
      case ArchiveEntry::Type::File:
        if (folder_name) {
          fs::create_directories(*target, ec);
          if (ec) return CoreError::io(*target, ec);
        } else {
          PM_TRY_VOID(write_entry(*reader, *target, entry->mode));
        }
        break;
      // Entries of other types are passed over without failing the archive.
      case ArchiveEntry::Type::Other:
        break;
    }
  }
  return {};
}

runtime::Task<Result<JavaRuntime>> ensure_java(fs::path data_root,
                                               std::optional<fs::path> java_override,
                                               std::uint32_t need,
                                               std::shared_ptr<ProgressSink> sink,
                                               Platform platform) {
  // Nothing that goes wrong with the override is an error: a wrong path, a Java that does not
  // start and one of another major are each logged, and the search goes on with the launcher's own
  // runtime.
  if (java_override) {
    fs::path exe = find_java_executable(*java_override, platform);
    auto probed = co_await java_major_of(exe);
    if (probed.ok() && probed->major == need) {
      java_log().info("Java {} from java_override: {}", probed->version, path_text(probed->path));
      co_return std::move(probed).value();
    }
    if (probed.ok()) {
      java_log().warn("java_override {} is Java {}, the game needs {}: taking the launcher's own",
                      path_text(exe), probed->major, need);
    } else {
      java_log().warn("java_override {} does not run ({}): taking the launcher's own Java",
                      path_text(exe), probed.error());
    }
  }

  fs::path folder = runtime_folder(data_root, need);
  // A runtime counts only when every file it was unpacked with is there at its size: an
  // unpacking cut short, or a file cut or deleted since, is installed again.
  auto check = [folder]() -> std::optional<std::string> {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return std::string();
    return runtime_flaw(folder);
  };
  std::optional<std::string> flaw = co_await runtime::blocking(check);
  // Three outcomes: none means the runtime is whole, an empty text means no folder is there yet,
  // and any other text names the flaw. A first installation is nothing to warn about, so the empty
  // text is kept out of the log.
  if (flaw && !flaw->empty()) {
    java_log().warn("{} is not a whole Java runtime ({}): installing it again", path_text(folder),
                    *flaw);
  }
  // A folder with all its files is still probed. When the Java in it does not run or reports
  // another major, control falls through to a new installation, which clears the folder.
  if (!flaw) {
    if (auto installed = co_await find_installed_java(folder, platform, need)) {
      java_log().info("Java {} is already installed: {}", installed->version,
                      path_text(installed->path));
      co_return std::move(*installed);
    }
  }

  // Kept for the messages: even after the query for the Intel build, the error names the platform
  // that was asked for first.
  const RuntimePlatform asked = platform.runtime;
  java_log().info("installing Java {} for {}", need, runtime_platform(asked));
  report_java(sink, 0, 0, ProgressUnit::Bytes, std::string("поиск сборки"));
  const std::string& base = build_settings().java_base;
  PM_CO_TRY(auto assets,
            co_await get_json<std::vector<RuntimeAsset>>(runtime_query_url(base, need, asked),
                                                         bounds::kJavaService, kJavaServiceAnswer));
  // Only an empty answer leads here; a query that failed has already returned. The Intel build
  // goes through the same hash check and the same probe at the end, so a machine that cannot run
  // it gets an error.
  if (assets.empty() && asked.os == RuntimeOs::Mac && asked.arch == RuntimeArch::Aarch64) {
    java_log().warn("no Java {} for {}, taking the Intel build for Rosetta", need,
                    runtime_platform(asked));
    RuntimePlatform intel{RuntimeOs::Mac, RuntimeArch::X64};
    PM_CO_TRY(auto again,
              co_await get_json<std::vector<RuntimeAsset>>(
                  runtime_query_url(base, need, intel), bounds::kJavaService, kJavaServiceAnswer));
    assets = std::move(again);
  }
  if (assets.empty()) co_return CoreError::java_unavailable(need, runtime_platform(asked));
  // asset refers into assets, and pkg below refers into asset, so assets must not be changed from
  // here on.
  const RuntimeAsset& asset = assets.front();
  // The name comes from the service and becomes part of a path in tmp, so it is checked before the
  // path is built.
  PM_CO_TRY_VOID(require_file_name(asset.release_name, "release_name"));

  fs::path tmp = tmp_dir(data_root);
  auto make_tmp = [tmp] {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    return ec;
  };
  if (std::error_code ec = co_await runtime::blocking(make_tmp)) co_return CoreError::io(tmp, ec);
  fs::path archive =
      tmp / fmt::format("{}.{}", asset.release_name, platform.runtime_archive_extension());
  const RuntimePackage& pkg = asset.binary.package;
  // The service gives a SHA-256 the download engine cannot check while it fetches: an archive
  // that arrived changed is fetched once more before its mismatch stands.
  std::string digest;
  // Two rounds at most: a mismatch warns and fetches again in the first and is returned in the
  // second. Errors of the download or of reading the file end the loop at once.
  for (int attempt = 1;; ++attempt) {
    // Built anew in each round, since download_all takes the jobs over.
    std::vector<DownloadJob> jobs(1);
    jobs[0].url = pkg.link;
    jobs[0].path = archive;
    jobs[0].size = pkg.size;
    PM_CO_TRY_VOID(co_await download_all(std::move(jobs), sink, ProgressStage::Java));

    auto hash = [archive] { return sha256_file(archive); };
    PM_CO_TRY(digest, co_await runtime::blocking(hash));
    if (digest.size() == pkg.checksum.size() && digest_equal(digest, pkg.checksum)) break;
    // The archive is removed before the round is judged, so neither a second fetch nor a later
    // call finds the wrong file at this path.
    auto drop = [archive] {
      std::error_code ignored;
      fs::remove(archive, ignored);
    };
    co_await runtime::blocking(drop);
    if (attempt >= 2) co_return CoreError::checksum_mismatch(archive, pkg.checksum, digest);
    java_log().warn("Java archive {}: SHA-256 {} instead of {}, fetching it again",
                    path_text(archive), digest, pkg.checksum);
  }
  java_log().debug("Java archive verified: {} ({})", asset.version.semver, digest);

  report_java(sink, 0, 1, ProgressUnit::Items, std::string("распаковка"));
  // The archive is unpacked beside the runtime folder and takes its place only once whole; the
  // record of its files, written last, is what makes it count as installed.
  const fs::path part = unpack_folder(folder);
  auto clear = [folder, part]() -> Status {
    // Both have to go: a flawed runtime in folder would stand in the way of the rename, and part
    // may hold the remains of an unpacking cut short.
    for (const fs::path& old : {folder, part}) {
      std::error_code ec;
      auto st = fs::symlink_status(old, ec);
      // Looking up a path that is not there may leave an error in ec, though that is the normal
      // case of a first installation. st already tells what is needed, and ec must be clean to
      // show a failed removal.
      ec.clear();
      // If a link stands in place of the folder, remove_all deletes the link and leaves its target
      // alone.
      if (fs::exists(st)) fs::remove_all(old, ec);
      if (ec) return CoreError::io(old, ec);
    }
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return CoreError::io(folder.parent_path(), ec);
    return {};
  };
  PM_CO_TRY_VOID(co_await runtime::blocking(clear));
  // A runtime that cannot fit is not begun: on a disk with less room than any unpacking could
  // take, the archive's listing (a whole pass over a tar.gz) tells what this one needs. The
  // archive stays for the next try when it is whole and right and only the disk stood in the way
  // (no room, a folder that cannot be written); one the unpacking refuses would be refused again.
  auto unpack = [archive, folder, part, kind = platform.runtime_archive()]() -> Status {
    Status done;
    // An exception becomes a Status here, so the cleanup after the block runs for it too.
    try {
      const fs::path java_folder = folder.parent_path();
      if (!require_room(kMostUnpacked, java_folder).ok()) {
        auto needed = unpacked_room(archive, kind);
        done = needed.ok() ? require_room(*needed, java_folder, "для распаковки Java")
                           : Status(std::move(needed).error());
      }
      if (done.ok()) done = unpack_java(archive, part, kind);
    } catch (const std::exception& e) {
      done = CoreError::other(fmt::format("задача распаковки упала: {}", e.what()));
    }
    std::error_code ec;
    if (done.ok()) {
      // One rename brings in the whole runtime. A stop before it leaves only the .part folder,
      // which clear removes on the next call.
      fs::rename(part, folder, ec);
      if (ec) done = CoreError::io(folder, ec);
    }
    // Errors of these removals are dropped, since done already holds the result the caller has to
    // see.
    if (!done.ok()) fs::remove_all(part, ec);
    if (done.ok() || done.error().kind() == ErrorKind::Archive) fs::remove(archive, ec);
    return done;
  };
  PM_CO_TRY_VOID(co_await runtime::blocking(unpack));
  auto record = [folder] { return write_runtime_record(folder); };
  PM_CO_TRY_VOID(co_await runtime::blocking(record));

  // The new runtime must pass the same probe as an installed one. When it does not, its folder and
  // record stay; the next call finds the files whole, fails the probe again and installs anew.
  auto ready = co_await find_installed_java(folder, platform, need);
  if (!ready) {
    co_return CoreError::other(
        fmt::format("после распаковки не нашёл рабочую Java в {}", path_text(folder)));
  }
  report_java(sink, 1, 1, ProgressUnit::Items, std::nullopt);
  java_log().info("Java {} is ready: {}", ready->version, path_text(ready->path));
  co_return std::move(*ready);
}

}  // namespace pellomire::core
