// Signed documents, and the narrowing of a manifest to the player's choices.
//
// The pack index and every manifest come with a detached Ed25519 signature beside them (the
// document's address followed by ".sig": base64 of 64 bytes). It is checked strictly against
// the build's key over the body exactly as received, before the body is parsed: S must be
// canonical, neither R nor the key may have small order, and the recomputed R must match the
// signature's encoding byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/runtime.hpp"
#include "core/catalogue/manifest.hpp"
#include "core/catalogue/packs.hpp"
#include "core/error.hpp"
#include "core/foundation/bounds.hpp"

namespace pellomire::core {

// Checks a document's signature body against the build's pack key (`pack_pubkey`).
Status verify_signature(std::string_view document, std::string_view signature);
// The same against a key given as text (44 characters of base64).
Status verify_signature_with_key(std::string_view key_text, std::string_view document,
                                 std::string_view signature);

// What a signed document is, for the player's texts: its name and the same in the genitive.
struct SignedKind {
  std::string_view name;  // "список сборок"
  std::string_view of;    // "списка сборок"
};
inline constexpr SignedKind kPackIndexKind{"список сборок", "списка сборок"};
inline constexpr SignedKind kManifestKind{"манифест сборки", "манифеста сборки"};
inline constexpr SignedKind kLoaderProfileKind{"профиль загрузчика", "профиля загрузчика"};

// Fetches a document, at most `max_body` bytes of it, and then its signature (the address
// followed by ".sig", at most bounds::kSignature), one after the other, and gives the
// document's body once the signature holds. A failed fetch is that fetch's own error, naming
// the document by its kind; a signature that does not hold names the kind and the file at
// fault: the document, or the ".sig" when it holds no signature at all.
runtime::Task<Result<std::string>> fetch_signed(std::string address, std::uint64_t max_body,
                                                SignedKind kind);

// Merges the chosen part's files into the manifest's: files of the same path are replaced, the
// part's files are appended in their order.
Status apply_part(Manifest& manifest, std::string_view part_id);

// The optional mods that are on: the player's choice, else the mod's default, less every mod
// whose requirements are not all on. Sorted by identifier.
std::set<std::string> enabled_optional_mods(const std::vector<OptionalMod>& mods,
                                            const std::map<std::string, bool>* choices);

// Removes (order kept) every file of a switched-off optional mod.
void drop_disabled_mod_files(Manifest& manifest, const std::vector<std::string>& off);

}  // namespace pellomire::core
