// The build configuration: the fixed description of the program that the shell is built from
// (identity, the window "main", the page's files and policy, the operations the page may call,
// the update settings). Assembled once at start-up, read-only afterwards.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/shell/assets.hpp"

namespace pellomire::app {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  // Logical pixels.
  int width = 1000;
  int height = 640;
  int min_width = 900;
  int min_height = 560;
  bool centred = true;
  // The page draws its own title bar, buttons and drag region.
  bool decorations = false;
  bool resizable = true;
  std::string state_file = ".window-state.json";
};

struct UpdateSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct BuildContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  WindowConfig window;
  AssetTable assets{generated::kPageFiles};
  AssetTable icons{generated::kIconFiles};
  // The policy sent with the document, the built script's hash among the script sources.
  std::string csp;
  // The shell operations the page of the window "main" may call; nothing else is offered.
  std::set<std::string, std::less<>> page_operations;
  UpdateSettings update;
};

// Names of the shell operations, as the page calls them.
namespace shell_op {
inline constexpr std::string_view kMinimize = "shell:minimize";
inline constexpr std::string_view kToggleMaximize = "shell:toggle_maximize";
inline constexpr std::string_view kClose = "shell:close";
inline constexpr std::string_view kIsMaximized = "shell:is_maximized";
inline constexpr std::string_view kStartDragging = "shell:start_dragging";
inline constexpr std::string_view kVersion = "shell:version";
inline constexpr std::string_view kUpdateDownload = "shell:update_download";
inline constexpr std::string_view kUpdateInstall = "shell:update_install";
inline constexpr std::string_view kResourceClose = "shell:resource_close";
inline constexpr std::string_view kRestart = "shell:restart";
inline constexpr std::string_view kHoldLogRecords = "shell:hold_log_records";
inline constexpr std::string_view kPrefix = "shell:";
}  // namespace shell_op

// Events the shell itself sends to the page.
inline constexpr std::string_view kResizedEvent = "shell://resized";
inline constexpr std::string_view kFocusEvent = "shell://focus";
inline constexpr std::string_view kUpdateDownloadEvent = "shell://update-download";

BuildContext build_context();

}  // namespace pellomire::app
