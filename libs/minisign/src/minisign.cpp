/*
 * Writes and reads minisign's text formats on top of libsodium. Each key or signature is packed
 * into a fixed binary record and base64-encoded onto one line under a comment line. The parsers
 * split the text with lines_of, decode it, check the record's size and tags, and copy fields out
 * at fixed offsets. init_sodium runs before libsodium is used, and secret bytes in temporary
 * buffers are zeroed before release. sign writes a signature of the data plus a global signature
 * binding it to the trusted comment, and verify checks format, algorithm, key id, data signature
 * and global signature in that order, stopping at the first failure.
 */
#include "brannox/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace brannox::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::uint8_t kAlgPlain[2] = {'E', 'd'};
constexpr std::uint8_t kAlgPrehashed[2] = {'E', 'D'};
constexpr std::uint8_t kChecksumAlg[2] = {'B', '2'};
constexpr std::uint8_t kKdfNone[2] = {0, 0};
constexpr std::uint8_t kKdfScrypt[2] = {'S', 'c'};

// Sizes of the binary records inside the base64 lines.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// A 2-byte algorithm tag, an 8-byte key id and a 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// Tag, KDF tag, checksum tag, 32-byte salt, two 8-byte scrypt limits, key id, 64-byte secret key
// and 32-byte checksum: 158 bytes, with the key id at offset 54, the key at 62 and the checksum at
// 126.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;

// call_once runs sodium_init a single time even when several threads arrive together.
// base64_encode, base64_decode, generate_key_pair, secret_key_file, sign and verify each call it
// before using libsodium.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be signed
    });
}

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

void append(std::string& out, const std::uint8_t* p, std::size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
}

// Splits into lines, dropping a carriage return before each line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view data) {
    std::array<std::uint8_t, 64> h{};
    // With a 64-byte output and no key, crypto_generichash computes BLAKE2b-512.
    crypto_generichash(h.data(), h.size(), bytes_of(data), data.size(), nullptr, 0);
    return h;
}

// A 32-byte BLAKE2b hash of the Ed tag, the key id and the 64-byte secret key, so changing either
// the id or the key changes it; the input copy is wiped afterwards.
std::array<std::uint8_t, 32> secret_key_checksum(const SecretKey& key) {
    std::string in;
    append(in, kAlgPlain, 2);
    append(in, key.key_id.data(), key.key_id.size());
    append(in, key.key.data(), key.key.size());
    std::array<std::uint8_t, 32> h{};
    crypto_generichash(h.data(), h.size(), bytes_of(in), in.size(), nullptr, 0);
    sodium_memzero(in.data(), in.size());
    return h;
}

// Serves both public key forms; a decoding failure and a wrong size give the same message, and
// only the Ed tag is accepted.
Result<PublicKey> public_key_from_line(std::string_view line) {
    auto raw = base64_decode(line);
    if (!raw || raw->size() != kPublicKeyBytes) return fail("not a minisign public key");
    if (std::memcmp(raw->data(), kAlgPlain, 2) != 0)
        return fail("unsupported public key algorithm");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

}  // namespace

// Each SecretKey object, copies and temporaries included, zeroes its own key bytes when destroyed.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

std::string base64_encode(std::string_view bytes) {
    init_sodium();
    const auto variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts a terminating NUL, which the strlen resize trims: 42 bytes give
    // 57, then 56 characters.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    init_sodium();
    // Each four characters yield at most three bytes, and three more cover a short final group: 56
    // characters allow 45 bytes, and len comes back as 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, decoding may stop early at a character it cannot use.
    // Comparing that pointer with the text's end refuses such input, for example a line with a
    // trailing space.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("invalid base64 text");
    out.resize(len);
    return out;
}

KeyPair generate_key_pair() {
    init_sodium();
    KeyPair kp;
    crypto_sign_keypair(kp.public_key.key.data(), kp.secret_key.key.data());
    // The key id is random rather than derived from the key; both halves get the same id, which
    // verify later compares.
    randombytes_buf(kp.public_key.key_id.data(), kp.public_key.key_id.size());
    kp.secret_key.key_id = kp.public_key.key_id;
    return kp;
}

std::string key_id_text(const KeyId& id) {
    char buf[17];
    // Each step writes two hex digits and a NUL that the next step overwrites. Bytes go from last
    // to first, so {0x01, 0, 0, 0, 0, 0, 0, 0xAB} prints AB00000000000001.
    for (std::size_t i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
    return std::string(buf, 16);
}

std::string public_key_file(const PublicKey& key) {
    std::string raw;
    append(raw, kAlgPlain, 2);
    append(raw, key.key_id.data(), 8);
    append(raw, key.key.data(), 32);
    // The 42-byte record becomes a 56-character base64 line.
    return std::string(kUntrustedPrefix) + "minisign public key " + key_id_text(key.key_id) +
           "\n" + base64_encode(raw) + "\n";
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    // A single line is taken as the bare key. With two lines, the first must start with the
    // untrusted prefix, whatever follows it. Any other count is refused.
    if (lines.size() == 1) return public_key_from_line(lines[0]);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("not a minisign public key file");
    return public_key_from_line(lines[1]);
}

// The file is 113 bytes (a 55-character comment line, the 56-character key line and two line
// feeds), so its base64 text is 152 characters.
std::string public_key_setting(const PublicKey& key) { return base64_encode(public_key_file(key)); }

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
    auto file = base64_decode(base64_text);
    if (!file) return fail("the public key setting is not base64 text");
    return parse_public_key_file(*file);
}

std::string secret_key_file(const SecretKey& key) {
    init_sodium();
    std::string raw;
    append(raw, kAlgPlain, 2);
    append(raw, kKdfNone, 2);
    append(raw, kChecksumAlg, 2);
    raw.append(32 + 8 + 8, '\0');  // salt and scrypt limits: unused without a password
    append(raw, key.key_id.data(), 8);
    append(raw, key.key.data(), 64);
    const auto sum = secret_key_checksum(key);
    append(raw, sum.data(), sum.size());
    std::string out = std::string(kUntrustedPrefix) + "minisign secret key " +
                      key_id_text(key.key_id) + "\n" + base64_encode(raw) + "\n";
    sodium_memzero(raw.data(), raw.size());
    return out;
}

Result<SecretKey> parse_secret_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("not a minisign secret key file");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != kSecretKeyBytes) return fail("not a minisign secret key file");
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe{*raw};
    const auto* p = bytes_of(*raw);
    // The tags at offsets 0 and 4 are checked first, so a key with a foreign signature or checksum
    // tag is reported as unsupported even when it is password-protected.
    if (std::memcmp(p, kAlgPlain, 2) != 0 || std::memcmp(p + 4, kChecksumAlg, 2) != 0)
        return fail("unsupported secret key algorithm");
    if (std::memcmp(p + 2, kKdfScrypt, 2) == 0)
        return fail("password-protected secret keys are not supported");
    // Only a KDF tag of two zero bytes gets past this point to the copy below.
    if (std::memcmp(p + 2, kKdfNone, 2) != 0) return fail("unsupported secret key algorithm");
    const std::size_t at = 6 + 32 + 8 + 8;
    SecretKey k;
    std::memcpy(k.key_id.data(), p + at, 8);
    std::memcpy(k.key.data(), p + at + 8, 64);
    // minisign leaves the checksum of a password-less key zero; any other value must match.
    static const std::uint8_t zero[32] = {};
    const auto sum = secret_key_checksum(k);
    // sodium_memcmp compares in constant time; a stored checksum of all zeros skips the
    // comparison.
    if (std::memcmp(p + at + 72, zero, 32) != 0 && sodium_memcmp(sum.data(), p + at + 72, 32) != 0)
        return fail("secret key checksum mismatch");
    return k;
}

std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment,
                 SignatureKind kind) {
    init_sodium();
    std::array<std::uint8_t, 64> sig{};
    // A prehashed signature covers the 64-byte BLAKE2b digest, so the signed message has a fixed
    // size whatever the data's length.
    if (kind == SignatureKind::Prehashed) {
        const auto h = blake2b_512(data);
        crypto_sign_detached(sig.data(), nullptr, h.data(), h.size(), key.key.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, bytes_of(data), data.size(), key.key.data());
    }
    std::string sig_line;
    // The tag tells verify which of the two messages was signed.
    append(sig_line, kind == SignatureKind::Prehashed ? kAlgPrehashed : kAlgPlain, 2);
    append(sig_line, key.key_id.data(), 8);
    append(sig_line, sig.data(), 64);

    // The global signature covers the raw 64 signature bytes followed by the trusted comment
    // without its prefix or line feed, the same bytes verify rebuilds.
    std::string global_in;
    append(global_in, sig.data(), 64);
    global_in.append(trusted_comment);
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, bytes_of(global_in), global_in.size(),
                         key.key.data());
    std::string out;
    out += std::string(kUntrustedPrefix) + "signature from minisign secret key\n";
    out += base64_encode(sig_line) + "\n";
    // The comment is written as given; a line feed inside it would change the line count, and
    // verify would then refuse the file as malformed.
    out += std::string(kTrustedPrefix) + std::string(trusted_comment) + "\n";
    out += base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
    return out;
}

Result<Ok> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
    init_sodium();
    auto lines = lines_of(signature_file);
    // Exactly four lines must remain once trailing empty lines are dropped; the untrusted
    // comment's text is not checked.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return fail("malformed signature");
    auto sig_line = base64_decode(lines[1]);
    if (!sig_line || sig_line->size() != kSignatureBytes) return fail("malformed signature");
    const auto* p = bytes_of(*sig_line);
    // The tag alone decides which message is verified, so signatures of either kind are accepted.
    const bool prehashed = std::memcmp(p, kAlgPrehashed, 2) == 0;
    if (!prehashed && std::memcmp(p, kAlgPlain, 2) != 0)
        return fail("unsupported signature algorithm");
    KeyId id{};
    std::memcpy(id.data(), p + 2, 8);
    // Checked before any signature, so a mismatch is reported with both ids instead of as a failed
    // signature.
    if (id != key.key_id)
        return fail("signed with another key (key id " + key_id_text(id) + ", expected " +
                    key_id_text(key.key_id) + ")");
    const std::uint8_t* sig = p + 10;
    int rc;
    if (prehashed) {
        const auto h = blake2b_512(data);
        rc = crypto_sign_verify_detached(sig, h.data(), h.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig, bytes_of(data), data.size(), key.key.data());
    }
    if (rc != 0) return fail("signature verification failed");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("malformed signature");
    // The signature bytes come from the decoded signature line, so the global signature ties the
    // trusted comment to this exact data signature.
    std::string global_in(reinterpret_cast<const char*>(sig), 64);
    global_in.append(lines[2].substr(kTrustedPrefix.size()));
    if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(global_in), global_in.size(),
                                    key.key.data()) != 0)
        return fail("trusted comment signature verification failed");
    return Ok{};
}

}  // namespace brannox::minisign
