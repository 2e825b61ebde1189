// The catalogue tests: the signed pack index and manifests, the choice of pack and the catalogue
// commands against the demo community, started once in process on loopback with its own CA.
// The data and configuration folders point into a temporary folder for the whole run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.hpp"
#include "tests/net_support.hpp"
#include "tests/support.hpp"

int main(int argc, char** argv) {
  static pellomire::test::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("PELLOMIRE_SETTINGS");
  // Nothing here may leave the machine, not even through a proxy.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  pellomire::test::start_net_community();
  pellomire::core::override_build_settings(
      pellomire::test::community_settings(pellomire::test::net_community()));
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  pellomire::test::stop_net_community();
  return rc;
}
