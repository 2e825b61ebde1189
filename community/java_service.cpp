/*
 * Answers Java runtime lookups over HTTP from one tar archive on disk, and builds small tars in
 * memory for the fault variants. The lookup route checks its parameters, then lists at most one
 * asset whose download link leads back to a route on the same host. One service object, shared by
 * the route handlers, loads the runtime and builds each variant at first use and keeps them under
 * its mutex. The checksum and size in a listing are therefore taken from the bytes the link
 * delivers, except for the variant that alters only the checksum.
 */
#include "community/java_service.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/atomic_file.hpp"
#include "community/blob.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

namespace fs = std::filesystem;

// Used both in the listing's links and, unescaped, as the start of a route's regex, so it must
// hold no characters special to a regex.
constexpr const char* kReleases = "/releases/download/";
// Each name except "wrong-checksum" needs a branch of its own in `hostile_java_archive`, which
// throws for a name it does not know.
constexpr const char* kVariants[] = {"wrong-checksum", "parent-entry", "absolute-symlink",
                                     "hard-link"};

// A hard link keeps the type AE_IFREG and sets `hard_link`; `data` is then its target and no
// content is written. `mode` does not count for folders, which get 0755.
struct TarEntry {
  std::string name;
  unsigned type;       // AE_IFDIR, AE_IFREG or AE_IFLNK
  std::string data{};  // a file's content, or a link's target
  unsigned mode = 0644;
  bool hard_link = false;  // a file entry that is a hard link to `data`
};

// Writes the entries in the order given and hands their names on unchanged: the variants depend on
// both, for paths with ".." and for links that must precede what uses them.
std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  auto check = [&](int rc) {
    // libarchive's codes fall as they get worse, so a warning passes while ARCHIVE_FAILED and
    // ARCHIVE_FATAL throw.
    if (rc < ARCHIVE_WARN)
      throw std::runtime_error(
          fmt::format("cannot write a tar: {}", archive_error_string(a.get())));
  };
  check(archive_write_set_format_pax_restricted(a.get()));
  check(archive_write_add_filter_gzip(a.get()));
  // No time in the gzip header: the same entries always make the same bytes.
  check(archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr));
  // Ends the output at the last compressed byte; otherwise the final block would be padded to the
  // full block size.
  check(archive_write_set_bytes_in_last_block(a.get(), 1));
  // Returning `n` reports the whole buffer as taken; a smaller count would mean a partial write.
  auto write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  check(archive_write_open(a.get(), &out, nullptr, write, nullptr));
  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.type == AE_IFDIR ? 0755 : e.mode);
    // A fixed time and owner keep the bytes, and so the checksum, independent of when and by whom
    // the archive is made.
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // Only a plain file has bytes after its header. Links and folders must declare size 0, or a
    // reader would expect data that never comes.
    const bool content = e.type == AE_IFREG && !e.hard_link;
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.data.c_str());
    if (e.hard_link) archive_entry_set_hardlink(entry.get(), e.data.c_str());
    archive_entry_set_size(entry.get(), content ? static_cast<la_int64_t>(e.data.size()) : 0);
    check(archive_write_header(a.get(), entry.get()));
    if (content && !e.data.empty() && archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
      check(ARCHIVE_FATAL);
  }
  // Closing flushes the end of the tar and of the gzip stream into `out`, so it must come before
  // the return; a failure here also still throws, which the deleter could not do.
  check(archive_write_close(a.get()));
  return out;
}

// What the build wrote beside the runtime: the JDK's own release lines.
std::map<std::string, std::string> read_release(const fs::path& file) {
  auto text = read_file(file);
  if (!text) {
    throw std::runtime_error(fmt::format(
        "the demo Java runtime is missing ({}): build the target pellomire_demo_java_runtime",
        file.string()));
  }
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // Takes one KEY=value per line: `JAVA_VERSION="17.0.15"` gives the value 17.0.15. Lines without
  // "=" are skipped, a repeated key keeps its last value, and the last line needs no newline.
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// Reads the leading digits and stops at the first other character: "6-LTS" gives 6, while an empty
// text gives 0.
int number(const std::string& s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Runtime {
  std::string java_version;  // 17.0.15
  int major = 0, minor = 0, security = 0, build = 0;
  std::string date;  // 2025-04-15
  std::string file;  // OpenJDK17U-jre_x64_linux_hotspot_17.0.15_6.tar.gz
  std::shared_ptr<const Blob> archive;
  std::string sha256;

  std::string semver() const { return fmt::format("{}+{}", java_version, build); }
  std::string release_name() const { return "jdk-" + semver(); }
  // The release name as it goes into a URL, with "+" escaped: jdk-17.0.15%2B6. Decoding turns it
  // back into `release_name()`, which the download route compares.
  std::string release_tag() const { return "jdk-" + java_version + "%2B" + std::to_string(build); }
};

// Throws when either file is missing or when the version lacks its "+build" part, so a `Runtime`
// that is returned has an archive, a checksum and a version.
Runtime load_runtime() {
  const fs::path dir = PELLOMIRE_DEMO_JAVA_RUNTIME_DIR;
  auto release = read_release(dir / "runtime.release");
  Runtime r;
  r.java_version = release["JAVA_VERSION"];
  const std::string runtime_version = release["JAVA_RUNTIME_VERSION"];
  const std::size_t plus = runtime_version.find('+');
  if (r.java_version.empty() || plus == std::string::npos)
    throw std::runtime_error("the demo Java runtime's release file names no version");
  r.build = number(runtime_version.substr(plus + 1));
  std::vector<std::string> parts;
  // Splits at the dots: "17.0.15" gives 17, 0 and 15. The loop adds at least one part, so
  // `parts[0]` exists; a bare "17" leaves minor and security at 0.
  for (std::size_t at = 0;;) {
    std::size_t dot = r.java_version.find('.', at);
    parts.push_back(r.java_version.substr(at, dot == std::string::npos ? dot : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  r.major = number(parts[0]);
  r.minor = parts.size() > 1 ? number(parts[1]) : 0;
  r.security = parts.size() > 2 ? number(parts[2]) : 0;
  r.date = release["JAVA_VERSION_DATE"];
  r.file = fmt::format("OpenJDK{}U-jre_x64_linux_hotspot_{}_{}.tar.gz", r.major, r.java_version,
                       r.build);
  auto bytes = read_file(dir / "runtime.tar.gz");
  if (!bytes) {
    throw std::runtime_error(fmt::format(
        "the demo Java runtime is missing ({}): build the target pellomire_demo_java_runtime",
        (dir / "runtime.tar.gz").string()));
  }
  // The checksum must be taken first, because the next line moves the bytes away.
  r.sha256 = sha256_hex(*bytes);
  r.archive = std::make_shared<const Blob>(std::move(*bytes));
  return r;
}

// Handlers may call this from several server threads at once. The mutex guards the two members
// filled on demand; `base_` is set once and only read.
class JavaService {
 public:
  explicit JavaService(std::string base) : base_(std::move(base)) {}

  // The reference stays valid after the lock is released because `runtime_` is never replaced once
  // set. A failed load throws and leaves it null, so the next call tries again.
  const Runtime& runtime() {
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::make_unique<Runtime>(load_runtime());
    return *runtime_;
  }

  // Builds a variant's archive once and then hands out the same one. The mutex is not recursive,
  // so this must not call `runtime()` while holding it.
  std::shared_ptr<const Blob> hostile(const std::string& variant) {
    std::lock_guard lock(mutex_);
    auto& slot = hostile_[variant];
    if (!slot) slot = std::make_shared<const Blob>(hostile_java_archive(variant));
    return slot;
  }

  // The list's one element for the runtime, or for the variant a fault asks for.
  OrderedJson asset(std::string_view variant) {
    const Runtime& r = runtime();
    std::string link = base_ + kReleases + r.release_tag() + "/" + r.file;
    std::string checksum = r.sha256;
    std::uint64_t size = r.archive->size();
    if (variant == "wrong-checksum") {
      // Link and size stay true, so the download succeeds and only the checksum comparison can
      // fail.
      checksum = sha256_hex("not the runtime archive");
    } else if (!variant.empty()) {
      // Link, checksum and size change together to describe the same bytes. The link keeps the
      // runtime's file name, which the /faults/java route insists on.
      auto bytes = hostile(std::string(variant));
      link = fmt::format("{}/faults/java/{}/{}", base_, variant, r.file);
      checksum = sha256_hex(bytes->bytes());
      size = bytes->size();
    }
    // "2025-04-15" becomes "2025-04-15T00:00:00Z"; a runtime without a date gets a fixed one.
    const std::string updated = r.date.empty() ? "2025-01-01T00:00:00Z" : r.date + "T00:00:00Z";
    OrderedJson package = OrderedJson::object();
    package["checksum"] = checksum;
    package["checksum_link"] = link + ".sha256.txt";
    package["download_count"] = 0;
    package["link"] = link;
    package["metadata_link"] = link + ".json";
    package["name"] = r.file;
    package["signature_link"] = link + ".sig";
    package["size"] = size;
    OrderedJson binary = OrderedJson::object();
    binary["architecture"] = "x64";
    binary["download_count"] = 0;
    binary["heap_size"] = "normal";
    binary["image_type"] = "jre";
    binary["jvm_impl"] = "hotspot";
    binary["os"] = "linux";
    binary["package"] = std::move(package);
    binary["project"] = "jdk";
    binary["scm_ref"] = r.release_name();
    binary["updated_at"] = updated;
    OrderedJson version = OrderedJson::object();
    version["build"] = r.build;
    version["major"] = r.major;
    version["minor"] = r.minor;
    version["openjdk_version"] = r.semver();
    version["security"] = r.security;
    version["semver"] = r.semver();
    OrderedJson a = OrderedJson::object();
    a["binary"] = std::move(binary);
    a["release_link"] = fmt::format("{}/releases/tag/{}", base_, r.release_tag());
    a["release_name"] = r.release_name();
    a["vendor"] = "eclipse";
    a["version"] = std::move(version);
    return a;
  }

 private:
  std::string base_;
  std::mutex mutex_;
  std::unique_ptr<Runtime> runtime_;
  std::map<std::string, std::shared_ptr<const Blob>> hostile_;
};

// An empty name is no variant here, so the lookup route tests for "no fault" first.
bool is_variant(std::string_view v) {
  for (const char* known : kVariants) {
    if (v == known) return true;
  }
  return false;
}

void not_found(httplib::Response& res) {
  res.status = 404;
  set_body(res, "not found", "text/plain; charset=utf-8");
}

}  // namespace

std::string hostile_java_archive(std::string_view variant) {
  std::vector<TarEntry> entries = {
      {"jdk/", AE_IFDIR},
      {"jdk/release", AE_IFREG, "JAVA_VERSION=\"17\"\n"},
  };
  if (variant == "parent-entry") {
    // From the unpacking folder, "jdk/.." leads back to that folder and the second ".." to its
    // parent, so "x" would land beside it.
    entries.push_back({"jdk/../../x", AE_IFREG, "written outside the runtime folder\n"});
  } else if (variant == "absolute-symlink") {
    entries.push_back({"jdk/lib/", AE_IFDIR});
    // The link must come before the file below: once it exists, that file's path resolves to
    // /tmp/pellomire-escaped.
    entries.push_back({"jdk/lib/outside", AE_IFLNK, "/tmp", 0777});
    entries.push_back(
        {"jdk/lib/outside/pellomire-escaped", AE_IFREG, "written through a symbolic link\n"});
  } else if (variant == "hard-link") {
    entries.push_back({"jdk/bin/", AE_IFDIR});
    entries.push_back({"jdk/bin/java", AE_IFREG, "#!/bin/sh\nexit 1\n", 0755});
    // The target is named by its path in the archive and is written earlier, so it exists when the
    // link is unpacked.
    entries.push_back({"jdk/bin/java-link", AE_IFREG, "jdk/bin/java", 0755, true});
  } else {
    throw std::invalid_argument(fmt::format("no hostile Java archive is called `{}`", variant));
  }
  return tar_gz(entries);
}

void register_java_service(Community& community) {
  Host& host = community.add_host(kJavaHost);
  // Each handler captures this pointer by value, which keeps the service alive as long as its
  // routes.
  auto service = std::make_shared<JavaService>(host.base());

  host.get(R"(/v3/assets/latest/([^/]+)/([^/]+))", [service](const httplib::Request& req,
                                                             httplib::Response& res,
                                                             const Host::Params& p) {
    const std::string& major = p[0];
    // The limit of four digits also keeps `number` from overflowing.
    if (major.empty() || major.size() > 4 ||
        major.find_first_not_of("0123456789") != std::string::npos)
      return set_json(res, nlohmann::json{{"errorMessage", "feature_version must be a number"}},
                      400);
    // The variant belongs to the request this thread is answering, so it has to be read inside the
    // handler. An unknown name answers 500 instead of passing for an ordinary listing.
    const std::string_view variant = Host::fault_variant();
    if (!variant.empty() && !is_variant(variant))
      return set_json(res, nlohmann::json{{"error", fmt::format("no variant `{}`", variant)}}, 500);
    // Only an absent parameter matches anything; "os=" with an empty value does not match "linux".
    auto matches = [&](const char* name, const char* value) {
      return !req.has_param(name) || req.get_param_value(name) == value;
    };
    OrderedJson list = OrderedJson::array();
    // With a 17 runtime, /17/hotspot lists one asset and /21/hotspot answers []. The runtime is
    // loaded for either, so when it is missing both fail.
    if (number(major) == service->runtime().major && p[1] == "hotspot" && matches("os", "linux") &&
        matches("architecture", "x64") && matches("image_type", "jre") &&
        matches("vendor", "eclipse"))
      list.push_back(service->asset(variant));
    set_json(res, list);
  });

  host.get(std::string(kReleases) + R"(([^/]+)/([^/]+))",
           [service](const httplib::Request&, httplib::Response& res, const Host::Params& p) {
             const Runtime& r = service->runtime();
             // The path arrives decoded: the "+" of the release's name stands as it is.
             if (p[0] != r.release_name()) return not_found(res);
             if (p[1] == r.file) return set_blob_body(res, r.archive, "application/x-gzip");
             if (p[1] != r.file + ".sha256.txt") return not_found(res);
             res.status = 200;
             // Hash, two spaces and file name: the line format that sha256sum writes and checks.
             set_body(res, r.sha256 + "  " + r.file + "\n", "text/plain");
           });

  host.get(R"(/faults/java/([^/]+)/([^/]+))",
           [service](const httplib::Request&, httplib::Response& res, const Host::Params& p) {
             // "wrong-checksum" has no archive of its own, and asking `hostile` for it would
             // throw.
             if (!is_variant(p[0]) || p[0] == "wrong-checksum" || p[1] != service->runtime().file)
               return not_found(res);
             set_blob_body(res, service->hostile(p[0]), "application/x-gzip");
           });
}

}  // namespace pellomire::community
