/*
 * Takes a loader's profile from a signed document to finished files on disk. The profile is
 * fetched and checked against the manifest's Minecraft version, its files are downloaded, and the
 * resulting name-to-path map goes through `processor_data` into the placeholder table that expands
 * the arguments and outputs of the install programs. `run_processors` needs those downloads in
 * place: it first looks for proof that the work is already done, and otherwise runs the client's
 * programs one by one and checks what they made. That proof rests on output digests, the jars made
 * by the install and a mark file in the meta folder. The last part reads and writes the tagged
 * `DataValue` variant as JSON.
 */
#include "core/installation/loader.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/archive.hpp"
#include "core/base/hash.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/catalogue/pack.hpp"
#include "core/foundation/bounds.hpp"
#include "core/foundation/dirs.hpp"
#include "core/foundation/download.hpp"
#include "platform/files.hpp"

namespace pellomire::core {

namespace fs = std::filesystem;

namespace {

spdlog::logger& loader_log() {
  return log::target("pellomire_core::loader");
}

// A null sink is allowed and drops the report. `done` and `total` count install programs, not
// bytes.
void report_loader(const std::shared_ptr<ProgressSink>& sink, std::uint64_t done,
                   std::uint64_t total, std::optional<std::string> detail = std::nullopt) {
  if (sink) sink->report({ProgressStage::Loader, done, total, ProgressUnit::Items, detail});
}

// A program without a `sides` list runs on every side; an empty list, by contrast, selects it for
// none.
bool selected_for_client(const Processor& p) {
  if (!p.sides) return true;
  return std::find(p.sides->begin(), p.sides->end(), "client") != p.sides->end();
}

// A listed output of a program, its placeholders expanded.
struct Output {
  fs::path file;
  // Held without the single quotes a profile may put round it, ready for `digest_equal`.
  std::string sha1;
};

// Profiles write a literal in single quotes ('716d...'); what is meant is the text inside them.
std::string_view unquoted(std::string_view text) {
  // The length check keeps a lone quote from being taken as both the opening and the closing one,
  // which would remove two characters from a text of one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text.remove_prefix(1);
    text.remove_suffix(1);
  }
  return text;
}

// Both the file and its digest may be placeholders or coordinates, so each goes through the
// substitution. The quotes come off after it, because the quoted literal may itself be the value
// of a placeholder. A program that lists nothing gives an empty list, which `run_processors` reads
// as "only the mark can vouch for it".
Result<std::vector<Output>> outputs_of(const Processor& p, const fs::path& libraries,
                                       const ProcessorData& data) {
  std::vector<Output> out;
  if (!p.outputs) return out;
  for (const auto& [file, sha1] : *p.outputs) {
    PM_TRY(std::string path, substitute_processor_arg(file, libraries, data));
    PM_TRY(std::string digest, substitute_processor_arg(sha1, libraries, data));
    out.push_back({utf8_path(path), std::string(unquoted(digest))});
  }
  return out;
}

// What the completion mark holds: the profile's install part as a digest, so that a profile
// published anew under the same version is not taken for the one whose programs ran.
std::string mark_text(const LoaderProfile& profile) {
  // Two lines: loader and version, then the SHA-1 of the install part as compact JSON. The mark is
  // compared whole, so a change to any program, argument or data value in that part makes an old
  // mark worthless.
  return fmt::format("{} {}\n{}\n", profile.loader, profile.version,
                     sha1_hex(json::to_compact(profile.install)));
}

// An error while looking, such as a folder that cannot be read, counts as "not there".
bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether every output is there with its digest; the first that is not, when asked for.
runtime::Task<std::optional<std::pair<Output, std::optional<std::string>>>> first_wrong_output(
    std::vector<Output> outputs) {
  std::vector<fs::path> files;
  for (const Output& o : outputs)
    files.push_back(o.file);
  // The digests are matched to the outputs by index, so both lists must keep the same order.
  std::vector<Result<std::string>> digests = co_await sha1_files(std::move(files));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // An empty second member means the file could not be read at all; a filled one is the digest
    // it really has. The caller words its error by that difference.
    if (!digests[i].ok()) co_return std::make_pair(outputs[i], std::optional<std::string>());
    if (!digest_equal(*digests[i], outputs[i].sha1)) {
      co_return std::make_pair(outputs[i], std::optional<std::string>(*digests[i]));
    }
  }
  co_return std::nullopt;
}

// A jar the loader's install makes rather than one fetched (its artifact gives no address).
struct MadeJar {
  std::string name;
  fs::path file;
  std::string sha1;    // empty: not listed
  std::uint64_t size;  // 0: not listed
};

// The loader document's libraries that apply here, then the install part's, each path once.
Result<std::vector<MadeJar>> made_jars(const fs::path& libraries, const LoaderProfile& profile,
                                       const Platform& platform) {
  // Only the loader document's libraries are filtered by platform; the install part's are all
  // taken, whatever rules they carry.
  std::vector<const Library*> libs = platform_libraries(profile.profile.libraries, platform);
  for (const Library& lib : profile.install.libraries)
    libs.push_back(&lib);
  std::vector<MadeJar> out;
  std::set<fs::path> seen;
  for (const Library* lib : libs) {
    if (!lib->downloads || !lib->downloads->artifact) continue;
    const Artifact& a = *lib->downloads->artifact;
    if (!made_by_install(a)) continue;
    PM_TRY(fs::path file, library_artifact_path(libraries, a.path));
    // When two libraries name the same path, the first one's digest and size are the ones checked.
    // The loader document's entries therefore come before the install part's.
    if (seen.insert(file).second) out.push_back({lib->name, std::move(file), a.sha1, a.size});
  }
  return out;
}

// The first of the jars that is not there as the install should have made it: why, for the log
// and for the player.
struct MadeFlaw {
  std::string why;
  std::string text;
};

// Gives nothing when all jars are right. Otherwise it stops at the first bad one in list order,
// though sizes and digests have been gathered for all of them by then.
runtime::Task<std::optional<MadeFlaw>> first_wrong_made(std::vector<MadeJar> jars) {
  if (jars.empty()) co_return std::nullopt;
  std::vector<fs::path> files;
  for (const MadeJar& j : jars)
    files.push_back(j.file);
  // The lambda takes its own copy of the list, so `files` can be moved into `sha1_files`
  // afterwards.
  auto sizes = [files] {
    std::vector<std::optional<std::uint64_t>> out;
    for (const fs::path& f : files) {
      std::error_code ec;
      // `symlink_status` does not follow links, so a symbolic link in the jar's place is reported
      // as missing even when it points to a good file.
      bool regular = fs::is_regular_file(fs::symlink_status(f, ec));
      std::uint64_t size = regular ? fs::file_size(f, ec) : 0;
      out.push_back(regular && !ec ? std::optional<std::uint64_t>(size) : std::nullopt);
    }
    return out;
  };
  std::vector<std::optional<std::uint64_t>> present = co_await runtime::blocking(sizes);
  std::vector<Result<std::string>> digests = co_await sha1_files(std::move(files));
  for (std::size_t i = 0; i < jars.size(); ++i) {
    const MadeJar& j = jars[i];
    const std::string where = fmt::format("{} ({})", j.name, path_text(j.file));
    if (!present[i] || !digests[i].ok()) {
      co_return MadeFlaw{
          fmt::format("{} is missing", where),
          fmt::format("нет библиотеки {}: её должна была сделать установка загрузчика", where)};
    }
    std::string en;
    std::string ru;
    // The size is compared first and the digest only when the size agrees or is not listed. With
    // 100 listed and 90 on disk the reason reads "90 bytes, not 100". A jar listed with neither
    // size nor digest only has to be a readable regular file.
    if (j.size != 0 && *present[i] != j.size) {
      en = fmt::format("{} bytes, not {}", *present[i], j.size);
      ru = fmt::format("{} байт вместо {}", *present[i], j.size);
    } else if (!j.sha1.empty() && !digest_equal(*digests[i], j.sha1)) {
      en = fmt::format("SHA-1 {}, not {}", *digests[i], j.sha1);
      ru = fmt::format("SHA-1 {} вместо {}", *digests[i], j.sha1);
    } else {
      continue;
    }
    co_return MadeFlaw{
        fmt::format("{} has {}", where, en),
        fmt::format("библиотека {} не та, что должна была сделать установка загрузчика: {}", where,
                    ru)};
  }
  co_return std::nullopt;
}

}  // namespace

// The schema number is looked at before the Minecraft version, so a profile of another schema is
// reported as unsupported and not as built for the wrong game. `address` only serves the parse
// error's context.
Result<LoaderProfile> read_loader_profile(std::string_view body, const std::string& address,
                                          std::string_view minecraft) {
  auto parsed = json::from_text<LoaderProfile>(body);
  if (!parsed.ok())
    return json::to_core_error(json::document_context(address, kLoaderProfileKind.name),
                               parsed.error());
  LoaderProfile profile = std::move(parsed).value();
  if (profile.schema != 1) {
    return CoreError::other(
        fmt::format("профиль загрузчика версии {} не поддерживается, ожидалась 1", profile.schema));
  }
  if (profile.minecraft != minecraft) {
    return CoreError::other(
        fmt::format("профиль загрузчика собран под Minecraft {}, а сборка объявляет {}",
                    profile.minecraft, minecraft));
  }
  return profile;
}

// Picks the one line of a failed Java program's output worth showing. The last usable line wins,
// because Java prints the innermost cause at the end of a trace. Given "Caused by:
// java.io.IOException: disk full", then "at a.B.c" and "... 3 more", the result is
// "java.io.IOException: disk full". Standard output is used only when standard error has no usable
// line, and the result is empty when neither has one.
std::string processor_failure_line(std::string_view err, std::string_view out) {
  for (std::string_view stream : {err, out}) {
    std::string_view last;
    std::string_view rest = stream;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = trim_white_space(rest.substr(0, end));
      // Without a further newline `end` is `npos`: the line was the whole rest, and emptying
      // `rest` ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // A stack frame or the count of frames left out says nothing of what went wrong.
      bool frame = line.starts_with("at ") || (line.starts_with("... ") && line.ends_with(" more"));
      if (!line.empty() && !frame) last = line;
    }
    if (last.empty()) continue;
    constexpr std::string_view kCausedBy = "Caused by: ";
    constexpr std::string_view kInThread = "Exception in thread \"";
    if (last.starts_with(kCausedBy)) {
      last.remove_prefix(kCausedBy.size());
    } else if (last.starts_with(kInThread)) {
      // The thread name is cut off up to its closing quote and the space after it: `Exception in
      // thread "main" java.lang.Error: x` becomes `java.lang.Error: x`. Without that closing quote
      // the line stays whole.
      std::size_t close = last.find("\" ", kInThread.size());
      if (close != std::string_view::npos) last.remove_prefix(close + 2);
    }
    return utf8_lossy(last);
  }
  return {};
}

// Address and game version are copied before the first suspension, so `manifest` is not read after
// it.
runtime::Task<Result<LoaderProfile>> fetch_loader_profile(const Manifest& manifest) {
  std::string address = manifest.loader.profile;
  std::string minecraft = manifest.minecraft;
  auto body = co_await fetch_signed(address, bounds::kLoaderProfile, kLoaderProfileKind);
  if (!body.ok()) co_return std::move(body).error();
  co_return read_loader_profile(*body, address, minecraft);
}

// Loader "x", version "1.2" and name "DATA" give the file "x-1.2-DATA" in the meta folder. All
// three parts come from the profile, so the joined name must pass `require_file_name` before a
// path is built from it.
Result<fs::path> loader_data_file(const fs::path& data_root, const LoaderProfile& profile,
                                  std::string_view name) {
  std::string file = fmt::format("{}-{}-{}", profile.loader, profile.version, name);
  PM_TRY_VOID(require_file_name(file, "data"));
  return meta_dir(data_root) / file;
}

// Fetches the install part's libraries and data files in one batch. The returned map goes from
// data name to local path and is handed over only when the whole batch succeeded.
runtime::Task<Result<DownloadedData>> download_loader_files(fs::path data_root,
                                                            const LoaderProfile& profile,
                                                            std::shared_ptr<ProgressSink> sink) {
  const fs::path libraries = libraries_dir(data_root);
  std::vector<DownloadJob> jobs;
  DownloadedData files;
  // Every target is checked before the batch starts, so a profile that would write outside its
  // folders writes nothing at all.
  for (const Library& lib : profile.install.libraries) {
    if (!lib.downloads || !lib.downloads->artifact) continue;
    const Artifact& a = *lib.downloads->artifact;
    // The install programs make it: it is checked once they have run.
    if (made_by_install(a)) continue;
    PM_CO_TRY(fs::path target, library_artifact_path(libraries, a.path));
    // The profile is signed: its sizes are the community's word.
    jobs.push_back({a.url, std::move(target), a.sha1, a.size, true});
  }
  for (const auto& [name, value] : profile.install.data) {
    const auto* file = std::get_if<DataFile>(&value);
    // Library and literal values need no fetching; `processor_data` resolves them later.
    if (file == nullptr) continue;
    PM_CO_TRY(fs::path target, loader_data_file(data_root, profile, name));
    jobs.push_back({file->url, target, file->sha1, file->size, true});
    // The job above took a copy of `target`, so the path can be moved only now.
    files[name] = std::move(target);
  }
  Status done = co_await download_all(std::move(jobs), sink, ProgressStage::Loader);
  if (!done.ok()) co_return std::move(done).error();
  co_return files;
}

// Builds the table of placeholder values by name, without braces. The fixed names are set first,
// so a profile value under one of them replaces it.
Result<ProcessorData> processor_data(const fs::path& data_root, std::string_view game_version,
                                     const std::map<std::string, DataValue>& data,
                                     const DownloadedData& files) {
  const fs::path libraries = libraries_dir(data_root);
  ProcessorData out;
  out["SIDE"] = "client";
  out["MINECRAFT_JAR"] = path_text(version_jar_path(data_root, game_version));
  out["MINECRAFT_VERSION"] = std::string(game_version);
  out["ROOT"] = path_text(data_root);
  out["LIBRARY_DIR"] = path_text(libraries);
  for (const auto& [name, value] : data) {
    if (const auto* lib = std::get_if<DataLibrary>(&value)) {
      PM_TRY(fs::path p, library_path(libraries, lib->coordinate));
      out[name] = path_text(p);
    } else if (const auto* literal = std::get_if<DataLiteral>(&value)) {
      out[name] = literal->value;
    } else {
      // A file value has no path of its own here: it must be in the map that
      // `download_loader_files` returned for the same profile, or the whole table is refused.
      auto it = files.find(name);
      if (it == files.end())
        return CoreError::other(fmt::format("файл для data.{} не скачан", name));
      out[name] = path_text(it->second);
    }
  }
  return out;
}

// An argument wholly in square brackets is a Maven coordinate and becomes a path: "[a.b:c:1.0]"
// gives a/b/c/1.0/c-1.0.jar under the libraries folder. Placeholders inside the brackets are not
// expanded. Elsewhere each "{NAME}" from the table is replaced wherever it occurs, and a name the
// table lacks stays as written.
Result<std::string> substitute_processor_arg(std::string_view arg, const fs::path& libraries,
                                             const ProcessorData& data) {
  if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') {
    PM_TRY(fs::path p, library_path(libraries, arg.substr(1, arg.size() - 2)));
    return path_text(p);
  }
  std::string out(arg);
  for (const auto& [key, value] : data) {
    const std::string placeholder = "{" + key + "}";
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot keep the loop running for ever.
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

// Reads entries in archive order until the manifest turns up. A jar without a manifest gives an
// archive error, and a manifest without the key a plain one, so the two cases can be told apart.
Result<std::string> read_main_class(const fs::path& jar) {
  PM_TRY(auto reader,
         ArchiveReader::open(jar, ArchiveKind::Zip,
                             {.entry = bounds::kJarDocument, .whole = bounds::kJarDocument}));
  for (;;) {
    PM_TRY(auto entry, reader->next());
    if (!entry) {
      return CoreError::archive(jar, SourceError::plain("в архиве нет META-INF/MANIFEST.MF"));
    }
    if (entry->name != "META-INF/MANIFEST.MF") continue;
    PM_TRY(std::string text, reader->read_all(bounds::kJarDocument, jar));
    if (!is_valid_utf8(text)) {
      return CoreError::io(jar, SourceError::plain("stream did not contain valid UTF-8"));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Manifest lines may end in CR LF; the split at the newline leaves the CR behind.
      if (line.ends_with('\r')) line.remove_suffix(1);
      constexpr std::string_view kKey = "Main-Class:";
      if (line.starts_with(kKey)) return std::string(trim_white_space(line.substr(kKey.size())));
    }
    return CoreError::other(fmt::format("в манифесте {} нет Main-Class", path_text(jar)));
  }
}

// The name carries loader and version but not the digest. A profile published anew thus finds the
// old mark under the same name and rejects it by its content.
Result<fs::path> processors_mark(const fs::path& data_root, const LoaderProfile& profile) {
  std::string file = fmt::format("{}-{}-processors.done", profile.loader, profile.version);
  PM_TRY_VOID(require_file_name(file, "loader"));
  return meta_dir(data_root) / file;
}

// `profile` is held by reference across suspensions, and `selected` points into it, so the caller
// must keep it alive until the task has finished. The other arguments are the task's own copies.
// `limit` applies to each program separately, not to the whole run.
runtime::Task<Status> run_processors(fs::path data_root, std::string game_version,
                                     const LoaderProfile& profile, DownloadedData files,
                                     fs::path java, std::shared_ptr<ProgressSink> sink,
                                     Platform platform, std::chrono::milliseconds limit) {
  PM_CO_TRY(ProcessorData data,
            processor_data(data_root, game_version, profile.install.data, files));
  const fs::path libraries = libraries_dir(data_root);
  PM_CO_TRY(std::vector<MadeJar> made, made_jars(libraries, profile, platform));
  std::vector<const Processor*> selected;
  for (const Processor& p : profile.install.processors) {
    if (selected_for_client(p)) selected.push_back(&p);
  }
  if (selected.empty()) {
    loader_log().info("no processors for the client");
    // With no program to run, nothing here could make a missing jar, so a flaw is an error at once
    // and not a reason to run again.
    if (auto wrong = co_await first_wrong_made(made)) co_return CoreError::other(wrong->text);
    co_return Status{};
  }

  // A profile without a PATCHED value has no patched client, and both checks for one are then
  // skipped.
  std::optional<std::string> patched;
  if (auto it = data.find("PATCHED"); it != data.end()) patched = it->second;
  PM_CO_TRY(const fs::path mark, processors_mark(data_root, profile));

  // The proof that the programs' work is done: every listed output right, the mark where a
  // program lists none, and the patched client there.
  std::vector<Output> listed;
  bool needs_mark = false;
  for (const Processor* p : selected) {
    PM_CO_TRY(std::vector<Output> outputs, outputs_of(*p, libraries, data));
    // One program without outputs is enough to require the mark. The outputs the others list are
    // still checked as well.
    if (outputs.empty()) needs_mark = true;
    listed.insert(listed.end(), outputs.begin(), outputs.end());
  }
  // The checks go from cheap to costly, each made only while the proof still holds: file presence,
  // the small mark, then hashing the outputs and the made jars.
  bool proven = !patched || is_regular_file(*patched);
  if (proven && needs_mark) {
    auto read_mark = [mark] {
      std::string text;
      // A failed read is turned into an empty text, which never equals `mark_text`, so a missing
      // or unreadable mark means "not proven" and not an error.
      if (platform::read_file(mark, text)) text.clear();
      return text;
    };
    std::string present = co_await runtime::blocking(read_mark);
    proven = present == mark_text(profile);
  }
  if (proven && !listed.empty()) {
    auto wrong = co_await first_wrong_output(listed);
    proven = !wrong;
  }
  if (proven) {
    // The outputs may be right while a jar the install should have made is gone or changed. Here
    // that only leads to a new run, which can put it right.
    if (auto wrong = co_await first_wrong_made(made)) {
      loader_log().info("{}: running the install programs again", wrong->why);
      proven = false;
    }
  }
  if (proven) {
    if (patched) {
      loader_log().info("the patched client is already in place: {}", *patched);
    } else {
      loader_log().info("the loader's install programs have run already");
    }
    report_loader(sink, 1, 1);
    co_return Status{};
  }

  // From here on the old mark would vouch for work that is being redone.
  auto drop_mark = [mark]() -> std::error_code {
    std::error_code ec;
    fs::remove(mark, ec);
    return ec;
  };
  // A mark that was never there is no error, since `fs::remove` then leaves `ec` clear. One that
  // cannot be removed stops the task before any program starts.
  std::error_code dropped = co_await runtime::blocking(drop_mark);
  if (dropped) co_return CoreError::io(mark, dropped);

  const std::size_t n = selected.size();
  // Programs run one at a time in the profile's order, and each one's outputs are checked before
  // the next starts. The first failure ends the task with no mark on disk.
  for (std::size_t i = 0; i < n; ++i) {
    const Processor& p = *selected[i];
    const std::string label = library_label(p.jar);
    report_loader(sink, i, n, label);
    std::vector<std::string> class_path;
    for (const std::string& entry : p.classpath) {
      PM_CO_TRY(fs::path jar, library_path(libraries, entry));
      class_path.push_back(path_text(jar));
    }
    PM_CO_TRY(fs::path jar, library_path(libraries, p.jar));
    // The program's own jar goes last on the class path, behind its dependencies. Its manifest
    // supplies the main class, because Java ignores `-cp` when started with `-jar`.
    class_path.push_back(path_text(jar));

    // Exceptions are caught inside the blocking job, so a failure there comes back as an ordinary
    // error result.
    auto read = [jar]() -> Result<std::string> {
      try {
        return read_main_class(jar);
      } catch (const std::exception& e) {
        return CoreError::other(fmt::format("задача чтения манифеста упала: {}", e.what()));
      }
    };
    PM_CO_TRY(std::string main_class, co_await runtime::blocking(read));

    std::vector<std::string> args;
    for (const std::string& arg : p.args) {
      PM_CO_TRY(std::string expanded, substitute_processor_arg(arg, libraries, data));
      args.push_back(std::move(expanded));
    }
    std::string joined;
    for (const std::string& entry : class_path) {
      // The separator goes in front of every entry but the first: with ":" as separator, a.jar and
      // b.jar give "a.jar:b.jar".
      if (!joined.empty()) joined += platform.classpath_separator();
      joined += entry;
    }
    loader_log().info("processor {} -> {}", label, main_class);
    std::string shown = "[";
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (k > 0) shown += ", ";
      shown += debug_quote(args[k]);
    }
    shown += ']';
    loader_log().debug("arguments: {}", shown);

    ProcessSetup setup;
    setup.program = java;
    // The order matters: Java takes options only before the main class name and passes everything
    // after it to the program.
    setup.args = {"-cp", std::move(joined), std::move(main_class)};
    setup.args.insert(setup.args.end(), args.begin(), args.end());
    PM_CO_TRY(CapturedRun run, co_await run_captured(std::move(setup), limit));
    if (run.timed_out || !run.status.success()) {
      // The log gets both streams in full, while the player sees only the line picked from them.
      std::string text = utf8_lossy(run.err) + "\n" + utf8_lossy(run.out);
      loader_log().error("processor {} failed, its output:\n{}", label, trim_white_space(text));
      std::string shown_text = processor_failure_line(run.err, run.out);
      std::string why;
      if (run.timed_out) {
        // The conversion cuts off fractions: a limit of 10 minutes is shown as 10 minutes, while
        // 500 ms gives 0 minutes and is shown in milliseconds instead.
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
        why = minutes > 0 ? fmt::format("не завершился за {} мин и остановлен", minutes)
                          : fmt::format("не завершился за {} мс и остановлен", limit.count());
      } else if (run.status.signal) {
        // Killed from outside, it wrote nothing about it.
        why = fmt::format("остановлен сигналом {}", *run.status.signal);
      }
      // The reason for a stop stands above the program's own line, or alone when it wrote nothing.
      // An ordinary failing exit code adds no reason, so the text may then be empty.
      if (!why.empty()) shown_text = shown_text.empty() ? why : why + "\n" + shown_text;
      co_return CoreError::processor_failed(p.jar, std::move(shown_text));
    }
    // A successful exit code is not enough: the listed outputs must be there with their digests.
    // One that was not written counts as the program's failure, one with other content as a
    // checksum mismatch.
    PM_CO_TRY(std::vector<Output> outputs, outputs_of(p, libraries, data));
    if (!outputs.empty()) {
      auto wrong = co_await first_wrong_output(outputs);
      if (wrong) {
        const auto& [output, actual] = *wrong;
        if (!actual) {
          co_return CoreError::processor_failed(
              p.jar, fmt::format("процессор не записал {}", path_text(output.file)));
        }
        co_return CoreError::checksum_mismatch(output.file, output.sha1, *actual);
      }
    }
  }
  report_loader(sink, n, n);
  // Only the presence of the patched client is checked here; its digest was compared only if a
  // program lists it as an output.
  if (patched && !is_regular_file(*patched)) {
    co_return CoreError::other(
        fmt::format("процессор отработал, но пропатченный клиент не появился: {}", *patched));
  }
  // The programs have just run, so a flaw is now final. `made` is moved because this is its last
  // use.
  if (auto wrong = co_await first_wrong_made(std::move(made))) {
    co_return CoreError::other(wrong->text);
  }

  // Written last, beside its final name first: only a mark that is whole vouches for the run.
  auto write_mark = [mark, text = mark_text(profile)]() -> std::error_code {
    std::error_code made;
    fs::create_directories(mark.parent_path(), made);
    if (made) return made;
    fs::path temp = mark;
    temp += ".part";
    auto failed = platform::save_file(mark, temp, text, false);
    return failed ? failed->error : std::error_code();
  };
  std::error_code written = co_await runtime::blocking(write_mark);
  // The results have passed their checks by now, so an unwritten mark is worth a warning but does
  // not fail the installation.
  if (written) {
    loader_log().warn("could not write {}: {}; the install programs will run again next time",
                      path_text(mark), written.message());
  }
  co_return Status{};
}

}  // namespace pellomire::core

namespace pellomire::core::json {

namespace {

// The order is a contract: `decode_kind` switches on these indexes and `encode` looks names up by
// `v.index()`. It must match the order of the alternatives in `DataValue`, and a new kind has to
// be added in all of these places.
constexpr std::array<std::string_view, 3> kKinds{"file", "library", "literal"};

template <class V>
bool decode_variant(Cursor& sub, DataValue& out) {
  // Decoded into a fresh value first, so `out` keeps its old content when decoding fails.
  V v{};
  if (!json::decode(sub, v)) return false;
  out = std::move(v);
  return true;
}

bool decode_kind(Cursor& sub, std::size_t kind, DataValue& out) {
  switch (kind) {
    case 0:
      return decode_variant<DataFile>(sub, out);
    case 1:
      return decode_variant<DataLibrary>(sub, out);
    // Stands for index 2, since `kind_index` gives nothing beyond the table.
    default:
      return decode_variant<DataLiteral>(sub, out);
  }
}

// On false the error has been recorded in the cursor and `index` is untouched.
bool kind_index(Cursor& c, const Token& t, std::size_t& index) {
  if (t.kind != TokKind::String) return c.invalid_type(t, "variant identifier");
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == t.s) {
      index = i;
      return true;
    }
  }
  return c.fail(fmt::format("unknown variant `{}`, expected {}", t.s,
                            detail::one_of(kKinds.data(), kKinds.size())),
                &t);
}

}  // namespace

// Skips the whole value first, which moves `c` past it and marks its tokens as the range from
// `start` up to `end`. Once the kind is known, that range is read again through a second cursor
// that reports into the same error object.
bool Codec<DataValue>::decode(Cursor& c, DataValue& out) {
  if (c.at_end()) return c.fail_here("EOF while parsing a value");
  const Token* start = c.current();
  if (!c.skip_value()) return false;
  const Token* end = c.current();
  if (start->kind == TokKind::BeginArray) {
    // The kind first, then the variant's members in order: read those as the variant's own
    // array form, without the kind.
    if (start + 1 >= end || start[1].kind == TokKind::EndArray) {
      return c.fail("invalid length 0, expected internally tagged enum DataValue", start);
    }
    std::size_t kind = 0;
    if (!kind_index(c, start[1], kind)) return false;
    // Works on a copy without the kind: ["literal", "x"] is read as ["x"]. `sub` points into
    // `rest`, so the vector must live until the decoding is done.
    Tokens rest(start, end);
    rest.erase(rest.begin() + 1);
    Cursor sub(rest.data(), rest.data() + rest.size(), c.has_positions(), c.error());
    return decode_kind(sub, kind, out);
  }
  if (start->kind != TokKind::BeginObject) {
    return c.invalid_type(*start, "internally tagged enum DataValue");
  }
  // The object's own keys, at its first level.
  const Token* kind_token = nullptr;
  // Depth 1 means directly inside this object. In {"a": {"kind": "x"}, "kind": "file"} the inner
  // key is met at depth 2 and passed over, so the kind is "file" and no duplicate is reported.
  int depth = 0;
  for (const Token* t = start; t < end; ++t) {
    if (t->kind == TokKind::BeginObject || t->kind == TokKind::BeginArray) {
      ++depth;
    } else if (t->kind == TokKind::EndObject || t->kind == TokKind::EndArray) {
      --depth;
    } else if (depth == 1 && t->kind == TokKind::Key && t->s == "kind") {
      if (kind_token != nullptr) return c.fail("duplicate field `kind`", t);
      // The token after a key is its value; `skip_value` has already gone over the whole object,
      // so it lies within the range.
      kind_token = t + 1;
    }
  }
  // The error is placed at the closing brace, the point where the key can no longer follow.
  if (kind_token == nullptr) return c.fail("missing field `kind`", end - 1);
  std::size_t kind = 0;
  if (!kind_index(c, *kind_token, kind)) return false;
  // The variant's decoder gets the object from its opening brace, with the `kind` member still in
  // it.
  Cursor sub(start, end, c.has_positions(), c.error());
  return decode_kind(sub, kind, out);
}

// Writes the object form only, though `decode` also takes the array form. The kind comes first,
// then the members from the variant's own `Record` table, side by side in the same object.
void Codec<DataValue>::encode(Writer& w, const DataValue& v) {
  w.begin_object();
  w.key("kind");
  w.string(kKinds[v.index()]);
  auto members = [&w](const auto& variant) {
    using V = std::decay_t<decltype(variant)>;
    Record<V>::fields.each([&](const auto& f) {
      w.key(f.name);
      json::encode(w, variant.*(f.member));
    });
  };
  std::visit(members, v);
  w.end_object();
}

}  // namespace pellomire::core::json
