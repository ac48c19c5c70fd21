/*
 * Maps byte offsets in a text to line numbers and columns, where a column counts UTF-8 characters
 * and skips continuation bytes. The constructor lays down checkpoint marks sorted by offset, each
 * holding an offset with its line, its line start and its column. locate takes the nearest mark at
 * or before an offset and scans forward from it. A cursor keeps the last answer so that nearby or
 * rising lookups skip the binary search, and line_of keeps a second cursor that only counts
 * newlines.
 */
#include "brannox/stc/text_positions.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace brannox::stc {

namespace {

constexpr std::uint32_t kLinesPerMark = 64;
constexpr std::size_t kBytesPerMark = 16 * 1024;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t characters(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    // Every byte that is not of the form 10xxxxxx starts a character, so this counts the
    // characters in [from, to).
    for (std::size_t i = from; i < to; ++i) n += !is_continuation(text[i]);
    return n;
}

}  // namespace

TextPositions::TextPositions(std::string_view text)
    // Offsets beyond 32 bits are never reported: such a text is refused before parsing.
    : text_(text.substr(0, std::min<std::size_t>(text.size(),
                                                 std::numeric_limits<std::uint32_t>::max()))) {
    const std::size_t n = text_.size();
    marks_.push_back(Mark{});
    std::size_t line_start = 0;
    std::uint32_t line = 1;
    for (;;) {
        const void* nl =
            line_start < n ? std::memchr(text_.data() + line_start, '\n', n - line_start) : nullptr;
        const std::size_t end = nl ? static_cast<const char*>(nl) - text_.data() : n;
        // Inside a long line, marks at character boundaries every kBytesPerMark bytes.
        std::size_t at = std::max<std::size_t>(marks_.back().offset, line_start) + kBytesPerMark;
        std::size_t counted = line_start, col = 0;
        while (at < end) {
            while (at < end && is_continuation(text_[at])) ++at;
            if (at >= end) break;
            col += characters(text_, counted, at);
            counted = at;
            marks_.push_back(Mark{static_cast<std::uint32_t>(at), line,
                                  static_cast<std::uint32_t>(line_start),
                                  static_cast<std::uint32_t>(col)});
            at += kBytesPerMark;
        }
        if (!nl) break;
        line_start = end + 1;
        ++line;
        if ((line - 1) % kLinesPerMark == 0 || line_start - marks_.back().offset >= kBytesPerMark)
            marks_.push_back(Mark{static_cast<std::uint32_t>(line_start), line,
                                  static_cast<std::uint32_t>(line_start), 0});
    }
    cursor_ = marks_.front();
}

TextPositions::Mark TextPositions::locate(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    Mark m;
    if (cursor_.offset <= offset && offset < cursor_next_) {
        // No mark lies between the cursor and the offset.
        m = cursor_;
    } else {
        auto it = std::upper_bound(marks_.begin(), marks_.end(), offset,
                                   [](std::size_t o, const Mark& k) { return o < k.offset; });
        m = *(it - 1);
        // The cursor is used instead of the found mark when it lies between that mark and the
        // offset, since less text then needs scanning.
        if (cursor_.offset <= offset && cursor_.offset > m.offset) m = cursor_;
        // Records where the next mark begins, or the maximum when the last mark was used; this
        // bounds the fast path above.
        cursor_next_ = it == marks_.end() ? std::numeric_limits<std::size_t>::max() : it->offset;
    }
    std::size_t from = m.offset;
    std::size_t col = m.col;
    // Each newline crossed moves to the next line and resets the column to zero; the characters
    // after the last newline are then added to the column.
    while (from < offset) {
        const void* nl = std::memchr(text_.data() + from, '\n', offset - from);
        if (!nl) break;
        from = static_cast<const char*>(nl) - text_.data() + 1;
        ++m.line;
        m.line_start = static_cast<std::uint32_t>(from);
        col = 0;
    }
    col += characters(text_, from, offset);
    m.offset = static_cast<std::uint32_t>(offset);
    m.col = static_cast<std::uint32_t>(col);
    cursor_ = m;
    return m;
}

std::uint64_t TextPositions::line_of(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::uint32_t line;
    // Within 16 KiB after the previous call only newlines are counted; for example, a call at
    // offset 100 after one at offset 40 scans bytes 40 to 99 from the stored line. Earlier or
    // farther offsets fall back to locate.
    if (offset >= line_cursor_offset_ && offset - line_cursor_offset_ <= kBytesPerMark) {
        line = line_cursor_line_;
        const char* s = text_.data();
        std::size_t from = line_cursor_offset_;
        while (from < offset) {
            const void* nl = std::memchr(s + from, '\n', offset - from);
            if (!nl) break;
            from = static_cast<std::size_t>(static_cast<const char*>(nl) - s) + 1;
            ++line;
        }
    } else {
        line = locate(offset).line;
    }
    line_cursor_offset_ = static_cast<std::uint32_t>(offset);
    line_cursor_line_ = line;
    return line;
}

TextPositions::Position TextPositions::at(std::size_t offset) const {
    const Mark m = locate(offset);
    return {m.line, m.col};
}

}  // namespace brannox::stc
