// The demo community's mod loaders, served the same by both regions' file hosts:
//
//   GET /loaders/{name}/install_profile.json   the signed loader profile (public), its detached
//                                              signature beside it (".sig", the demo key)
//   GET /loaders/maven/{maven path}            the loader's libraries and its install programs'
//                                              jars (public)
//   GET /loaders/{name}/data/{data name}       the profile's data files (public)
//
// Each profile is a template in community/demo/loaders/{name}/install_profile.json, converted
// from a real loader's install profile and version document; what a template marks is made at
// start:
//   - a library with "built": a jar the build makes from community/loader/src (javac), or with
//     "zip": a folder of the template's, zipped; its `downloads.artifact` is filled in;
//   - a "file" data value with "patches": the folder's files under files/ and a checksums.txt
//     holding the SHA-1 of the clean classes named by "against", zipped;
//   - a "literal" data value with "output": the SHA-1 of what the install programs write
//     ("slim", "extra", "patched"), computed here from the mirror's client jar of the profile's
//     Minecraft version, in single quotes, so the programs' outputs are listed in the signed
//     profile as a real loader's are.
// The install programs are small real Java programs: installertools (MCP_DATA), jarsplitter
// (the client jar's classes and the rest, two jars) and binarypatcher (the patched client from
// the classes and the patches); the loader's main class hands its arguments to the demo game's
// main class.
//
// A test can replace a profile or its signature with `put_file` and put the demo back with
// `publish_demo_loaders`.
#pragma once

#include <string>
#include <string_view>

namespace pellomire::community {

class Community;

// "/loaders/{name}/install_profile.json".
std::string loader_profile_path(std::string_view name);

// Makes every demo loader and puts its profile, signature, jars and data files on the file
// hosts' shared store.
void publish_demo_loaders(Community& community);

// Publishes the demo loaders. Needs the file hosts' store.
void register_loaders(Community& community);

}  // namespace pellomire::community
