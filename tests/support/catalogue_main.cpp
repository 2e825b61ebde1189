// The catalogue tests: the signed pack index and manifests, the choice of pack and the catalogue
// commands against the demo community, started once in process on loopback with its own CA.
// The data and configuration folders point into a temporary folder for the whole run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/foundation/settings.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
