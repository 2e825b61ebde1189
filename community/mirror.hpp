// The game mirror: the game maker's version-manifest, document, library and asset services on
// the community's host "mirror", at their standard paths with the host replaced, so that any
// launcher can install from it:
//
//   GET /mc/game/version_manifest_v2.json   the version manifest
//   GET /v1/packages/{sha1}/{id}.json       version documents and asset indexes
//   GET /v1/objects/{sha1}/client.jar       client jars
//   GET /v1/objects/{sha1}/{file}           logging configurations
//   GET /libraries/{maven path}             libraries and natives jars
//   GET /{first two hex digits}/{hash}      asset objects
//
// The manifest is the published one (community/game-data) with every address moved to this host.
// The versions 1.5.2, 1.7.10, 1.12.2, 1.20.1 and 1.21.4 are served: their published documents
// with every address moved here and every SHA-1 and size recomputed down the chain (manifest,
// version document, asset index, objects; client jar, libraries, natives, logging
// configuration). So is 26.1, a version of the new numbering whose document is made from
// 1.21.4's (kDerivedVersions): its own id, release time and data version, and Java 17, the
// only Java these machines have. The other versions of the manifest, and the server jars and
// mappings the documents name, answer 404. What the files hold:
//   - libraries: stored ZIPs of the sizes the documents list (a manifest and generated content);
//     natives jars hold native-looking files for their system beside a META-INF folder, at the
//     top for the old natives classifiers and under {os}/{arch}/ for the newer natives jars;
//   - client jars: META-INF/MANIFEST.MF, version.json (with `world_version` for the versions
//     that have a data version) and the demo game's classes (community/game, compiled at build
//     time);
//   - logging configurations: the published files (client-1.21.2.xml, of which no copy was
//     found, holds client-1.12.xml);
//   - asset indexes: the published ones of 1.7.10 and 1.12, the legacy index's objects for
//     pre-1.6, and generated ones of the modern shape for 5 (1.20.1) and 19 (1.21.4, which shares
//     most of 5's objects); the objects are generated content, and objects that share a hash in
//     a published index share one here too.
//
// Faults, through the fault table's `variant` on the manifest's path
// ("/mc/game/version_manifest_v2.json"):
//   "natives-bomb"  the manifest leads every version with legacy natives jars (1.5.2, 1.7.10,
//                   1.12.2) to a document of its own whose natives jars are all one bomb: a jar
//                   of some 3 MB holding liblwjgl64.so, 3 GiB of deflated zeros, as its headers
//                   say. Document and jar are listed with their true SHA-1 and size, so a
//                   launcher gets as far as unpacking the jar. They are served at
//                   /faults/natives-bomb/..., whatever the fault table holds.
//
// Two scales of assets: `small` (the default, for tests: the generated indexes hold a few dozen
// objects of under 2 MB in all, and the published indexes' objects are cut to 2 KiB) and `full`
// (for benchmarks and the demo: about 4,000 objects of several hundred MB in the generated
// indexes, the published indexes' real sizes). The scale is chosen at start (`Options`,
// `pellomire-community --full-assets`) or through the control endpoint:
//   GET /control/mirror                  {"assets": "small"|"full", "versions": {id: {
//                                        "asset_index", "objects", "bytes"}}}
//   PUT /control/mirror?assets=full      switches (making that scale's content first) and
//                                        answers as GET
//
// The content of a scale is made on its first use, not at start. Its digests are kept in the
// state folder (mirror/digests.json), so that only the first community on a state folder hashes
// the generated content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "community/community.hpp"
#include "community/zip.hpp"

namespace pellomire::community {

// The versions whose documents the mirror serves, oldest first.
inline constexpr const char* kMirroredVersions[] = {"1.5.2", "1.7.10", "1.12.2", "1.20.1",
                                                    "1.21.4"};

// A version served from another one's published document.
struct DerivedVersion {
  const char* id;
  const char* from;
  int java_major;
  const char* release_time;
  int world_version;
  int protocol_version;
};
inline constexpr DerivedVersion kDerivedVersions[] = {
    {"26.1", "1.21.4", 17, "2026-03-24T12:11:04+00:00", 4786, 775}};

// A JSON document written as the game maker's services write theirs: one line, ", " between
// members and ": " after names, every character beyond ASCII escaped. Reading a published
// document and writing it so gives back its bytes.
std::string json_as_published(const nlohmann::ordered_json& j);

// The document of a mirrored version as the game maker published it (before the mirror moves
// its addresses); throws std::out_of_range for a version the mirror does not serve.
nlohmann::ordered_json published_version_document(std::string_view id);

// The client jar that the mirror serves for a version document (as published): a manifest naming
// the document's main class, version.json and the demo game's classes.
std::string demo_client_jar(const nlohmann::ordered_json& doc);
// Its entries, in the jar's order.
std::vector<ZipEntry> demo_client_jar_entries(const nlohmann::ordered_json& doc);

// Starts the host "mirror" with its routes and control routes; the settings file's
// `game_meta_base` and `game_assets_base` point at it.
void register_mirror(Community& community, GameAssets scale);

}  // namespace pellomire::community
