// Browser mode, in development builds only: no window; the same page files and the same
// bridge are served over loopback HTTP, so a browser driven by tests talks to the real back
// end. The page opens at the printed address, which carries the run's secret; every call of
// the bridge must carry it too.
#pragma once

#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"

namespace pellomire::app {

class BrowserMode {
 public:
  explicit BrowserMode(const BuildContext& context);
  ~BrowserMode();

  AppHandle& handle();
  WindowControls& controls();

  // Listens on 127.0.0.1 at a free port and serves the page and `bridge`; an error text when
  // the port cannot be had.
  core::Result<std::string> serve(Bridge& bridge);

  // Runs the work posted to the main thread; returns only when the server has stopped.
  int run();
  // Stops the server (and so run()). Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomire::app
