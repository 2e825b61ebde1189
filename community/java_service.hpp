// The Java runtime service on the community's host "java", answering as the runtime distribution
// service does:
//
//   GET /v3/assets/latest/{major}/{jvm}?os=&architecture=&image_type=&vendor=
//       a JSON list of the newest release of each matching build; a parameter left out matches
//       any value. The one build here is the demo runtime: 17, hotspot, linux, x64, jre, vendor
//       eclipse. Anything else answers an empty list, as the real service does for a runtime it
//       has none of; a major that is not a number answers 400.
//   GET /releases/download/{release}/{file}   the archive (release "jdk-17.0.15+6", file
//                                             "OpenJDK17U-jre_x64_linux_hotspot_17.0.15_6.tar.gz")
//   GET the same followed by ".sha256.txt"    its checksum line
//
// The runtime is made at build time (target pellomire_demo_java_runtime) by jlink from the
// machine's JDK 17, as a gzip-compressed tar whose entries lie under one top folder
// ("jdk-{version}-jre"), as the real archives' do; it holds relative symbolic links.
//
// Faults, through the fault table's `variant` on the list's path ("/v3/assets/latest/17/hotspot"):
//   "wrong-checksum"    the list names the real archive with the checksum of other bytes
//   "parent-entry"      the list names an archive holding the entry "jdk/../../x"
//   "absolute-symlink"  ... a symbolic link "jdk/lib/outside" to "/tmp", then the file
//                       "jdk/lib/outside/pellomire-escaped" written through it
//   "hard-link"         ... a hard link "jdk/bin/java-link" to "jdk/bin/java"
// The hostile archives are small gzip-compressed tars served at /faults/java/{variant}/{file};
// the list gives their true checksum and size, so a launcher gets as far as unpacking them.
#pragma once

#include <string>
#include <string_view>

#include "community/community.hpp"

namespace pellomire::community {

// The hostile archive of a variant above (not "wrong-checksum"); throws std::invalid_argument
// for another name.
std::string hostile_java_archive(std::string_view variant);

// Starts the host "java" with its routes; the settings file's `java_base` points at it.
void register_java_service(Community& community);

}  // namespace pellomire::community
