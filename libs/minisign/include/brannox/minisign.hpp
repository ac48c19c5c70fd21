#pragma once
// Ed25519 signatures in minisign's file formats: key pairs, signing (plain and prehashed with
// BLAKE2b-512) and verification with the key id and the trusted comment checked. Used by the
// release-signing tool and by the desktop shell's updater.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brannox/result.hpp"

namespace brannox::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
    KeyId key_id{};
    std::array<std::uint8_t, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
    ~SecretKey();
};

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;
};

enum class SignatureKind {
    Plain,      // "Ed": the signature covers the file's bytes
    Prehashed,  // "ED": the signature covers the file's BLAKE2b-512 digest (minisign's default)
};

KeyPair generate_key_pair();

// Key id as minisign prints it: the eight bytes read as a little-endian number, in upper-case hex.
std::string key_id_text(const KeyId& id);

// The public key file: "untrusted comment: minisign public key <id>" and the base64 key line.
std::string public_key_file(const PublicKey& key);
// Reads a public key file (the comment line is optional: a lone key line is accepted too).
Result<PublicKey> parse_public_key_file(std::string_view text);
// The form of a build setting: the whole public key file as base64 (152 characters).
std::string public_key_setting(const PublicKey& key);
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// The secret key file, unencrypted (minisign's key without a password). Keep it private.
std::string secret_key_file(const SecretKey& key);
// Reads an unencrypted secret key file and checks its checksum; a password-protected key is
// refused with a message saying so.
Result<SecretKey> parse_secret_key_file(std::string_view text);

// The signature file of `data`: untrusted comment, signature line, trusted comment, global
// signature (over the signature and the trusted comment).
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                 SignatureKind kind = SignatureKind::Prehashed);

// Checks a signature file against `data` and `key`: the format, the key id, the signature of
// the data (either kind) and the global signature of the trusted comment. The error names the
// first check that failed.
Result<Ok> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace brannox::minisign
