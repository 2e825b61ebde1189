/*
 * Fills a BuildContext from fixed text, the build information and the build settings; the window,
 * assets and icons otherwise keep the defaults their members declare.
 */
#include "app/shell/context.hpp"

#include "core/base/build_info.hpp"
#include "core/foundation/settings.hpp"

namespace pellomire::app {

BuildContext build_context() {
  const auto& settings = core::build_settings();
  BuildContext c;
  c.product_name = "Pellomire";
  c.version = core::build_info::kVersion;
  c.identifier = settings.app_id;
  c.description = "Лаунчер сервера Pellomire";
  c.window.title = c.product_name;
  // The assets member is already filled by its default initialiser, so the hashes come from the
  // same table this context carries.
  c.csp = content_security_policy(c.assets.script_hashes());
  // A constant added to shell_op is not offered to the page until it is listed here too.
  c.page_operations = {
      std::string(shell_op::kMinimize),       std::string(shell_op::kToggleMaximize),
      std::string(shell_op::kClose),          std::string(shell_op::kIsMaximized),
      std::string(shell_op::kStartDragging),  std::string(shell_op::kVersion),
      std::string(shell_op::kUpdateDownload), std::string(shell_op::kUpdateInstall),
      std::string(shell_op::kResourceClose),  std::string(shell_op::kRestart),
      std::string(shell_op::kHoldLogRecords),
  };
  c.update.endpoints = {settings.eu_files_base + "/latest.json"};
  c.update.pubkey = settings.update_pubkey;
  return c;
}

}  // namespace pellomire::app
