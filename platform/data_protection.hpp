// Per-user protection of small secrets (the account's tokens in launcher.json): what one user
// protects on one computer only that user there can read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomire::platform {

// The protected form of the bytes, or none when protection is not available (the caller must
// then not store the secret in the clear).
std::optional<std::string> protect(std::string_view plain);

// The bytes back, or none when they were not protected by this user on this computer, or were
// changed.
std::optional<std::string> unprotect(std::string_view protected_bytes);

}  // namespace pellomire::platform
