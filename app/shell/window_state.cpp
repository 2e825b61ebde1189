/*
 * Keeps the window's geometry as JSON on disk and works out where the window opens. The `Record`
 * specialization maps the struct to JSON keys for both loading and saving, so renaming a key
 * affects files already written. What `load_window_state` returns can go straight to
 * `place_window`, which raises small sizes and tests the position against the current screens.
 */
#include "app/shell/window_state.hpp"

#include <algorithm>

#include "core/base/json.hpp"
#include "platform/files.hpp"

namespace pellomire::core::json {
template <>
struct Record<app::WindowGeometry> {
  static constexpr std::string_view expecting = "struct WindowGeometry";
  static constexpr auto fields = Fields{
      field("width", &app::WindowGeometry::width, FieldMode::Required),
      field("height", &app::WindowGeometry::height, FieldMode::Required),
      field("x", &app::WindowGeometry::x),
      field("y", &app::WindowGeometry::y),
      field("maximized", &app::WindowGeometry::maximized),
  };
};
}  // namespace pellomire::core::json

namespace pellomire::app {

namespace {
// How much of the window's top edge must be on a screen for the player to reach and drag it.
constexpr int kGrabbable = 100;
constexpr int kTitleBarHeight = 48;
}  // namespace

std::optional<WindowGeometry> load_window_state(const std::filesystem::path& file) {
  std::string text;
  if (platform::read_file(file, text)) return std::nullopt;
  auto r = core::json::from_text<WindowGeometry>(text);
  // A zero or negative size discards the whole record, position and maximized flag included.
  if (!r.ok() || r->width <= 0 || r->height <= 0) return std::nullopt;
  return std::move(r).value();
}

core::Status save_window_state(const std::filesystem::path& file, const WindowGeometry& g) {
  auto text = core::json::to_text(g, true);
  if (!text.ok()) return core::CoreError::other(text.error().text());
  auto tmp = file;
  // `+=` extends the file name itself, so the temporary file stays in the same folder.
  tmp += ".tmp";
  if (auto failed = platform::save_file(file, tmp, *text, false))
    return core::CoreError::io(failed->path, failed->error);
  return core::Status{};
}

WindowGeometry place_window(const std::optional<WindowGeometry>& saved,
                            const std::vector<ScreenRect>& work_areas, const WindowConfig& config) {
  WindowGeometry g;
  g.width = std::max(saved ? saved->width : config.width, config.min_width);
  g.height = std::max(saved ? saved->height : config.height, config.min_height);
  g.maximized = saved && saved->maximized;
  if (saved && saved->x && saved->y) {
    int x = *saved->x, y = *saved->y;
    for (const auto& a : work_areas) {
      // Width of the overlap with this work area, negative when they are apart. On an area
      // spanning 0 to 1920, a 1000 wide window at x = 1820 overlaps by exactly 100 and is
      // accepted; at 1821 it is not.
      int left = std::max(x, a.x), right = std::min(x + g.width, a.x + a.width);
      bool top_inside = y >= a.y && y + kTitleBarHeight <= a.y + a.height;
      if (top_inside && right - left >= kGrabbable) {
        g.x = x;
        g.y = y;
        return g;
      }
    }
  }
  if (!work_areas.empty()) {
    const auto& a = work_areas.front();
    // The clamp keeps the left edge on the area when the window is wider: 800 - 1000 halves to
    // -100, which becomes 0.
    g.x = a.x + std::max(0, (a.width - g.width) / 2);
    g.y = a.y + std::max(0, (a.height - g.height) / 2);
  }
  return g;
}

}  // namespace pellomire::app
