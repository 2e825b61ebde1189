/*
 * Reads and rewrites a game folder's options.txt and finds the data version in the client jar.
 * merge_options works on text alone, and write_options puts a text on disk. write_first_options
 * ties the parts together: it checks for an existing file, asks for the data version and writes a
 * short first text. The tasks hand their file work to runtime::blocking in lambdas that own their
 * paths and text.
 */
#include "core/installation/game_options.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/base/archive.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/foundation/bounds.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& options_log() {
  return log::target("pellomire_core::game_options");
}

// The whole "version.json" entry of the jar.
Result<std::string> read_version_entry(const fs::path& jar) {
  PM_TRY(auto reader,
         ArchiveReader::open(jar, ArchiveKind::Zip,
                             {.entry = bounds::kJarDocument, .whole = bounds::kJarDocument}));
  // Goes through the entries in archive order until the name matches exactly; a version.json
  // inside a folder of the jar has a longer name and is passed over.
  for (;;) {
    PM_TRY(auto entry, reader->next());
    if (!entry)
      return CoreError::archive(jar, SourceError::plain("there is no version.json in it"));
    if (entry->name != "version.json") continue;
    PM_TRY(std::string text, reader->read_all(bounds::kJarDocument, jar));
    if (!is_valid_utf8(text))
      return CoreError::io(jar, SourceError::plain("stream did not contain valid UTF-8"));
    return text;
  }
}

}  // namespace

fs::path options_path(const fs::path& instance_dir) {
  return instance_dir / "options.txt";
}

// Each line's key is looked up among the pairs not yet used, and what is left over goes to the
// end. With the text "a:1\nb:2\na:3\n" and the pairs a=9 and c=7, the first line becomes "a:9" and
// uses up its pair, "b:2" and "a:3" pass through, and "c:7" is appended.
std::string merge_options(std::string_view text, const OptionPairs& pairs) {
  std::string out;
  out.reserve(text.size() + 512);
  // Pointers into `pairs`, which stays unchanged during the call; used pairs can be struck off
  // without copying strings.
  std::vector<const std::pair<std::string, std::string>*> pending;
  pending.reserve(pairs.size());
  for (const auto& p : pairs)
    pending.push_back(&p);

  auto write_pair = [&out](const std::pair<std::string, std::string>& p) {
    out += p.first;
    out += ':';
    out += p.second;
    out += '\n';
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // All of them: one left would become the line's own, dropped at the next merge, and the
    // file would change at every launch.
    while (line.ends_with('\r'))
      line.remove_suffix(1);

    std::size_t colon = line.find(':');
    // A line without a colon has no key and is copied as it is.
    if (colon != std::string_view::npos) {
      std::string_view key = line.substr(0, colon);
      auto match = std::find_if(pending.begin(), pending.end(),
                                [key](const auto* p) { return p->first == key; });
      if (match != pending.end()) {
        write_pair(**match);
        // Erasing the pair is what lets a later line with the same key through, and it keeps the
        // remaining pairs in order.
        pending.erase(match);
        continue;
      }
    }
    out += line;
    out += '\n';
  }
  for (const auto* p : pending)
    write_pair(*p);
  return out;
}

Result<std::uint64_t> read_world_version(const fs::path& client_jar) {
  PM_TRY(std::string text, read_version_entry(client_jar));
  auto parsed = json::from_text<nlohmann::json>(text);
  if (!parsed.ok()) return json::to_core_error("version.json", parsed.error());
  const nlohmann::json& doc = *parsed;
  if (doc.is_object()) {
    auto it = doc.find("world_version");
    // The reader gives every whole number from 0 to 2^64-1, and only those, as unsigned.
    if (it != doc.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  }
  return CoreError::other(
      fmt::format("в version.json из {} нет world_version", path_text(client_jar)));
}

runtime::Task<Result<std::uint64_t>> read_data_version(fs::path client_jar) {
  auto work = [jar = std::move(client_jar)]() -> Result<std::uint64_t> {
    // Exceptions are turned into an error result inside the worker, so the awaiting task sees a
    // Result.
    try {
      return read_world_version(jar);
    } catch (const std::exception& e) {
      return CoreError::other(fmt::format("не удалось прочитать версию данных игры: {}", e.what()));
    }
  };
  auto version = co_await runtime::blocking(std::move(work));
  co_return version;
}

runtime::Task<Status> write_options(fs::path target, std::string text) {
  auto work = [target = std::move(target), text = std::move(text)]() -> Status {
    // When the file already has this text nothing is written, so repeated launches with the same
    // settings leave it untouched.
    if (platform::file_holds(target, text)) return Status{};
    std::error_code ec;
    fs::path parent = target.parent_path();
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return CoreError::io(parent, ec);
    }
    fs::path temp = target;
    // The extension is replaced, not added to: "options.txt" gives "options.pellomire.tmp" in the
    // same folder.
    temp.replace_extension("pellomire.tmp");
    if (auto failed = platform::save_file(target, temp, text, true))
      return CoreError::io(failed->path, failed->error);
    return Status{};
  };
  Status written = co_await runtime::blocking(std::move(work));
  co_return written;
}

runtime::Task<Result<FirstOptions>> write_first_options(fs::path instance_dir,
                                                        fs::path client_jar) {
  fs::path target = options_path(instance_dir);
  // Captures a copy, because `target` is needed again for the write.
  auto ask = [target] {
    std::error_code ec;
    bool there = fs::exists(target, ec);
    // A question that cannot be answered counts as "there": the player's file is never at risk.
    return there || static_cast<bool>(ec);
  };
  bool there = co_await runtime::blocking(std::move(ask));
  if (there) co_return FirstOptions::LeftAlone;

  std::string text;
  auto version = co_await read_data_version(std::move(client_jar));
  // A missing data version is only logged. With version 3955 the text is
  // "version:3955\nlang:ru_ru\n"; without one it is the language line alone.
  if (version.ok()) {
    text = fmt::format("version:{}\n", *version);
  } else {
    options_log().debug("no data version for a new options.txt: {}",
                        log_core_error(version.error()));
  }
  text += "lang:ru_ru\n";
  Status written = co_await write_options(target, std::move(text));
  if (!written.ok()) co_return std::move(written).error();
  co_return FirstOptions::Written;
}

}  // namespace pellomire::core
