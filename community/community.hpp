// The demo community: loopback HTTPS hosts standing in for everything the launcher talks to,
// with scriptable faults and a log of the requests, steered from tests in process or through a
// plain-HTTP control endpoint on 127.0.0.1.
//
//   auto c = Community::start({.state_dir = dir});   // every host listens when this returns
//   c->faults().add({.host = "eu-files", .path = "/gen/*", .status = 503});
//   fetch(c->base("eu-files") + gen_path("a", 1000));  // trusting c->ca_file()
//
// Modules add what they serve with a `register_xxx(Community&)` function called from `start`:
// they add hosts of their own with `add_host`, routes with `host(name).get(...)`, and members of
// the settings file with `set_setting`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "community/faults.hpp"
#include "community/host.hpp"
#include "community/request_log.hpp"
#include "community/tls.hpp"

namespace pellomire::community {

class ControlEndpoint;

// The hosts every community has, by name.
inline constexpr const char* kSiteHost = "site";
inline constexpr const char* kEuFilesHost = "eu-files";
inline constexpr const char* kEuApiHost = "eu-api";
inline constexpr const char* kRuFilesHost = "ru-files";
inline constexpr const char* kRuApiHost = "ru-api";
inline constexpr const char* kGameMirrorHost = "mirror";  // mirror.hpp
inline constexpr const char* kJavaHost = "java";          // java_service.hpp

// How much the game mirror's asset indexes hold (mirror.hpp): a few dozen small objects for
// tests, or the real size for benchmarks and the demo.
enum class GameAssets { small, full };

struct Options {
  // Where the certificates live; empty: `default_state_dir()`.
  std::filesystem::path state_dir;
  GameAssets game_assets = GameAssets::small;
};

// $XDG_DATA_HOME/pellomire-community, else ~/.local/share/pellomire-community.
std::filesystem::path default_state_dir();

class Community {
 public:
  // Makes or reuses the certificates, starts every host and the control endpoint on free
  // loopback ports and returns once all of them accept connections. Throws std::runtime_error
  // when something cannot be set up. Ignores SIGPIPE for the process: a client that hangs up
  // while a TLS body is being written must not end it.
  static std::unique_ptr<Community> start(Options options = {});
  ~Community();  // stops
  Community(const Community&) = delete;
  Community& operator=(const Community&) = delete;

  // The host of that name; throws std::out_of_range for a name the community does not have.
  Host& host(std::string_view name) const;
  // Starts a new host (serving at once); throws std::invalid_argument for a name in use.
  Host& add_host(std::string name);
  bool has_host(std::string_view name) const;

  std::string base(std::string_view host) const;  // "https://127.0.0.1:PORT"
  std::string control_base() const;               // "http://127.0.0.1:PORT"
  std::filesystem::path ca_file() const { return tls_.ca_file; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // The settings file that points a development build at this community (JSON text): the
  // members of settings/demo.json in their order, then "control_base".
  std::string settings_json() const;
  // Sets (or adds) one member of the settings file.
  void set_setting(const std::string& key, nlohmann::json value);

  // The tables the control endpoint works on too.
  Faults& faults() { return faults_; }
  RequestLog& requests() { return requests_; }

  // Adds a route of a module to the control endpoint (plain HTTP on 127.0.0.1), tried after the
  // endpoint's own; `pattern` is matched against the whole path, as for a host's routes.
  void add_control_route(std::string method, const std::string& pattern, Host::Handler handler);
  // Answers a control request from the modules' routes; false when none matches.
  bool serve_control(const httplib::Request& req, httplib::Response& res) const;

  // Puts a file on a host that serves files (both regions' file hosts share theirs); throws
  // std::invalid_argument when the host serves none.
  void put_file(std::string_view host, std::string path, std::string bytes,
                std::string content_type = "application/octet-stream");

  // Runs when the community stops, before its hosts do, in the order added: a module's own
  // servers and processes end there.
  void add_stop_hook(std::function<void()> hook);

  // Ends the waits of delayed and slow answers, runs the stop hooks, stops every host and the
  // control endpoint and waits for their requests in flight. Idempotent.
  void stop();

 private:
  Community(std::filesystem::path state_dir, TlsIdentity tls);

  std::filesystem::path state_dir_;
  TlsIdentity tls_;
  StopSignal stop_signal_;
  Faults faults_;
  RequestLog requests_;

  mutable std::mutex settings_mutex_;
  nlohmann::ordered_json settings_overrides_ = nlohmann::ordered_json::object();

  struct ControlRoute {
    std::string method;
    std::regex pattern;
    Host::Handler handler;
  };
  mutable std::shared_mutex control_routes_mutex_;
  std::vector<ControlRoute> control_routes_;

  std::mutex stop_hooks_mutex_;
  std::vector<std::function<void()>> stop_hooks_;

  mutable std::shared_mutex hosts_mutex_;
  std::map<std::string, std::unique_ptr<Host>, std::less<>> hosts_;
  std::unique_ptr<ControlEndpoint> control_;
  std::once_flag stopped_;
};

}  // namespace pellomire::community
