/*
 * Builds, serves lookups on and ends a group of hosts that share one TLS identity, fault table,
 * request log and stop signal. `start` adds the base hosts first, then lets the modules register
 * on them, and makes the control endpoint last; `stop` wakes waiting requests, then ends the
 * control endpoint, the modules' hooks and the hosts. Hosts, control routes, setting overrides and
 * stop hooks each have their own mutex, so work on one table does not hold up another. The
 * settings text is put together from the hosts' current addresses at each call, with the overrides
 * laid over it.
 */
#include "community/community.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "community/accounts.hpp"
#include "community/bug_reports.hpp"
#include "community/catalogue.hpp"
#include "community/control.hpp"
#include "community/devices.hpp"
#include "community/files.hpp"
#include "community/game_servers.hpp"
#include "community/heartbeats.hpp"
#include "community/java_service.hpp"
#include "community/loaders.hpp"
#include "community/mirror.hpp"
#include "community/probe.hpp"
#include "community/updates.hpp"

namespace pellomire::community {

std::filesystem::path default_state_dir() {
  // A relative or empty value is passed over: XDG_DATA_HOME=data falls through to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "pellomire-community";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set; pass --state");
  return std::filesystem::path(home) / ".local" / "share" / "pellomire-community";
}

Community::Community(std::filesystem::path state_dir, TlsIdentity tls)
    : state_dir_(std::move(state_dir)), tls_(std::move(tls)) {}

std::unique_ptr<Community> Community::start(Options options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Made absolute so that the stored directory still names the same place if the process changes
  // its working directory.
  auto dir = std::filesystem::absolute(options.state_dir.empty() ? default_state_dir()
                                                                 : options.state_dir);
  auto tls = ensure_tls(dir);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Community> c(new Community(dir, std::move(tls)));
  for (const char* name : {kSiteHost, kEuFilesHost, kEuApiHost, kRuFilesHost, kRuApiHost})
    c->add_host(name);

  // The base hosts must exist by now, since modules look them up to add routes, and
  // register_accounts must run before register_devices, which fetches the account service.
  register_probe(*c);
  register_files(*c);
  register_accounts(*c);
  register_devices(*c);
  register_heartbeats(*c);
  register_game_servers(*c);
  register_catalogue(*c);
  register_updates(*c);
  register_mirror(*c, options.game_assets);
  register_loaders(*c);
  register_java_service(*c);
  register_bug_reports(*c);

  // Comes last because the endpoint serves as soon as it is made, and its health route looks up
  // seven hosts, two of which are not in the list above.
  c->control_ = std::make_unique<ControlEndpoint>(*c);
  return c;
}

Community::~Community() {
  stop();
}

// The reference outlives the lock: hosts are held by pointer and none is removed before the
// community is destroyed.
Host& Community::host(std::string_view name) const {
  std::shared_lock lock(hosts_mutex_);
  auto it = hosts_.find(name);
  if (it == hosts_.end()) throw std::out_of_range(fmt::format("there is no host named `{}`", name));
  return *it->second;
}

bool Community::has_host(std::string_view name) const {
  std::shared_lock lock(hosts_mutex_);
  return hosts_.find(name) != hosts_.end();
}

Host& Community::add_host(std::string name) {
  // Held from the check to the insertion, so two calls with one name cannot both succeed. Lookups
  // wait while the host is being made.
  std::unique_lock lock(hosts_mutex_);
  if (hosts_.find(name) != hosts_.end())
    throw std::invalid_argument(fmt::format("a host named `{}` exists already", name));
  auto host = std::make_unique<Host>(name, tls_, HostContext{faults_, requests_, stop_signal_});
  return *hosts_.emplace(std::move(name), std::move(host)).first->second;
}

std::string Community::base(std::string_view name) const {
  return host(name).base();
}

// Usable only once `start` has made the endpoint, so neither this nor `settings_json` may be
// called from a register function.
std::string Community::control_base() const {
  return control_->base();
}

std::string Community::settings_json() const {
  nlohmann::ordered_json j;
  j["app_id"] = PELLOMIRE_DEMO_APP_ID;
  j["site_url"] = base(kSiteHost);
  j["eu_files_base"] = base(kEuFilesHost);
  j["eu_api_base"] = base(kEuApiHost);
  j["ru_files_base"] = base(kRuFilesHost);
  j["ru_api_base"] = base(kRuApiHost);
  j["game_meta_base"] = base(kGameMirrorHost);
  j["game_assets_base"] = base(kGameMirrorHost);
  j["java_base"] = base(kJavaHost);
  j["update_pubkey"] = "";
  j["update_max_bytes"] = std::uint64_t{PELLOMIRE_DEMO_UPDATE_MAX_BYTES};
  j["download_max_bytes"] = std::uint64_t{PELLOMIRE_DEMO_DOWNLOAD_MAX_BYTES};
  j["unsigned_file_max_bytes"] = std::uint64_t{PELLOMIRE_DEMO_UNSIGNED_FILE_MAX_BYTES};
  j["texture_max_bytes"] = std::uint64_t{PELLOMIRE_DEMO_TEXTURE_MAX_BYTES};
  j["pack_pubkey"] = "";
  j["device_salt"] = PELLOMIRE_DEMO_DEVICE_SALT;
  j["ca_file"] = ca_file().string();
  j["control_base"] = control_base();
  {
    // Overrides go last so that they win. A known key keeps its place and gets the new value; a
    // new key lands after `control_base`.
    std::lock_guard lock(settings_mutex_);
    for (const auto& [key, value] : settings_overrides_.items())
      j[key] = value;
  }
  return j.dump(2) + "\n";
}

void Community::set_setting(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(settings_mutex_);
  settings_overrides_[key] = std::move(value);
}

void Community::add_control_route(std::string method, const std::string& pattern,
                                  Host::Handler handler) {
  std::unique_lock lock(control_routes_mutex_);
  // A malformed pattern throws std::regex_error before the table changes.
  control_routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
}

bool Community::serve_control(const httplib::Request& req, httplib::Response& res) const {
  // Stays held while the handler runs, so a handler must not call `add_control_route`, which needs
  // the lock exclusively.
  std::shared_lock lock(control_routes_mutex_);
  for (const auto& route : control_routes_) {
    std::smatch m;
    if (route.method != req.method || !std::regex_match(req.path, m, route.pattern)) continue;
    Host::Params params;
    // Group 0 is the whole path and is left out: `/control/x/(\d+)` on `/control/x/12` gives the
    // one parameter "12".
    for (std::size_t i = 1; i < m.size(); ++i)
      params.push_back(m[i].str());
    route.handler(req, res, params);
    return true;
  }
  return false;
}

void Community::put_file(std::string_view host_name, std::string path, std::string bytes,
                         std::string content_type) {
  FileStore* store = host(host_name).files();
  if (store == nullptr)
    throw std::invalid_argument(fmt::format("the host `{}` serves no files", host_name));
  store->put(std::move(path), std::move(bytes), std::move(content_type));
}

// A hook added after `stop` has taken the list is not run.
void Community::add_stop_hook(std::function<void()> hook) {
  std::lock_guard lock(stop_hooks_mutex_);
  stop_hooks_.push_back(std::move(hook));
}

void Community::stop() {
  // A second caller waits here until the first has finished, so a hook must not call `stop`
  // itself.
  std::call_once(stopped_, [this] {
    // Both come before any server is stopped: stopping waits for running requests, and those may
    // be sleeping in a delay or a hold.
    stop_signal_.raise();
    faults_.stop();
    if (control_) control_->stop();
    {
      std::vector<std::function<void()>> hooks;
      {
        std::lock_guard lock(stop_hooks_mutex_);
        // Swapped out so that the hooks run without the mutex and may take it themselves.
        hooks.swap(stop_hooks_);
      }
      for (auto& hook : hooks)
        hook();
    }
    // Each host waits for its workers to end; the hosts do that side by side.
    std::shared_lock lock(hosts_mutex_);
    std::vector<std::thread> stopping;
    for (auto& [name, host] : hosts_)
      stopping.emplace_back([h = host.get()] { h->stop(); });
    for (auto& t : stopping)
      t.join();
  });
}

}  // namespace pellomire::community
