// The community's certificates: a CA made at the first start and a server certificate that it
// signs for 127.0.0.1 and localhost. Both are kept as PEM in the state folder and reused on
// later starts for as long as they are readable, match their keys and are in date, so a CA
// that a developer trusted once keeps working.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace pellomire::community {

struct TlsIdentity {
  std::filesystem::path ca_file;  // the CA certificate (PEM): what clients trust
  std::string cert_pem;           // the server certificate
  std::string key_pem;            // its private key
};

// The names of the files in the state folder.
inline constexpr const char* kCaFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca-key.pem";
inline constexpr const char* kServerFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server-key.pem";

// Loads the certificates from `state_dir` (created when missing), making new ones where a file
// is missing or unreadable, a certificate does not match its key or its issuer, or one expires
// within a day of `now` (or is not valid yet). A new CA always brings a new server certificate.
// Keys are written with mode 0600, every file atomically; the folder is locked meanwhile.
// Throws std::runtime_error when the folder cannot be used or OpenSSL fails.
TlsIdentity ensure_tls(
    const std::filesystem::path& state_dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace pellomire::community
