// The bug-report tests: what a report carries, made on this machine, and its sending to the demo
// community's bug-report service, started once in process on loopback. The data and
// configuration folders point into a temporary folder for the whole run.
#include "tests/net_support.hpp"

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
