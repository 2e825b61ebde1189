// The page's calls as the shell receives them, whichever transport carried them: the program's
// commands go to the dispatcher, the shell's own operations (those the build configuration
// grants the page, and no others) are served here, and every answer takes one JSON form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/dispatch.hpp"
#include "app/shell/context.hpp"

namespace pellomire::app {

// What the page's window operations act on: the real window, or nothing in browser mode.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual bool is_maximized() = 0;
  // Moves the window with the pointer whose button is held now.
  virtual void start_dragging() = 0;
  // Runs the program anew; returns only when that failed, with the reason.
  virtual std::string restart() = 0;
};

class Bridge {
 public:
  Bridge(const BuildContext& context, Dispatcher& dispatcher, AppHandle& app,
         WindowControls& window)
      : context_(context), dispatcher_(dispatcher), app_(app), window_(window) {}

  using Respond = std::function<void(CommandResult)>;

  // One call of the page, on the main thread. `respond` is called exactly once, from any
  // thread.
  void call(const std::string& name, nlohmann::json args, Respond respond);

  // The page's message {"name": text, "args": object}; anything else is answered with an
  // error at once.
  void call_message(std::string_view message, Respond respond);

 private:
  void shell_operation(const std::string& name, nlohmann::json args, Respond respond);

  const BuildContext& context_;
  Dispatcher& dispatcher_;
  AppHandle& app_;
  WindowControls& window_;
};

// The answer as the page's bridge reads it: {"ok":VALUE} or {"error":TEXT}.
std::string reply_json(const CommandResult& r);

}  // namespace pellomire::app
