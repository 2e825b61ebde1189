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
//     "zip": a folder of the template's, zipped; its `downloads.artifact` is filled in. With
//     "made" as well it is one of the loader's own jars, which its install makes: listed with
//     "url": "" as a real loader's version document lists it, and not served but carried by
//     the installer;
//   - a "file" data value with "installer": the loader's installer, a zip holding every "made"
//     jar under maven/{its Maven path}, from which an install program unpacks them;
//   - a "file" data value with "patches": the folder's files under files/ and a checksums.txt
//     holding the SHA-1 of the clean classes named by "against", zipped;
//   - a "literal" data value with "output": the SHA-1 of what the install programs write
//     ("slim", "extra", "patched"), computed here from the mirror's client jar of the profile's
//     Minecraft version, in single quotes, so the programs' outputs are listed in the signed
//     profile as a real loader's are.
// The install programs are small real Java programs: installertools (MCP_DATA, and
// EXTRACT_FILES: files out of the installer), jarsplitter (the client jar's classes and the
// rest, two jars) and binarypatcher (the patched client from the classes and the patches); the
// loader's main class hands its arguments to the demo game's main class (the Forge-shaped one
// through the launch handler in the loader's own jar).
//
// The loaders: neoforge-47.1.106 (1.20.1) and neoforge-26.1.0.1 (26.1), converted from a real
// NeoForge profile; forge-47.1.0 (1.20.1), converted from a real Forge profile and version
// document, whose own jar and its universal jar come with no address and are made by its
// install.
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
