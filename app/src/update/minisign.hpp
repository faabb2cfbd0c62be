#pragma once
// Verification of minisign signatures (Ed25519; the legacy whole-file algorithm "Ed" and the
// BLAKE2b-512 prehashed "ED"), trusted comment included.

#include "voxlet_core/error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dictova::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Accepts the key as the base64 of a whole public-key file (the form kept in the manifest), as the
// key file's text, or as its bare base64 key line.
voxlet_core::Result<PublicKey> parse_public_key(std::string_view text);

// `signature_file` is the text of a .minisig file. Succeeds only when the key ids match, the
// signature over `data` verifies and the trusted comment's global signature verifies; gives the
// trusted comment.
voxlet_core::Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

// The trusted comment alone, once its global signature verifies: what the signer vouched for,
// known before the file itself is at hand.
voxlet_core::Result<std::string> signed_trusted_comment(const PublicKey& key, std::string_view signature_file);

std::string base64_decode_or_empty(std::string_view text);

}  // namespace dictova::update
