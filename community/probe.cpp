/*
 * Registers the same GET route on two API hosts, both answering from one generated block that is
 * copied out piece by piece as the response is written.
 */
#include "community/probe.hpp"

#include <algorithm>

#include "community/community.hpp"
#include "community/gen.hpp"

namespace pellomire::community {

void register_probe(Community& community) {
  // Static, so that the capture-less handlers can still read it after this function has returned.
  static const std::string body = gen_bytes("probe", 0, kProbeSize);
  for (const char* name : {kEuApiHost, kRuApiHost}) {
    community.host(name).get(
        "/api/launcher/probe",
        [](const httplib::Request&, httplib::Response& res, const Host::Params&) {
          res.status = 200;
          set_generated_body(res, body.size(), "application/octet-stream",
                             [](std::uint64_t offset, char* out, std::size_t len) {
                               std::copy_n(body.data() + offset, len, out);
                             });
        });
  }
}

}  // namespace pellomire::community
