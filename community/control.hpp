// The control endpoint: plain HTTP on 127.0.0.1 through which tests in any language or process
// script the community. JSON in and out:
//   GET    /control/health               {"ok": true, "hosts": {name: base}}
//   GET    /control/settings             the settings file
//   POST   /control/faults               a fault rule (see FaultRule) -> {"id": N}
//   GET    /control/faults               the rules in force, with the uses they have left
//   DELETE /control/faults               removes every rule
//   DELETE /control/faults/{id}          removes one rule (404 when there is none)
//   GET    /control/requests             the request log (see RequestLog::to_json)
//   DELETE /control/requests             empties the log
//   PUT    /control/files/{host}/{path}  the body becomes /{path} on that file host (its
//                                        Content-Type, if sent, is served with it)
// A refused request answers 400 or 404 with {"error": text}.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace pellomire::community {

class Community;

class ControlEndpoint {
 public:
  // Binds 127.0.0.1 on a free port and starts serving. Throws std::runtime_error on failure.
  explicit ControlEndpoint(Community& community);
  ~ControlEndpoint();
  ControlEndpoint(const ControlEndpoint&) = delete;
  ControlEndpoint& operator=(const ControlEndpoint&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT"
  void stop();               // idempotent

 private:
  Community& community_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace pellomire::community
