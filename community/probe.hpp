// The region probe on both API hosts: GET /api/launcher/probe answers 200 with 65,536 bytes,
// what the launcher needs to count a region as answering.
#pragma once

#include <cstddef>

namespace pellomire::community {

class Community;

inline constexpr std::size_t kProbeSize = 65536;

void register_probe(Community& community);

}  // namespace pellomire::community
