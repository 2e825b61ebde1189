// The tests never touch the user's own folders: the data and configuration folders point into
// a temporary folder for the whole run.
#include <gtest/gtest.h>

#include "core/foundation/settings.hpp"
#include "tests/support/support.hpp"

int main(int argc, char** argv) {
  pellomire::test::isolate_process();
  pellomire::core::override_build_settings(pellomire::test::example_settings());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
