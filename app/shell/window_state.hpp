// The window's remembered geometry (.window-state.json in the data folder): its normal size
// and position and whether it was maximized, and where a window opens from it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/shell/context.hpp"
#include "core/error.hpp"

namespace pellomire::app {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
};

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// None when nothing is saved or the file is unreadable (the window then opens as at a first
// start; a damaged file is not an error worth stopping for).
std::optional<WindowGeometry> load_window_state(const std::filesystem::path& file);
core::Status save_window_state(const std::filesystem::path& file, const WindowGeometry& g);

// Where the window opens: the saved size (never below the minimum) at the saved position when
// enough of the window's top lies on one of the work areas to grab it, else centred on the
// first work area; without a saved geometry, the configured size centred.
WindowGeometry place_window(const std::optional<WindowGeometry>& saved,
                            const std::vector<ScreenRect>& work_areas, const WindowConfig& config);

}  // namespace pellomire::app
