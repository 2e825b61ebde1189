/*
 * Keeps at most one update offer for a community, has its package signed by an external minisign
 * process, and serves the manifest and the bytes over HTTP. register_updates creates the service,
 * enters it in the module table and lets the route handlers share ownership of it. An offer is
 * checked and stored by offer(), signed by the first manifest() call after that, and handed out by
 * package() under the name the manifest gives. One mutex guards the offer, its bytes and the
 * cached signature, and these three change together, so a signature is not carried over to another
 * offer.
 */
#include "community/updates.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "community/atomic_file.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/json.hpp"
#include "community/module_state.hpp"

// POSIX leaves this declaration to the program; run_program passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace pellomire::community {

namespace {

namespace fs = std::filesystem;

// The demo community's own update-signing key (community/demo-keys/update.key, made once with
// `minisign -G -W`, without a password): it signs only what this demo offers, and the demo
// settings' update_pubkey is its public half. No real launcher build trusts it.
constexpr const char* kSecretKeyPath = PELLOMIRE_DEMO_UPDATE_KEY;
constexpr const char* kPublicKey = PELLOMIRE_DEMO_UPDATE_PUBKEY;
constexpr const char* kMinisign = PELLOMIRE_MINISIGN;

// A version goes into a file name and an address: semantic-version characters only.
bool is_plain_name(std::string_view s) {
  // Accepts 1 to 64 bytes. Characters such as '/', '%', '?' and the space are refused below, so a
  // value needs no escaping in the manifest's url.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // The ranges are spelled out because std::isalnum depends on the locale and must not be given
    // a negative char, which a UTF-8 byte can be.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The table is built on first use, so it does not depend on the order in which static objects of
// other sources are constructed.
ModuleTable<Updates>& update_table() {
  static ModuleTable<Updates> t;
  return t;
}

// Runs the program with `args` (no shell), its input empty and its output into `log`; the exit
// status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  // posix_spawn wants mutable char pointers, so the arguments are copied. argv points into these
  // strings, which must not be changed or moved until the spawn is done.
  std::vector<std::string> storage = args;
  for (auto& a : storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that asks for input reads end of file here instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added: stdout must already be the log when stderr is
  // duplicated from it, or error messages would go to the parent's stdout.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. PATH is not searched, so argv[0] has
  // to be a path to the program.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait; trying again keeps the exit status from being lost and the
  // child from staying a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with status 2 gives 2; a child killed by a signal gives -1, the same as one that did
  // not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Decided by the preprocessor, so building for an unlisted platform fails instead of offering
// packages under a wrong name.
std::string native_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
#error "name this machine's update platform"
#endif
}

// Writes the bytes into a folder of its own, lets minisign put the signature file beside them and
// reads that back as text.
std::string minisign_sign(const std::string& bytes, const std::string& trusted_comment,
                          const fs::path& work_dir) {
  if (trusted_comment.find('\n') != std::string::npos)
    throw std::invalid_argument("a trusted comment is one line");
  // The process id and the counter keep concurrent calls apart, also between processes that share
  // work_dir: sign-4242-0, then sign-4242-1.
  static std::atomic<unsigned> counter{0};
  fs::path dir = work_dir / fmt::format("sign-{}-{}", ::getpid(), counter++);
  fs::create_directories(dir);
  // Removes the folder on return and on a throw alike. The error_code overload keeps a failed
  // removal from throwing out of the destructor, which would end the program during unwinding.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  write_file_atomic(dir / "package", bytes, 0600);
  // The trusted comment is one argv element, so its spaces and tabs reach minisign unchanged.
  int rc = run_program({kMinisign, "-S", "-s", kSecretKeyPath, "-m", (dir / "package").string(),
                        "-x", (dir / "package.minisig").string(), "-t", trusted_comment},
                       dir / "minisign.log");
  if (rc != 0) {
    throw std::runtime_error(fmt::format("{} could not sign the update (status {}): {}", kMinisign,
                                         rc, read_file(dir / "minisign.log").value_or("")));
  }
  auto sig = read_file(dir / "package.minisig");
  if (!sig) throw std::runtime_error("minisign wrote no signature");
  return *sig;
}

// `offer` and `package` are set and cleared together under `m`, so an offer that is present
// implies a package pointer that is not null. `signature` belongs to the current offer or is
// empty.
struct Updates::Impl {
  explicit Impl(Community& c) : community(c) {}
  Community& community;
  mutable std::mutex m;
  std::optional<UpdateOffer> offer;  // its package moved into `package`
  std::shared_ptr<const std::string> package;
  std::optional<std::string> signature;  // base64 of the signature file, made on first use

  // Call with `m` held and an offer present: the optional is dereferenced unchecked. Version 1.2.0
  // for linux-x86_64 gives pellomire-1.2.0-linux-x86_64. The url, the default trusted comment and
  // the lookup in package() all take the name from here, so they agree.
  std::string file_name() const {
    if (offer->file_name) return *offer->file_name;
    return fmt::format("pellomire-{}-{}", offer->version, offer->platform);
  }
};

Updates::Updates(Community& community) : impl_(new Impl(community)) {}

Updates::~Updates() = default;

// The checks come before the lock and before any change, so a refused offer leaves the previous
// one standing.
void Updates::offer(UpdateOffer offer) {
  if (!is_plain_name(offer.version))
    throw std::invalid_argument("the version must be a plain name: letters, digits, . - + _");
  // Has to come before the name check, which refuses an empty string.
  if (offer.platform.empty()) offer.platform = native_platform();
  if (!is_plain_name(offer.platform))
    throw std::invalid_argument("the platform must be a plain name: letters, digits, . - + _");
  if (offer.file_name && !is_plain_name(*offer.file_name))
    throw std::invalid_argument("the file name must be a plain name: letters, digits, . - + _");
  if (offer.trusted_comment && offer.trusted_comment->find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a trusted comment is one line");
  // Shared and const, so a download in progress keeps its bytes when the offer is replaced. It is
  // built outside the lock to keep the locked part short.
  auto package = std::make_shared<const std::string>(std::move(offer.package));
  offer.package.clear();
  std::lock_guard lock(impl_->m);
  impl_->offer = std::move(offer);
  impl_->package = std::move(package);
  // Without this the next manifest would pair the new package with the old signature.
  impl_->signature.reset();
}

void Updates::withdraw() {
  std::lock_guard lock(impl_->m);
  impl_->offer.reset();
  impl_->package.reset();
  impl_->signature.reset();
}

// Unset notes and pub_date appear as null here, while manifest() leaves those members out.
Json Updates::to_json() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->offer) return Json{{"offer", nullptr}};
  const UpdateOffer& o = *impl_->offer;
  Json offer = {
      {"version", o.version},
      {"notes", o.notes ? Json(*o.notes) : Json(nullptr)},
      {"pub_date", o.pub_date ? Json(*o.pub_date) : Json(nullptr)},
      {"platform", o.platform},
      {"signature", o.wrong_signature ? "wrong" : "good"},
      {"size", impl_->package->size()},
      {"file_name", impl_->file_name()},
      {"trusted_comment", o.trusted_comment ? Json(*o.trusted_comment) : Json(nullptr)},
  };
  return Json{{"offer", offer}};
}

// The lock is held while minisign runs, so simultaneous first requests sign once and the offer
// cannot change between signing and caching. If signing throws, the cache stays empty and the next
// request tries again.
std::optional<Json> Updates::manifest(const std::string& files_base) {
  std::lock_guard lock(impl_->m);
  if (!impl_->offer) return std::nullopt;
  const UpdateOffer& o = *impl_->offer;
  if (!impl_->signature) {
    std::string comment = o.trusted_comment.value_or(fmt::format(
        "timestamp:{}\tfile:{}", static_cast<long long>(std::time(nullptr)), impl_->file_name()));
    // A wrong signature is a good one, by the right key, of other bytes.
    std::string signed_bytes = *impl_->package;
    // Only the copy is altered; package() goes on serving the original bytes, so verification
    // fails.
    if (o.wrong_signature) signed_bytes += "\nnot the package";
    impl_->signature = base64(
        minisign_sign(signed_bytes, comment, impl_->community.state_dir() / "update-signing"));
  }
  Json m = Json::object();
  m["version"] = o.version;
  if (o.notes) m["notes"] = *o.notes;
  if (o.pub_date) m["pub_date"] = *o.pub_date;
  // The url depends on the host that was asked, but the signature covers the bytes and the
  // comment, so one cached signature serves both hosts.
  m["platforms"][o.platform] = {
      {"url", files_base + "/updates/" + impl_->file_name()},
      {"signature", *impl_->signature},
  };
  return m;
}

std::optional<Updates::Package> Updates::package(const std::string& file_name) const {
  std::lock_guard lock(impl_->m);
  if (!impl_->offer || file_name != impl_->file_name()) return std::nullopt;
  return Package{impl_->package};
}

Updates& updates(const Community& community) {
  // The community's routes hold the service as long as the community lives.
  return update_table().get(community, "this community has no update service");
}

void register_updates(Community& community) {
  auto u = std::make_shared<Updates>(community);
  update_table().put(community, u);
  // This offer is not signed yet, so registering does not run minisign.
  u->offer(UpdateOffer{.version = PELLOMIRE_DEMO_LAUNCHER_VERSION,
                       .notes = "Текущая версия демо-сообщества",
                       .pub_date = "2026-01-01T00:00:00Z",
                       .package = "not a launcher: the demo's placeholder package\n"});
  community.set_setting("update_pubkey", kPublicKey);

  for (const char* name : {kEuFilesHost, kRuFilesHost}) {
    Host& host = community.host(name);
    std::string base = host.base();
    host.get("/latest.json",
             [u, base](const httplib::Request&, httplib::Response& res, const Host::Params&) {
               auto m = u->manifest(base);
               if (!m) return set_json(res, Json{{"error", "no update is offered"}}, 404);
               set_json(res, *m);
             });
    host.get(R"(/updates/([^/]+))",
             [u](const httplib::Request&, httplib::Response& res, const Host::Params& p) {
               auto package = u->package(p[0]);
               if (!package) return set_json(res, Json{{"error", "no such package"}}, 404);
               res.status = 200;
               auto bytes = package->bytes;
               // The callback holds its own shared pointer, so the bytes outlive the handler and a
               // later offer or withdrawal.
               set_generated_body(res, bytes->size(), "application/octet-stream",
                                  [bytes](std::uint64_t offset, char* out, std::size_t len) {
                                    std::copy_n(bytes->data() + offset, len, out);
                                  });
             });
  }

  community.add_control_route("GET", "/control/update",
                              [u](const httplib::Request&, httplib::Response& res,
                                  const Host::Params&) { set_json(res, u->to_json()); });
  community.add_control_route(
      "PUT", "/control/update",
      [u](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        // Optional parameters go through has_param so that an empty `notes=` stays distinct from
        // an absent one. An absent platform reads as empty, which offer() replaces with this
        // machine's.
        UpdateOffer o;
        o.version = req.get_param_value("version");
        if (req.has_param("notes")) o.notes = req.get_param_value("notes");
        if (req.has_param("pub_date")) o.pub_date = req.get_param_value("pub_date");
        o.platform = req.get_param_value("platform");
        std::string signature = req.get_param_value("signature");
        if (!signature.empty() && signature != "good" && signature != "wrong")
          return set_json(res, Json{{"error", "`signature` is `good` or `wrong`"}}, 400);
        o.wrong_signature = signature == "wrong";
        if (req.has_param("file_name")) o.file_name = req.get_param_value("file_name");
        if (req.has_param("trusted_comment"))
          o.trusted_comment = req.get_param_value("trusted_comment");
        o.package = req.body;
        try {
          u->offer(std::move(o));
        } catch (const std::invalid_argument& e) {
          return set_json(res, Json{{"error", e.what()}}, 400);
        }
        set_json(res, u->to_json());
      });
  community.add_control_route(
      "DELETE", "/control/update",
      [u](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        u->withdraw();
        // The answer is the same when there was no offer to withdraw.
        res.status = 204;
      });
}

}  // namespace pellomire::community
