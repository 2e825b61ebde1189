// The demo community's launcher updates, served the same on both regions' file hosts:
//
//   GET /latest.json                  the update manifest of the current offer: version, notes,
//                                     pub_date and, under `platforms`, the offered platform's
//                                     package on that same host with its signature (base64 of
//                                     the whole minisign signature file); 404 with no offer
//   GET /updates/{file}               the offered package
//
// Packages are signed with the demo community's own key pair (community/demo-keys/), by
// Debian's `minisign` program, once per offer, with the trusted comment minisign writes itself
// ("timestamp:<seconds>\tfile:<name>", the name the package is served under). The public half
// is the demo settings' `update_pubkey`, and the community's settings file carries it too.
//
// At start the community offers the launcher's own version (so a check finds nothing to
// install) with a small placeholder package. Tests change the offer in process or through the
// control endpoint:
//
//   GET    /control/update            {"offer": null | {version, notes, pub_date, platform,
//                                      signature, size}}
//   PUT    /control/update?version=V[&notes=N][&pub_date=D][&platform=P][&signature=wrong]
//          [&file_name=F][&trusted_comment=C]
//                                     the body is the package; signature "wrong" serves it with
//                                     a signature made for other bytes; F is the name it is
//                                     served under, C the trusted comment signed with it
//   DELETE /control/update            no offer: /latest.json answers 404
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pellomire::community {

class Community;

// Every member has an initialiser so that a designated initialiser may leave any of them out.
struct UpdateOffer {
  std::string version{};
  std::optional<std::string> notes{};
  // Written into the manifest as it stands (tests give invalid ones on purpose).
  std::optional<std::string> pub_date{};
  // The name of the package in `platforms`; empty: this machine's ("linux-x86_64").
  std::string platform{};
  std::string package{};
  // Serve a signature that does not belong to the package.
  bool wrong_signature = false;
  // The file name the package is served under; none: "pellomire-{version}-{platform}".
  std::optional<std::string> file_name{};
  // The trusted comment signed with the package, as it stands; none: the one minisign writes,
  // "timestamp:<seconds>\tfile:<the file name>". Lets a test replay a package signed for
  // another file.
  std::optional<std::string> trusted_comment{};
};

// This machine's platform name as the launcher looks it up.
std::string native_platform();

class Updates {
 public:
  explicit Updates(Community& community);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Replaces the offer; the package is signed when the manifest is first asked for.
  void offer(UpdateOffer offer);
  // No offer any more.
  void withdraw();
  // What the control endpoint shows.
  nlohmann::json to_json() const;

  // The manifest for the file host at `files_base` and the package; none without an offer.
  // Throws std::runtime_error when the package cannot be signed.
  std::optional<nlohmann::json> manifest(const std::string& files_base);
  struct Package {
    std::shared_ptr<const std::string> bytes;
  };
  std::optional<Package> package(const std::string& file_name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The update service of a community whose `register_updates` has run; throws std::logic_error
// for one without it.
Updates& updates(const Community& community);

// Serves the routes above on both file hosts, adds the control routes and puts the update key
// into the community's settings file.
void register_updates(Community& community);

// Signs `bytes` with the demo community's update key by running `minisign` (argv only, no
// shell); the whole signature file. `work_dir` holds the temporary files. Throws
// std::runtime_error when minisign fails.
std::string minisign_sign(const std::string& bytes, const std::string& trusted_comment,
                          const std::filesystem::path& work_dir);

}  // namespace pellomire::community
