// The demo community's pack catalogue, served the same by both regions' file hosts:
//
//   GET /packs.json                      the pack index (public)
//   GET /packs/{id}/manifest.json        a pack's manifest (public)
//   GET ....sig                          beside each of them: base64 of its detached Ed25519
//                                        signature, made with the demo key
//   GET /packs/{id}/files/{path}         the pack's files: only with "Authorization: Bearer"
//                                        and the access token of a valid account (401 without
//                                        one); a testers-only pack's files only for testers (403)
//                                        (files the build makes, the authentication agent jar
//                                        authlib-injector.jar of the pack "main", under
//                                        files/built/)
//
// The routes of the index and the manifests' servers name game servers: in the served documents
// each route's address is the one set with `set_route_address` (the control endpoint's
// `PUT /control/routes/{pack}/{route}` {"host"?, "port"}), and until then, like every manifest's
// server, the community's port that refuses connections (game_servers.hpp); the templates' own
// addresses are never served. `DELETE /control/routes` puts every route back.
//
// The index and the manifests are templates in community/demo/ ("{files}" and "{api}" stand
// for the home region's file and API hosts); every file a manifest lists is a real file there
// ("source") or one the build makes ("built", in build/demo-game), and its SHA-1, size and
// address are filled in at start. The documents and their signatures
// are made at start by the same code as the signing tool and put into the file hosts' shared
// store, so a test can replace or remove either with `put_file` / `files()->remove` and put the
// demo back with `publish_demo_catalogue`.
//
// `publish_pack_revision` (or the control endpoint's POST /control/packs/{id}/revision) stands
// for the community's operator publishing a changed pack: new content for some of its files,
// files added or dropped, the manifest signed again.
//
// The demo key (community/demo-keys/pack.key) is the demo community's own; its public half goes
// into the settings file as "pack_pubkey" and equals the one in settings/demo.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellomire::community {

class Community;

// The demo key's public half: 44 characters of base64.
std::string demo_pack_public_key();

// Base64 of the detached Ed25519 signature of `bytes` (88 characters), made with the demo key.
std::string sign_with_demo_key(std::string_view bytes);

// Writes `file` followed by ".sig" with the signature of the file's bytes. Throws
// std::runtime_error naming the file when it cannot be read or the signature written.
void sign_file(const std::filesystem::path& file);

// `pellomire-community sign FILE`: the arguments after "sign"; gives the exit code.
int run_sign_tool(int argc, char** argv);

// Puts a document at `path` on the file hosts' shared store together with its signature at
// `path` followed by ".sig".
void publish_signed(Community& community, const std::string& path, const std::string& bytes);

// Puts the demo index and manifests, with their signatures, back as they were made at start.
void publish_demo_catalogue(Community& community);

// Publishes a new revision of a pack's manifest, signed with the demo key at the manifest's
// address; the next revision starts from this one. The change is a JSON object:
//   "files":  {path: text}  the new content of files the manifest lists (its parts' too)
//   "add":    [{"path", "content", "policy", "optional"?}]  new files of the pack
//   "remove": [path]        files the pack no longer has
// A new or changed file is served to signed-in players under its SHA-1, so what an older
// revision points at stays. Answers {"revision": N (the demo is 1), "manifest": address,
// "files": {path: sha1} of the new and changed files}. Throws std::out_of_range for a pack the
// catalogue lacks and std::invalid_argument for a change it cannot make (the text says why).
// Through the control endpoint: POST /control/packs/{id}/revision with the change as its body
// (404 and 400 with {"error"} for the two refusals).
nlohmann::json publish_pack_revision(Community& community, const std::string& pack_id,
                                     const nlohmann::json& change);

// Points a route of the demo index at a game server and publishes the index anew; false when the
// index has no such route.
bool set_route_address(Community& community, const std::string& pack, const std::string& route,
                       const std::string& host, std::uint16_t port);
// Every route of the demo index at one address, published anew.
void set_every_route_address(Community& community, const std::string& host, std::uint16_t port);
// Every route back at the port that refuses connections, published anew.
void reset_route_addresses(Community& community);

// Publishes the demo catalogue, serves the pack files on both file hosts and sets
// "pack_pubkey" in the settings file. Needs the file hosts' store, the account table and the
// game servers.
void register_catalogue(Community& community);

}  // namespace pellomire::community
