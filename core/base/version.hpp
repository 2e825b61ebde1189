// The launcher's version text, set once at start-up; read by the user agent, the game command
// line, presence and the reports.
#pragma once

#include <string>

namespace pellomire::core {

// "0.1.0" until set_launcher_version runs.
std::string launcher_version();
// Only the first call sets it; later ones keep that value.
void set_launcher_version(std::string text);

}  // namespace pellomire::core
