#include "community/devices.hpp"

#include <map>
#include <memory>
#include <stdexcept>

#include "community/accounts.hpp"
#include "community/community.hpp"

namespace pellomire::community {

namespace {

using Json = nlohmann::ordered_json;

struct Registry {
  std::mutex mutex;
  std::map<const Community*, std::weak_ptr<DeviceReports>> by_community;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_device_id(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void refuse(httplib::Response& res, int status, const std::string& error,
            const std::string& message) {
  set_json(res, nlohmann::json{{"error", error}, {"errorMessage", message}}, status);
}

}  // namespace

void DeviceReports::add(ReceivedDevice r) {
  std::lock_guard lock(mutex_);
  r.seq = next_seq_++;
  reports_.push_back(std::move(r));
}

std::vector<ReceivedDevice> DeviceReports::all() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void DeviceReports::clear() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

Json DeviceReports::to_json() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& r : reports_) {
    out.push_back(Json{{"seq", r.seq},
                       {"host", r.host},
                       {"nickname", r.nickname},
                       {"uuid", r.uuid},
                       {"report", r.report}});
  }
  return out;
}

DeviceReports& devices(const Community& community) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_community.find(&community);
  std::shared_ptr<DeviceReports> d = it == r.by_community.end() ? nullptr : it->second.lock();
  if (!d) throw std::logic_error("this community takes no device reports");
  return *d;
}

void register_devices(Community& community) {
  auto reports = std::make_shared<DeviceReports>();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.by_community.begin(); it != r.by_community.end();)
      it = it->second.expired() ? r.by_community.erase(it) : std::next(it);
    r.by_community[&community] = reports;
  }
  Accounts* service = &accounts(community);
  for (const char* name : {kEuApiHost, kRuApiHost}) {
    community.host(name).post(
        "/api/launcher/device",
        [reports, service, name](const httplib::Request& req, httplib::Response& res,
                                 const Host::Params&) {
          auto who = service->account_for_request(req);
          if (!who)
            return refuse(res, 401, "Unauthorized", "Сессия недействительна, войдите заново");
          Json body = Json::parse(req.body, nullptr, false);
          if (body.is_discarded() || !body.is_object() || !body.contains("device") ||
              !is_device_id(body["device"]) || !body.contains("version") ||
              !body["version"].is_string() || !body.contains("specs") || !body["specs"].is_object())
            return refuse(res, 400, "IllegalArgumentException",
                          "Ожидался отчёт об устройстве: device, version и specs");
          reports->add(ReceivedDevice{0, name, who->nickname, who->uuid, req.body, body});
          res.status = 204;
        });
  }
  community.add_control_route(
      "GET", "/control/devices",
      [reports](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        set_body(res, reports->to_json().dump(), "application/json");
      });
  community.add_control_route(
      "DELETE", "/control/devices",
      [reports](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        reports->clear();
        res.status = 204;
      });
}

}  // namespace pellomire::community
