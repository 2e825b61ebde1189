/*
 * Builds the demo pack catalogue from templates, signs its index and manifests, and serves the
 * pack files to signed-in players. Registration makes a route table and a catalogue state for the
 * community, and control requests later change them. A route change rebuilds the documents from
 * the templates with the new addresses, while a revision edits the current manifest kept in the
 * state; both end in the same signing step. The route table must exist before the first build,
 * because the build looks up addresses there. Both registries are keyed by the community's address
 * and have their own mutexes, apart from those of the table and the state.
 */
#include "community/catalogue.hpp"

#include <sodium.h>

#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "community/accounts.hpp"
#include "community/atomic_file.hpp"
#include "community/community.hpp"
#include "community/digest.hpp"
#include "community/file_store.hpp"
#include "community/game_servers.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

namespace fs = std::filesystem;

// The demo community's own signing key. It lives in the repository in the open so that anyone
// can run the demo; it signs the demo catalogue and nothing else, and no real build trusts it.
struct DemoKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// Reads the seed from the key file and derives the key pair from it. sodium_init gives 1 when the
// library is already initialised, so only a negative result is a failure.
DemoKey load_demo_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  const fs::path file = PELLOMIRE_DEMO_PACK_KEY;
  auto text = read_file(file);
  if (!text) throw std::runtime_error(fmt::format("cannot read the demo key {}", file.string()));
  // The first line that is neither a comment nor empty: base64 of the 32-byte seed.
  std::string seed_text;
  std::size_t start = 0;
  // Walks the text line by line; a last line without a newline ends at the text's size. With "#
  // key\nabc", the first line spans 0 to 5 and is skipped, the next starts at 6, and "abc" is
  // taken.
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    // The decoder below is given no characters to ignore, so a carriage return or space left at
    // the end would make it refuse the seed.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    seed_text = line;
    break;
  }
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::size_t seed_len = 0;
  // The end pointer is null, so the decoder fails unless it consumes the whole text. A shorter but
  // valid base64 text decodes without an error, which is why the length is compared as well.
  if (sodium_base642bin(seed.data(), seed.size(), seed_text.data(), seed_text.size(), nullptr,
                        &seed_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      seed_len != seed.size()) {
    throw std::runtime_error(fmt::format("{} holds no base64 seed of 32 bytes", file.string()));
  }
  DemoKey key;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Loads the key at the first use and keeps it for the whole process. If loading throws, the static
// stays uninitialised and the next call tries again.
const DemoKey& demo_key() {
  static const DemoKey key = load_demo_key();
  return key;
}

// ---------------------------------------------------------------------------------------------
// The demo catalogue built from its templates

struct Built {
  // Public documents (index, manifests) by path.
  std::map<std::string, std::string> documents;
  // Pack files by path, served only to a signed-in player.
  std::map<std::string, std::string> files;
  // Ids of the packs for testers only.
  std::set<std::string> tester_packs;
  // Each pack's manifest as published, by pack id: where its revisions start from.
  std::map<std::string, OrderedJson> manifests;
};

std::string manifest_path(const std::string& pack_id) {
  return fmt::format("/packs/{}/manifest.json", pack_id);
}

// The signature covers these exact bytes, indentation and final newline included. The first build
// and later revisions both take their text from here, so they share one form.
std::string manifest_text(const OrderedJson& manifest) {
  return manifest.dump(2) + "\n";
}

const fs::path& demo_dir() {
  static const fs::path dir = PELLOMIRE_DEMO_CATALOGUE_DIR;
  return dir;
}

std::string read_demo(const fs::path& relative) {
  auto bytes = read_file(demo_dir() / relative);
  if (!bytes) {
    throw std::runtime_error(
        fmt::format("cannot read the demo catalogue's {}", (demo_dir() / relative).string()));
  }
  return std::move(*bytes);
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, since an empty text matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Every text of the template with the host placeholders filled in.
void fill_hosts(OrderedJson& j, const std::string& files_base, const std::string& api_base) {
  // Recurses through arrays and the values of objects, changing texts in place. Member names,
  // numbers and other plain values stay as they are.
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    replace_all(s, "{files}", files_base);
    replace_all(s, "{api}", api_base);
    j = s;
  } else if (j.is_structured()) {
    for (auto& item : j)
      fill_hosts(item, files_base, api_base);
  }
}

// The content of a file that the build makes (build/demo-game), such as the demo pack's
// authentication agent jar.
std::string read_built(const std::string& name) {
  const fs::path file = fs::path(PELLOMIRE_DEMO_BUILT_DIR) / name;
  auto bytes = read_file(file);
  if (!bytes) {
    throw std::runtime_error(
        fmt::format("cannot read {} (build the target pellomire_demo_agent)", file.string()));
  }
  return std::move(*bytes);
}

// A template file entry as the manifest lists it: {"source" (a file of the pack's folder in
// community/demo) or "built" (the name of a file the build makes), "path", "policy",
// "optional"?}.
OrderedJson file_entry(const OrderedJson& in, const std::string& pack_id,
                       const std::string& files_base, Built& built) {
  // "built" wins when an entry has both members. A built file must be a bare name, while a source
  // may have folders below the pack's own. The ".." test looks at the whole text, so a name such
  // as "a..b" is refused too.
  const bool made = in.contains("built");
  const std::string source = in.at(made ? "built" : "source").get<std::string>();
  if (source.find("..") != std::string::npos || source.starts_with("/") ||
      (made && source.find('/') != std::string::npos))
    throw std::runtime_error(fmt::format("the demo file {} lies outside its pack", source));
  std::string bytes = made ? read_built(source) : read_demo(fs::path(pack_id) / source);
  // This path is both the key in the file store and the end of the address in the manifest. In the
  // pack "main", the built file "x.jar" gets "/packs/main/files/built/x.jar". A source has to
  // start with "files/" itself, or its path would not match the route that serves pack files.
  const std::string served =
      fmt::format("/packs/{}/{}{}", pack_id, made ? "files/built/" : "", source);
  // Only the members named here reach the published manifest, so the template's "source" and
  // "built" stay out of it.
  OrderedJson out;
  out["path"] = in.at("path");
  out["sha1"] = sha1_hex(bytes);
  out["size"] = bytes.size();
  out["url"] = files_base + served;
  out["policy"] = in.at("policy");
  if (in.contains("optional")) out["optional"] = in.at("optional");
  // Moving the bytes comes last because the digest and the size are taken from them above.
  built.files[served] = std::move(bytes);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Where the routes lead

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// The addresses given to the demo index's routes. The mutex guards the map; every build reads it
// and the control endpoints change it.
struct RouteTable {
  std::mutex mutex;
  // Set in make_route_table before the table is shared and not changed afterwards. It stands in
  // for routes that nobody has pointed elsewhere and for the manifests' servers.
  Address closed;
  // (pack id, route id) to the address served.
  std::map<std::pair<std::string, std::string>, Address> addresses;
};

// Maps each registered community to its table. The stop hook set in register_catalogue removes the
// entry, so a later community at the same address does not meet an old table.
struct RouteRegistry {
  std::mutex mutex;
  std::map<const Community*, std::shared_ptr<RouteTable>> by_community;
};

RouteRegistry& route_registry() {
  static RouteRegistry r;
  return r;
}

// Hands out shared ownership, so a caller can go on using the table after the registry's lock is
// released, even if the entry is erased meanwhile. Throws std::logic_error when register_catalogue
// has not run for this community.
std::shared_ptr<RouteTable> route_table(const Community& c) {
  RouteRegistry& r = route_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_community.find(&c);
  if (it == r.by_community.end()) throw std::logic_error("this community has no catalogue");
  return it->second;
}

void set_address(OrderedJson& j, const Address& a) {
  j["host"] = a.host;
  j["port"] = a.port;
}

// Makes the whole catalogue in memory without publishing it; any unreadable template or file
// throws before the caller has put anything out. The caller must not hold the route table's mutex,
// since it is locked here.
Built build_demo(const Community& c) {
  const std::string files_base = c.base(kEuFilesHost);
  const std::string api_base = c.base(kEuApiHost);
  auto routes = route_table(c);
  // Held while the index is filled in, so all its routes come from one state of the table. The
  // manifests need only the closed address, so the lock is released before their files are read
  // and hashed.
  std::unique_lock routes_lock(routes->mutex);
  Built built;
  OrderedJson index = OrderedJson::parse(read_demo("packs.json"));
  fill_hosts(index, files_base, api_base);
  for (OrderedJson& pack : index.at("packs")) {
    const std::string id = pack.at("id").get<std::string>();
    if (pack.contains("routes")) {
      for (OrderedJson& route : pack.at("routes")) {
        auto at = routes->addresses.find({id, route.at("id").get<std::string>()});
        // The template's own address is overwritten in either case; a route missing from the table
        // gets the closed port.
        set_address(route, at == routes->addresses.end() ? routes->closed : at->second);
      }
    }
  }
  routes_lock.unlock();
  for (const OrderedJson& pack : index.at("packs")) {
    const std::string id = pack.at("id").get<std::string>();
    if (pack.value("testers", false)) built.tester_packs.insert(id);
    OrderedJson manifest = OrderedJson::parse(read_demo(fs::path(id) / "manifest.json"));
    fill_hosts(manifest, files_base, api_base);
    // A "server" that is null or anything other than an object is left as the template has it.
    if (manifest.contains("server") && manifest.at("server").is_object())
      set_address(manifest.at("server"), routes->closed);
    // Replaces a template list by the manifest's form of it. As a side effect, file_entry collects
    // each file's bytes in `built.files`.
    auto entries = [&](OrderedJson& list) {
      OrderedJson out = OrderedJson::array();
      for (const OrderedJson& f : list)
        out.push_back(file_entry(f, id, files_base, built));
      list = std::move(out);
    };
    entries(manifest.at("files"));
    if (manifest.contains("parts")) {
      for (OrderedJson& part : manifest.at("parts")) {
        if (part.contains("files")) entries(part.at("files"));
      }
    }
    // The text is made before the manifest is moved into `manifests` on the next step, because the
    // move leaves nothing to print.
    built.documents[manifest_path(id)] = manifest_text(manifest);
    built.manifests[id] = std::move(manifest);
  }
  built.documents["/packs.json"] = index.dump(2) + "\n";
  return built;
}

// The checks run from account to pack to file: 401, then 403, then 404. Whether a path exists is
// therefore told only to a player who may have the pack. The store is asked for the whole request
// path, which must equal the key used when the file was put there.
void serve_pack_file(const Community& c, const FileStore& files,
                     const std::set<std::string>& tester_packs, const httplib::Request& req,
                     httplib::Response& res, const std::string& pack_id) {
  auto account = accounts(c).account_for_request(req);
  if (!account) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    set_body(res, "the pack's files are for signed-in players only", "text/plain; charset=utf-8");
    return;
  }
  if (tester_packs.count(pack_id) != 0 && !account->tester) {
    res.status = 403;
    set_body(res, "this pack is for testers only", "text/plain; charset=utf-8");
    return;
  }
  auto file = files.get(req.path);
  if (!file) {
    res.status = 404;
    set_body(res, "not found", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  set_body(res, file->bytes, file->content_type);
}

// What a running community's catalogue keeps: the pack files it serves and each pack's current
// manifest, which revisions change.
struct CatalogueState {
  // Guards `manifests` and `revisions`. A revision holds it from reading the current manifest
  // until the new one is published.
  std::mutex mutex;
  std::shared_ptr<FileStore> files = std::make_shared<FileStore>();
  std::map<std::string, OrderedJson> manifests;
  // The last revision number of each pack; a pack without an entry is still at the demo's own
  // manifest, which counts as 1.
  std::map<std::string, int> revisions;

  // Goes back to the given manifests and restarts the numbering. The file store is left alone, so
  // files of dropped revisions stay at their addresses.
  void reset(std::map<std::string, OrderedJson> start) {
    std::lock_guard lock(mutex);
    manifests = std::move(start);
    revisions.clear();
  }
};

// Holds weak pointers because the community's request handlers own the state. An entry here does
// not keep a state alive once those handlers are gone.
struct StateRegistry {
  std::mutex mutex;
  std::map<const Community*, std::weak_ptr<CatalogueState>> by_community;
};

StateRegistry& state_registry() {
  static StateRegistry r;
  return r;
}

// Gives null both for a community that was never registered and for one whose state has already
// been destroyed, so callers have to test the result.
std::shared_ptr<CatalogueState> catalogue_state(const Community& community) {
  StateRegistry& r = state_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_community.find(&community);
  return it == r.by_community.end() ? nullptr : it->second.lock();
}

// A path a revision names: relative, "/" between plain components.
bool is_revision_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With "a/b" the parts are 0 to 1 and 2 to 3; the start then becomes 4, past the size of 3,
    // and the loop ends. In "a//b" the second part is empty and the path is refused.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != part.npos) return false;
    start = end + 1;
  }
  return true;
}

// Every file list of the manifest: its own and its parts'.
template <class F>
void for_each_list(OrderedJson& manifest, F f) {
  // The lists are passed by reference, so the callback may edit or replace them. The manifest must
  // have its own "files"; a part may lack them.
  f(manifest.at("files"));
  if (manifest.contains("parts")) {
    for (OrderedJson& part : manifest.at("parts")) {
      if (part.contains("files")) f(part.at("files"));
    }
  }
}

// `where` names the item in the error text, which the control endpoint passes on with a 400.
std::string required_text(const nlohmann::json& j, const char* name, const std::string& where) {
  if (!j.contains(name) || !j.at(name).is_string())
    throw std::invalid_argument(fmt::format("{} needs the text `{}`", where, name));
  return j.at(name).get<std::string>();
}

}  // namespace

// Works on a copy of the manifest and gathers new bytes aside, so a change refused halfway leaves
// the store, the number and the published manifest untouched. The steps run as "files", "remove",
// "add", whatever their order in the JSON, so one change can drop a path and add it anew.
nlohmann::json publish_pack_revision(Community& community, const std::string& pack_id,
                                     const nlohmann::json& change) {
  auto state = catalogue_state(community);
  if (!state) throw std::logic_error("this community has no catalogue");
  if (!change.is_object()) throw std::invalid_argument("a revision is a JSON object");
  for (const auto& [key, value] : change.items()) {
    if (key != "files" && key != "add" && key != "remove")
      throw std::invalid_argument(fmt::format("unknown member `{}`", key));
  }
  const std::string files_base = community.base(kEuFilesHost);
  // Held until the end, so two revisions sent at once run one after the other and the second
  // starts from the first's manifest.
  std::lock_guard lock(state->mutex);
  auto current = state->manifests.find(pack_id);
  if (current == state->manifests.end())
    throw std::out_of_range(fmt::format("there is no pack `{}`", pack_id));
  OrderedJson manifest = current->second;

  // A revision's files are served under their digest, so no revision ever replaces the bytes
  // that an older manifest points at.
  std::map<std::string, std::string> stored;
  nlohmann::json changed = nlohmann::json::object();
  // Fills in an entry's digest, size and address and sets its bytes aside for storing. The entry
  // must already have its "path". For the path "config/a.txt" in the pack "main", the address ends
  // in "/packs/main/files/rev/", the SHA-1, then "/config/a.txt".
  auto place = [&](OrderedJson& entry, const std::string& bytes) {
    const std::string sha1 = sha1_hex(bytes);
    const std::string path = entry.at("path").get<std::string>();
    const std::string served = fmt::format("/packs/{}/files/rev/{}/{}", pack_id, sha1, path);
    entry["sha1"] = sha1;
    entry["size"] = bytes.size();
    entry["url"] = files_base + served;
    stored[served] = bytes;
    changed[path] = sha1;
  };

  if (change.contains("files")) {
    const auto& files = change.at("files");
    if (!files.is_object()) throw std::invalid_argument("`files` maps paths to their new text");
    for (const auto& [path, content] : files.items()) {
      if (!content.is_string())
        throw std::invalid_argument(fmt::format("the new content of {} is not a text", path));
      bool found = false;
      // The same path may stand in more than one list, for example in two parts, so the search
      // goes on after a match and updates every entry.
      for_each_list(manifest, [&](OrderedJson& list) {
        for (OrderedJson& entry : list) {
          if (entry.at("path") != path) continue;
          found = true;
          place(entry, content.get<std::string>());
        }
      });
      if (!found) throw std::invalid_argument(fmt::format("the pack lists no file {}", path));
    }
  }
  if (change.contains("remove")) {
    const auto& remove = change.at("remove");
    if (!remove.is_array()) throw std::invalid_argument("`remove` lists paths");
    for (const nlohmann::json& item : remove) {
      if (!item.is_string()) throw std::invalid_argument("`remove` lists paths");
      const std::string path = item.get<std::string>();
      std::size_t removed = 0;
      for_each_list(manifest, [&](OrderedJson& list) {
        // Rebuilds the list without the path, which keeps the order of the remaining entries and
        // avoids erasing from a list while walking it.
        OrderedJson kept = OrderedJson::array();
        for (OrderedJson& entry : list) {
          if (entry.at("path") == path) {
            ++removed;
          } else {
            kept.push_back(std::move(entry));
          }
        }
        list = std::move(kept);
      });
      if (removed == 0) throw std::invalid_argument(fmt::format("the pack lists no file {}", path));
    }
  }
  if (change.contains("add")) {
    const auto& add = change.at("add");
    if (!add.is_array()) throw std::invalid_argument("`add` lists new files");
    for (const nlohmann::json& file : add) {
      if (!file.is_object()) throw std::invalid_argument("a new file is a JSON object");
      const std::string path = required_text(file, "path", "a new file");
      if (!is_revision_path(path))
        throw std::invalid_argument(fmt::format("{} is no relative path inside the pack", path));
      const std::string content = required_text(file, "content", path);
      const std::string policy = required_text(file, "policy", path);
      if (policy != "managed" && policy != "default" && policy != "optional")
        throw std::invalid_argument(fmt::format("{}: unknown policy `{}`", path, policy));
      // The entry is built from checked members only, so others in the request do not reach the
      // manifest.
      OrderedJson entry;
      entry["path"] = path;
      entry["policy"] = policy;
      if (file.contains("optional")) entry["optional"] = required_text(file, "optional", path);
      place(entry, content);
      // New files go to the manifest's own list, not to that of a part.
      manifest.at("files").push_back(std::move(entry));
    }
  }

  // The bytes go into the store before the manifest that names them is published, so a player who
  // reads the new manifest finds its files there.
  for (auto& [served, bytes] : stored)
    state->files->put(served, std::move(bytes));
  int& revision = state->revisions[pack_id];
  // The map creates a missing number as 0, meaning the demo's revision 1 is current. The first
  // change thus gives 2, the next 3.
  revision = revision == 0 ? 2 : revision + 1;
  publish_signed(community, manifest_path(pack_id), manifest_text(manifest));
  // The manifest becomes the start of the next revision only after its text has been published;
  // moving it earlier would leave nothing to sign.
  current->second = std::move(manifest);
  return {{"revision", revision},
          {"manifest", files_base + manifest_path(pack_id)},
          {"files", std::move(changed)}};
}

std::string demo_pack_public_key() {
  const DemoKey& key = demo_key();
  return base64({reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size()});
}

std::string sign_with_demo_key(std::string_view bytes) {
  const DemoKey& key = demo_key();
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  // A detached Ed25519 signature always has the 64 bytes of the array, so its length is not asked
  // for.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), key.secret_key.data());
  return base64({reinterpret_cast<const char*>(sig.data()), sig.size()});
}

void sign_file(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  fs::path out = file;
  // Appends to the whole name instead of replacing the extension: "packs.json" gives
  // "packs.json.sig", the same pairing that publish_signed uses.
  out += ".sig";
  write_file_atomic(fs::absolute(out), sign_with_demo_key(*bytes));
}

int run_sign_tool(int argc, char** argv) {
  // The arguments start after the word "sign", so argv[0] is the file and not the program's name.
  // The exit code is 2 for a wrong number of arguments and 1 when signing fails.
  if (argc != 1) {
    std::cerr << "usage: pellomire-community sign FILE   (writes FILE.sig with the demo key)\n";
    return 2;
  }
  try {
    sign_file(argv[0]);
  } catch (const std::exception& e) {
    std::cerr << "pellomire-community sign: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Signs the very bytes it stores. Any path that does not end in ".json" is served as plain text.
void publish_signed(Community& community, const std::string& path, const std::string& bytes) {
  const std::string type = path.ends_with(".json") ? "application/json" : "text/plain";
  community.put_file(kEuFilesHost, path, bytes, type);
  community.put_file(kEuFilesHost, path + ".sig", sign_with_demo_key(bytes), "text/plain");
}

// Builds from the templates with the current route addresses, so every pack's revisions are
// dropped and numbering restarts. The pack files are not stored again: registration put them
// there, and revisions use other paths.
void publish_demo_catalogue(Community& community) {
  Built built = build_demo(community);
  for (const auto& [path, bytes] : built.documents)
    publish_signed(community, path, bytes);
  if (auto state = catalogue_state(community)) state->reset(std::move(built.manifests));
}

bool set_route_address(Community& community, const std::string& pack, const std::string& route,
                       const std::string& host, std::uint16_t port) {
  auto routes = route_table(community);
  {
    // The block ends the lock before publishing, because build_demo locks the same mutex and
    // std::mutex cannot be locked twice by one thread. Only routes already in the table can be
    // set; for others nothing is published.
    std::lock_guard lock(routes->mutex);
    auto at = routes->addresses.find({pack, route});
    if (at == routes->addresses.end()) return false;
    at->second = Address{host, port};
  }
  publish_demo_catalogue(community);
  return true;
}

void set_every_route_address(Community& community, const std::string& host, std::uint16_t port) {
  auto routes = route_table(community);
  {
    // Released before publishing for the same reason as in set_route_address. All routes change
    // under one lock, and the catalogue is built once instead of once for each route.
    std::lock_guard lock(routes->mutex);
    for (auto& [key, address] : routes->addresses)
      address = Address{host, port};
  }
  publish_demo_catalogue(community);
}

void reset_route_addresses(Community& community) {
  auto routes = route_table(community);
  set_every_route_address(community, routes->closed.host, routes->closed.port);
}

namespace {

void add_route_control(Community& community) {
  community.add_control_route(
      "PUT", "/control/routes/([^/]+)/([^/]+)",
      [&community](const httplib::Request& req, httplib::Response& res, const Host::Params& p) {
        // With exceptions turned off, a broken body gives a discarded value; that is no object, so
        // it gets the same 400 as a wrong port.
        OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
        // The order matters: the type and the member are checked before the value is read. The
        // range is tested on 64 bits, since narrowing first would turn 65537 into 1 and let it
        // pass.
        const bool port_ok =
            body.is_object() && body.contains("port") && body["port"].is_number_unsigned() &&
            body["port"].get<std::uint64_t>() >= 1 && body["port"].get<std::uint64_t>() <= 65535;
        const bool host_ok =
            port_ok && (!body.contains("host") ||
                        (body["host"].is_string() && !body["host"].get<std::string>().empty()));
        if (!host_ok) {
          set_json(res,
                   OrderedJson{{"error", "give a `port` (1 to 65535) and, if you like, a `host`"}},
                   400);
          return;
        }
        std::string host = body.value("host", std::string("127.0.0.1"));
        if (!set_route_address(community, p[0], p[1], host, body["port"].get<std::uint16_t>())) {
          set_json(res,
                   OrderedJson{
                       {"error", fmt::format("the demo index has no route {} of {}", p[1], p[0])}},
                   404);
          return;
        }
        res.status = 204;
      });
  community.add_control_route(
      "DELETE", "/control/routes",
      [&community](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        reset_route_addresses(community);
        res.status = 204;
      });
}

// Every route of the demo index, pointing at the closed port.
std::shared_ptr<RouteTable> make_route_table(Community& community) {
  // The pairs of pack and route found here are the only ones set_route_address accepts later,
  // since nothing else adds to the map. The game servers must be registered first, as they supply
  // the closed port.
  auto table = std::make_shared<RouteTable>();
  table->closed = Address{"127.0.0.1", game_servers(community).closed_port()};
  OrderedJson index = OrderedJson::parse(read_demo("packs.json"));
  for (const OrderedJson& pack : index.at("packs")) {
    if (!pack.contains("routes")) continue;
    for (const OrderedJson& route : pack.at("routes"))
      table->addresses[{pack.at("id").get<std::string>(), route.at("id").get<std::string>()}] =
          table->closed;
  }
  return table;
}

}  // namespace

// The order of steps matters: the route table comes first because build_demo throws without it,
// and the state is filled before the handlers that capture it are added.
void register_catalogue(Community& community) {
  {
    RouteRegistry& r = route_registry();
    std::lock_guard lock(r.mutex);
    r.by_community[&community] = make_route_table(community);
  }
  community.add_stop_hook([c = &community] {
    RouteRegistry& r = route_registry();
    std::lock_guard lock(r.mutex);
    r.by_community.erase(c);
  });
  add_route_control(community);
  community.set_setting("pack_pubkey", demo_pack_public_key());
  Built built = build_demo(community);
  for (const auto& [path, bytes] : built.documents)
    publish_signed(community, path, bytes);

  auto state = std::make_shared<CatalogueState>();
  for (auto& [path, bytes] : built.files)
    state->files->put(path, std::move(bytes));
  state->reset(std::move(built.manifests));
  {
    StateRegistry& r = state_registry();
    std::lock_guard lock(r.mutex);
    // Clears out entries whose communities are gone, since no stop hook removes them from this
    // registry. Erasing gives the next iterator, so the loop steps forward by itself only when it
    // keeps an entry.
    for (auto it = r.by_community.begin(); it != r.by_community.end();) {
      it = it->second.expired() ? r.by_community.erase(it) : std::next(it);
    }
    r.by_community[&community] = state;
  }

  // One unchanging set is shared by the handlers of both hosts. It is fixed at registration, so a
  // later publication does not change which packs are for testers.
  auto tester_packs = std::make_shared<const std::set<std::string>>(std::move(built.tester_packs));
  // Both hosts use the same state, so a file added by a revision is served by either. The
  // handlers' copies of the pointer also keep that state alive.
  for (const char* name : {kEuFilesHost, kRuFilesHost}) {
    community.host(name).get(
        R"(/packs/([^/]+)/files/.+)",
        [&community, state, tester_packs](const httplib::Request& req, httplib::Response& res,
                                          const Host::Params& p) {
          serve_pack_file(community, *state->files, *tester_packs, req, res, p[0]);
        });
  }

  community.add_control_route("POST", R"(/control/packs/([^/]+)/revision)",
                              [&community, state](const httplib::Request& req,
                                                  httplib::Response& res, const Host::Params& p) {
                                nlohmann::json change =
                                    nlohmann::json::parse(req.body, nullptr, false);
                                // The exception type picks the answer: an unknown pack gives 404,
                                // a body or change that cannot be used gives 400.
                                try {
                                  if (change.is_discarded())
                                    throw std::invalid_argument("the body is not JSON");
                                  set_json(res, publish_pack_revision(community, p[0], change));
                                } catch (const std::out_of_range& e) {
                                  set_json(res, {{"error", e.what()}}, 404);
                                } catch (const std::invalid_argument& e) {
                                  set_json(res, {{"error", e.what()}}, 400);
                                }
                              });
}

}  // namespace pellomire::community
