/*
 * Takes device reports on the two API hosts, checks the session and the body's shape, and appends
 * what passes to a log belonging to the community. The same log is reached in process through
 * `devices` and over HTTP through the control routes added at the end of registration. The account
 * service must be registered first.
 */
#include "community/devices.hpp"

#include <memory>

#include "community/accounts.hpp"
#include "community/community.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

// Made on first use and shared by the whole process; entries are looked up by community.
ModuleTable<DeviceReports>& device_table() {
  static ModuleTable<DeviceReports> t;
  return t;
}

bool is_device_id(const OrderedJson& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Exactly 32 lowercase digits: uppercase hex is refused too.
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

OrderedJson DeviceReports::to_json() const {
  return list_json([](const ReceivedDevice& r) {
    return OrderedJson{{"seq", r.seq},
                       {"host", r.host},
                       {"nickname", r.nickname},
                       {"uuid", r.uuid},
                       {"report", r.report}};
  });
}

DeviceReports& devices(const Community& community) {
  return device_table().get(community, "this community takes no device reports");
}

void register_devices(Community& community) {
  // The handlers share ownership, so the log lives as long as any route that writes to it.
  auto reports = std::make_shared<DeviceReports>();
  device_table().put(community, reports);
  Accounts* service = &accounts(community);
  for (const char* name : {kEuApiHost, kRuApiHost}) {
    community.host(name).post(
        "/api/launcher/device",
        [reports, service, name](const httplib::Request& req, httplib::Response& res,
                                 const Host::Params&) {
          // The session is checked before the body, so a malformed report without a session gets
          // 401, not 400.
          auto who = service->account_for_request(req);
          if (!who)
            return refuse(res, 401, "Unauthorized", "Сессия недействительна, войдите заново");
          OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
          // Each `contains` must precede its lookup, because `[]` on a non-const object would
          // insert a missing member as null.
          if (body.is_discarded() || !body.is_object() || !body.contains("device") ||
              !is_device_id(body["device"]) || !body.contains("version") ||
              !body["version"].is_string() || !body.contains("specs") || !body["specs"].is_object())
            return refuse(res, 400, "IllegalArgumentException",
                          "Ожидался отчёт об устройстве: device, version и specs");
          reports->add(ReceivedDevice{0, name, who->nickname, who->uuid, req.body, body});
          res.status = 204;
        });
  }
  add_list_routes(
      community, "/control/devices", [reports] { return reports->to_json().dump(); },
      [reports] { reports->clear(); });
}

}  // namespace pellomire::community
