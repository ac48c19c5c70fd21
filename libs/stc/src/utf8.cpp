/*
 * Checks, repairs and trims UTF-8 text. sequence_at applies the strict well-formed byte ranges to
 * a single sequence and reports how many bytes to skip when it fails; is_valid_utf8 and utf8_lossy
 * walk the input with it, and utf8_lossy writes one U+FFFD for each maximal ill-formed subpart.
 * Utf8StreamDecoder holds back a sequence that is cut off at the end of a piece until more bytes
 * arrive, and finish is called last to flush what remains. trim_white_space strips White_Space
 * characters from both ends.
 */
#include "brannox/utf8.hpp"

namespace brannox {
namespace {

// Length of the well-formed sequence starting at bytes[i], 0 when ill-formed; `complete` is
// false when the input ends before the sequence does although it was well-formed so far.
// `consumed` receives the length of the maximal ill-formed subpart (at least 1) on failure.
std::size_t sequence_at(std::string_view bytes, std::size_t i, bool& truncated,
                        std::size_t& consumed) {
    truncated = false;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1 and F5..FF never start a sequence; the narrowed range for the second byte after E0,
    // ED, F0 and F4 rules out overlong forms, surrogates and code points above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= bytes.size()) {
            truncated = true;
            consumed = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // consumed is the count of bytes accepted so far; for example, E2 82 41 gives consumed 2,
        // so the 41 is decoded again, as A.
        if (b < l || b > h) {
            consumed = k;
            return 0;
        }
    }
    return need;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool truncated;
        std::size_t consumed;
        const std::size_t n = sequence_at(bytes, i, truncated, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Valid input is copied unchanged, so its size is the usual final size; each replacement can
    // grow one bad byte to three.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool truncated;
        std::size_t consumed;
        const std::size_t n = sequence_at(bytes, i, truncated, consumed);
        if (n == 0) {
            out += kReplacement;
            i += consumed;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    // A cut-off sequence is at most three bytes long, so only the last three starting positions
    // need checking, and the earliest one found gives the tail; for example, text ending in F0 9F
    // 98 returns 3.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        bool truncated;
        std::size_t consumed;
        if (sequence_at(bytes, i, truncated, consumed) == 0 && truncated) return bytes.size() - i;
    }
    return 0;
}

std::string Utf8StreamDecoder::feed(std::string_view piece) {
    pending_.append(piece);
    // Only the bytes before the held-back tail are decoded now; if more bytes show that the tail
    // is ill-formed, it becomes U+FFFD on a later call.
    const std::size_t keep = incomplete_utf8_tail(pending_);
    std::string out = utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return out;
}

std::string Utf8StreamDecoder::finish() {
    // A tail still held here can never complete, so it is decoded lossily into a single U+FFFD.
    std::string out = utf8_lossy(pending_);
    pending_.clear();
    return out;
}

namespace {

// Length of the White_Space character that begins at text[i], 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Covers the space and tab through carriage return (0x09..0x0D), then the multi-byte spaces;
    // bytes past the end read as 0, so a cut-off sequence never matches.
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    auto byte = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2) {
        const unsigned b1 = byte(1), b2 = byte(2);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that ends at text[end - 1], 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    // Every listed character is at most three bytes long, so only the last one to three bytes are
    // tried.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (white_space_at(text, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    // Returns a view into the input, so the result must not outlive the text.
    return text.substr(begin, end - begin);
}

}  // namespace brannox
