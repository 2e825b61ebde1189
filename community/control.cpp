/*
 * Maps HTTP requests on a loopback port to calls on the community: reading its settings, editing
 * its fault table and request log, and storing files. The constructor registers the routes, binds
 * the port and starts the serving thread, in that order, so the port is known and requests can be
 * answered when it returns. Paths under /control/ that match none of the endpoint's own routes are
 * handed to the community's module routes, and a 404 follows if those do not match either.
 */
#include "community/control.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "community/community.hpp"
#include "community/json.hpp"

namespace pellomire::community {

namespace {

using httplib::Request;
using httplib::Response;

void no_content(Response& res) {
  res.status = 204;
}

}  // namespace

ControlEndpoint::ControlEndpoint(Community& community) : community_(community) {
  // httplib takes ownership of the pool returned here.
  server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // One request per connection: an idle connection must never hold up the community's stop.
  server_.set_keep_alive_max_count(1);
  server_.set_tcp_nodelay(true);

  server_.Get("/control/health", [this](const Request&, Response& res) {
    Json hosts = Json::object();
    for (const char* name : {kSiteHost, kEuFilesHost, kEuApiHost, kRuFilesHost, kRuApiHost,
                             kGameMirrorHost, kJavaHost})
      hosts[name] = community_.base(name);
    set_json(res, {{"ok", true}, {"hosts", hosts}});
  });

  server_.Get("/control/settings", [this](const Request&, Response& res) {
    set_body(res, community_.settings_json(), "application/json");
  });

  server_.Post("/control/faults", [this](const Request& req, Response& res) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return refuse(res, 400, "the body is not JSON");
    auto parsed = fault_rule_from_json(j);
    // A string in the variant is the reason for refusal; otherwise it holds the rule.
    if (auto* text = std::get_if<std::string>(&parsed)) return refuse(res, 400, *text);
    auto& rule = std::get<FaultRule>(parsed);
    // Checked here because the fault table knows nothing of hosts; a misspelt name would be stored
    // and never match.
    if (rule.host != "*" && !community_.has_host(rule.host))
      return refuse(res, 400, fmt::format("there is no host named `{}`", rule.host));
    set_json(res, {{"id", community_.faults().add(std::move(rule))}});
  });

  server_.Get("/control/faults", [this](const Request&, Response& res) {
    set_json(res, community_.faults().to_json());
  });

  server_.Delete("/control/faults", [this](const Request&, Response& res) {
    community_.faults().clear();
    no_content(res);
  });

  server_.Delete(R"(/control/faults/(\d+))", [this](const Request& req, Response& res) {
    const std::string text = req.matches[1].str();
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The pattern admits digits only, so the parse can fail just by overflow: 99999999999999999999
    // exceeds 64 bits and gets the same 404 as an unused id.
    if (ec != std::errc() || !community_.faults().remove(id))
      return refuse(res, 404, fmt::format("there is no rule {}", text));
    no_content(res);
  });

  server_.Get("/control/requests", [this](const Request&, Response& res) {
    set_json(res, community_.requests().to_json());
  });

  server_.Delete("/control/requests", [this](const Request&, Response& res) {
    community_.requests().clear();
    no_content(res);
  });

  server_.Put(R"(/control/files/([^/]+)/(.+))", [this](const Request& req, Response& res) {
    const std::string host = req.matches[1].str();
    // The order matters: `host` throws for an unknown name.
    if (!community_.has_host(host) || community_.host(host).files() == nullptr)
      return refuse(res, 404, fmt::format("there is no file host named `{}`", host));
    std::string type = req.get_header_value("Content-Type");
    // The pattern consumes the slash after the host, so it is put back:
    // /control/files/eu-files/gen/a stores `/gen/a` on `eu-files`.
    community_.put_file(host, "/" + req.matches[2].str(), req.body,
                        type.empty() ? "application/octet-stream" : type);
    no_content(res);
  });

  // Whatever the modules added (community.add_control_route), after the routes above.
  auto modules = [this](const Request& req, Response& res) {
    if (!community_.serve_control(req, res))
      refuse(res, 404, fmt::format("there is no control route {} {}", req.method, req.path));
  };
  // httplib runs the first registered pattern that matches, so these catch-alls must stay below
  // the specific routes or they would swallow them.
  server_.Get("/control/.*", modules);
  server_.Post("/control/.*", modules);
  server_.Put("/control/.*", modules);
  server_.Delete("/control/.*", modules);

  // Bound before the thread starts, so a failure throws with no thread to join.
  port_ = bind_loopback(server_);
  if (port_ < 0) throw std::runtime_error("control endpoint: cannot bind 127.0.0.1");
  thread_ = serve_in_background(server_);
}

ControlEndpoint::~ControlEndpoint() {
  stop();
}

std::string ControlEndpoint::base() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

// Called by the community's `stop` and again by the destructor; the joinable test makes the second
// call harmless.
void ControlEndpoint::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellomire::community
