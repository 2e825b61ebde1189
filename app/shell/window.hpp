// The desktop window "main": a frameless GTK window with the embedded page in a WebKit view,
// the page's bridge, the shell's services (window geometry, opener, native dialogs, restart),
// and the GTK main loop. The only place besides its source that names it is the start-up; no
// GTK type appears here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"
#include "app/shell/window_state.hpp"

namespace pellomire::app {

class WindowShell {
 public:
  // Connects to the display; an error text when there is none.
  static core::Result<std::unique_ptr<WindowShell>, std::string> create(
      const BuildContext& context, std::vector<std::string> restart_args);
  ~WindowShell();

  // The application handle commands and events go through.
  AppHandle& handle();
  WindowControls& controls();

  // Opens the window "main" with the page; the geometry is kept in `state_file` (none: only
  // the first-start geometry). Calls reach `bridge` from then on.
  void open(Bridge& bridge, std::optional<std::filesystem::path> state_file);

  // Brings the window forward after a second start: un-minimizes it and gives it the focus.
  // Main thread.
  void focus_main_window();

  // Runs the main loop until the window has closed; the program's exit code.
  int run();

 private:
  struct Impl;
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomire::app
