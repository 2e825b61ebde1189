// pellomire-community [--state DIR] [--settings-out FILE] [--full-assets] [--game-server]
// pellomire-community sign FILE
//
// Runs the demo community until SIGINT or SIGTERM. Once every host listens it writes the
// settings file (when asked) and prints one line, "ready " and the control endpoint's address,
// on stdout; the hosts' addresses go to stderr for people.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "community/atomic_file.hpp"
#include "community/catalogue.hpp"
#include "community/community.hpp"
#include "community/game_servers.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: pellomire-community [--state DIR] [--settings-out FILE] [--full-assets]\n"
    "                           [--game-server]\n"
    "       pellomire-community sign FILE   (writes FILE.sig with the demo pack key)\n"
    "  --state DIR          where the certificates are kept\n"
    "                       (default $XDG_DATA_HOME/pellomire-community)\n"
    "  --settings-out FILE  write the settings file pointing a development build here\n"
    "  --full-assets        the game mirror serves asset indexes of the real size\n"
    "                       (several hundred MB) instead of small ones\n"
    "  --game-server        run the real game server (node, community/peers) and point every\n"
    "                       route of the demo packs at it\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace pellomire::community;
  if (argc >= 2 && std::string_view(argv[1]) == "sign") return run_sign_tool(argc - 2, argv + 2);
  Options options;
  std::optional<std::filesystem::path> settings_out;
  bool game_server = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--full-assets") {
      options.game_assets = GameAssets::full;
      continue;
    }
    if (arg == "--game-server") {
      game_server = true;
      continue;
    }
    if ((arg == "--state" || arg == "--settings-out") && i + 1 < argc) {
      (arg == "--state" ? options.state_dir : settings_out.emplace()) = argv[++i];
      continue;
    }
    std::cerr << "pellomire-community: unexpected argument `" << arg << "`\n" << kUsage;
    return 2;
  }

  // Block the stop signals before any thread starts, so that every thread inherits the mask and
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<Community> community;
  try {
    community = Community::start(options);
    if (game_server) {
      auto peer = game_servers(*community).start_peer();
      set_every_route_address(*community, "127.0.0.1", peer.port);
      std::cerr << "game server 127.0.0.1:" << peer.port << "\n";
    }
    if (settings_out)
      write_file_atomic(std::filesystem::absolute(*settings_out), community->settings_json());
  } catch (const std::exception& e) {
    std::cerr << "pellomire-community: " << e.what() << "\n";
    return 1;
  }

  for (const char* name :
       {kSiteHost, kEuFilesHost, kEuApiHost, kRuFilesHost, kRuApiHost, kGameMirrorHost, kJavaHost})
    std::cerr << name << " " << community->base(name) << "\n";
  std::cerr << "ca " << community->ca_file().string() << "\n";
  std::cout << "ready " << community->control_base() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  community->stop();
  return 0;
}
