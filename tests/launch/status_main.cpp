// The server status tests: the server list ping, the route choice and ping_server against the
// demo community's game servers, the community started once in process on loopback.
#include "tests/support/net_support.hpp"

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv);
}
