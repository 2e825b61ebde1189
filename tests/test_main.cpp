// The tests never touch the user's own folders: the data and configuration folders point into
// a temporary folder for the whole run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.hpp"
#include "tests/support.hpp"

int main(int argc, char** argv) {
  static pellomire::test::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("PELLOMIRE_SETTINGS");
  pellomire::core::override_build_settings(pellomire::test::example_settings());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
