// What the back end needs of the desktop shell: the app-wide event send, the main thread, the
// opener and the window's resources. The window shell and the developer CLI each provide one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/resources.hpp"
#include "core/diagnostics/device.hpp"
#include "core/error.hpp"

namespace pellomire::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window's page. Any thread; events sent by one thread arrive in
  // order; a failure is dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A record of a pack's game log: an event like the others, except that a page which keeps
  // only a pack's latest records need not be sent those that newer ones would push out before
  // it draws them. The page's pace never holds the caller.
  virtual void emit_log(std::string_view event, std::string_view pack, std::string payload_json) {
    (void)pack;
    emit(event, std::move(payload_json));
  }
  // How many of a pack's latest records the page keeps; 0: every record.
  virtual std::size_t kept_log_records() const { return 0; }
  // Records of one pack in a row: their payloads one after the other in `payloads`, each ending
  // where `ends` says.
  virtual void emit_logs(std::string_view event, std::string_view pack, std::string_view payloads,
                         std::span<const std::size_t> ends) {
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      emit_log(event, pack, std::string(payloads.substr(begin, end - begin)));
      begin = end;
    }
  }

  // The page whose event stream `stream` names (browser mode's; the window has one page and
  // names none) shows no game log record for now (`held`), or shows them again. Records a page
  // shows none of may wait for it, the latest of each pack, until it shows them.
  virtual void hold_log_records(std::string_view stream, bool held) {
    (void)stream;
    (void)held;
  }

  // Runs `fn` on the main thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Opens an address with the system's handler (main thread). None on success, else the
  // opener's reason.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // Opens a folder in the system's file manager (main thread), as a file URI.
  virtual std::optional<std::string> open_folder(const std::filesystem::path& folder) = 0;

  // The native open-file dialog, shown from the main thread. `done` is called once, on the main
  // thread: the chosen file, none when the player cancelled, or an error text when the dialog
  // could not be shown or closed unexpectedly.
  struct FileDialog {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot
  };
  using PickResult = core::Result<std::optional<std::filesystem::path>, std::string>;
  virtual void pick_file(const FileDialog& dialog, std::function<void(PickResult)> done) {
    done(core::fail(std::string("no file dialog in this program")));
  }

  // The monitors, as the window layer sees them on its own thread. `done` is called once, from
  // any thread; with no window layer (or none that can say) the list is empty.
  virtual void list_monitors(std::function<void(std::vector<core::DisplayInfo>)> done) { done({}); }

  // The window "main", from any thread (the work is done on the main thread): minimized, brought
  // back from the task bar, given the focus. Without a window nothing happens; a failure is
  // dropped.
  virtual void minimize_main_window() {}
  virtual void unminimize_main_window() {}
  virtual void focus_main_window() {}

  // The resource table of the window whose page made the current call (the program has one
  // window): what the page holds by number between calls. Any thread.
  virtual ResourceTable& resources() { return resources_; }

 private:
  ResourceTable resources_;
};

}  // namespace pellomire::app
