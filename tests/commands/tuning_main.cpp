// The tuning commands' tests: the demo community started once in process on loopback, for the
// pack index that chooses the pack.
#include "tests/support/net_support.hpp"

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
