// Constants fixed when the program is built.
#pragma once

namespace pellomire::core::build_info {

// The application's version, major.minor.patch.
extern const char* const kVersion;
// A development build: reads PELLOMIRE_SETTINGS, trusts a CA that settings name, offers the
// browser mode. Release builds do none of these.
extern const bool kDevelopment;
// The settings file the build was configured with.
extern const char* const kSettingsJson;

}  // namespace pellomire::core::build_info
