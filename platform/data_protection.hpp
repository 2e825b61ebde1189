// Per-user protection of small secrets (the account's tokens in launcher.json): what one user
// protects on one computer only that user there can read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pellomire::platform {

// The user's key, read or made on first use.
struct KeyStatus {
  bool ready = false;
  // The key file; when the key is not ready, the path that failed.
  std::filesystem::path path;
  // Why the key is not ready.
  std::error_code error;
  // Set for the one call that found a key file unable to serve (empty, of the wrong length, not
  // a plain file, unreadable) and put a fresh key in its place: what was wrong with it. What the
  // old key protected cannot be read any more.
  std::optional<std::string> replaced;
};
KeyStatus prepare_key();

// The protected form of the bytes, or none when protection is not available (the caller must
// then not store the secret in the clear).
std::optional<std::string> protect(std::string_view plain);

// The bytes back, or none when they were not protected by this user on this computer, or were
// changed.
std::optional<std::string> unprotect(std::string_view protected_bytes);

}  // namespace pellomire::platform
