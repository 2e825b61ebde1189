// One running launcher per user: the first start claims a key and listens on it; a later start
// with the same key hands its arguments and working folder to the first and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pellomire::platform {

class InstanceGuard {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Kind {
    // This process holds the key; serve() takes the later starts.
    First,
    // A running process of the same user took the arguments; this one should end.
    HandedOver,
    // Neither: there is no place of this user's alone for the name, or the system refused.
    // Run unguarded.
    Unavailable,
  };
  struct Claim {
    Kind kind = Kind::Unavailable;
    // Why the guard is unavailable.
    std::string detail;
    std::unique_ptr<InstanceGuard> guard;
  };

  // `key` names the instance (the caller keys it on the application); the name lives in a folder
  // only this user can create names in (the runtime folder, else the user's configuration
  // folder), and only a peer of this same user is talked to in either direction.
  static Claim claim(const std::string& key, const std::vector<std::string>& args,
                     const std::string& cwd);

  // Calls `handler` on the guard's own thread for every later start, after that start was told
  // its hand-over was taken.
  void serve(Handler handler);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  explicit InstanceGuard(int fd) : fd_(fd) {}
  void loop();

  int fd_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace pellomire::platform
