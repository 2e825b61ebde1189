// What both regions' file hosts serve: one shared store of files put at run time (the second
// region mirrors the first) and the generated files of gen.hpp:
//   GET /gen/{seed}/{size}       `size` bytes of the seed's content (application/octet-stream)
//   GET /gen/{seed}/{size}.sha1  their SHA-1, 40 lowercase hex digits (text/plain)
// A size above kGenMaxSize, or one that is not a decimal number, answers 400.
#pragma once

namespace pellomire::community {

class Community;

void register_files(Community& community);

}  // namespace pellomire::community
