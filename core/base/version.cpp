#include "core/base/version.hpp"

#include <mutex>

namespace pellomire::core {

namespace {

std::mutex g_mutex;
std::string g_version = "0.1.0";
bool g_set = false;

}  // namespace

std::string launcher_version() {
  std::lock_guard lock(g_mutex);
  return g_version;
}

void set_launcher_version(std::string text) {
  std::lock_guard lock(g_mutex);
  // Set once: the user agent and every report of the run carry one version.
  if (g_set) return;
  g_set = true;
  g_version = std::move(text);
}

}  // namespace pellomire::core
