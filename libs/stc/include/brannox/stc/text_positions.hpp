#pragma once
// Lines and columns of byte offsets into one source text, as the editor counts them: lines from
// 1, columns as 0-based character counts from the start of the line.
//
// The index keeps one mark per 64 lines and at least one per 16 KiB of text, so it stays small
// for any text (a text of line feeds alone included) and every look-up scans at most that much.
// Look-ups that move forward through the text continue from the previous one.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brannox::stc {

class TextPositions {
  public:
    // The text must outlive the index.
    explicit TextPositions(std::string_view text);

    struct Position {
        std::uint64_t line = 1;
        std::uint64_t col = 0;  // characters, not bytes
    };
    // An offset at or beyond the end gives the position of the end of the text.
    Position at(std::size_t offset) const;
    // The line of the offset (1-based) and the byte offset at which that line begins.
    // Kept apart from the full look-up: the code generator asks for the line of every
    // statement, a few bytes on from the previous one, and needs no column.
    std::uint64_t line_of(std::size_t offset) const;
    std::size_t line_start_of(std::size_t offset) const { return locate(offset).line_start; }

  private:
    struct Mark {
        std::uint32_t offset = 0;
        std::uint32_t line = 1;
        std::uint32_t line_start = 0;
        std::uint32_t col = 0;  // characters from line_start to offset
    };
    Mark locate(std::size_t offset) const;

    std::string_view text_;
    std::vector<Mark> marks_;  // ascending offsets, the first at 0
    // The last look-up (not safe to share between threads; one compilation owns its index) and
    // the offset of the first mark after it (0 until known): a look-up between the two starts
    // from the cursor without searching the marks.
    mutable Mark cursor_;
    mutable std::size_t cursor_next_ = 0;
    // The last line_of look-up: an offset at most kBytesPerMark after it counts the line feeds
    // in between.
    mutable std::uint32_t line_cursor_offset_ = 0;
    mutable std::uint32_t line_cursor_line_ = 1;
};

}  // namespace brannox::stc
