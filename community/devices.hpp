// The launcher's device reports, received on both API hosts:
//
//   POST   /api/launcher/device   {"device": 32 hex digits, "version": text, "specs": object}
//                                 with the bearer token of a valid session -> 204; 401 without
//                                 one, 400 for a body that is not such a report
//
// and shown to tests in process (`devices`) or through the control endpoint:
//
//   GET    /control/devices       the reports in arrival order (see DeviceReports::to_json)
//   DELETE /control/devices       forgets them
//
// Refusals beyond these (503, 404, 429, a slow answer...) are scripted with the fault table like
// those of every route.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "community/module_state.hpp"

namespace pellomire::community {

class Community;

struct ReceivedDevice {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string host;       // the API host that took it
  std::string nickname;   // the session's account
  std::string uuid;
  std::string body;               // as received
  nlohmann::ordered_json report;  // the body read, its members in the order sent
};

class DeviceReports : public ReceivedLog<ReceivedDevice> {
 public:
  // [{"seq", "host", "nickname", "uuid", "report"}]
  nlohmann::ordered_json to_json() const;
};

// The reports of a community whose `register_devices` has run; throws std::logic_error for one
// without it.
DeviceReports& devices(const Community& community);

// Needs the account service (register_accounts) to check the sessions.
void register_devices(Community& community);

}  // namespace pellomire::community
