#include "brannox/stc/text_positions.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brannox::stc {
namespace {

// Line, character column and line start of every offset, counted the plain way.
struct Plain {
    std::uint64_t line, col;
    std::size_t line_start;
};
Plain plain_position(std::string_view text, std::size_t offset) {
    Plain p{1, 0, 0};
    for (std::size_t i = 0; i < text.size() && i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.col = 0;
            p.line_start = i + 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.col;
        }
    }
    return p;
}

TEST(TextPositions, AgreeWithCountingOnTextsOfEveryShape) {
    std::mt19937 rng(7);
    const std::string pieces[] = {"\n", "\n\n\n", "x := 1;", "\xC3\x9F", "\xE2\x82\xAC", "\r\n",
                                  std::string(40000, 'a'), std::string(20000, '\n')};
    for (int round = 0; round < 30; ++round) {
        std::string text;
        const int parts = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < parts; ++k) text += pieces[rng() % std::size(pieces)];
        TextPositions index(text);
        // Forward, backward and random look-ups all agree, the end and beyond included.
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i <= text.size() + 2; i += 1 + rng() % 997) offsets.push_back(i);
        for (std::size_t k = 0; k < 200; ++k) offsets.push_back(rng() % (text.size() + 3));
        for (std::size_t o : offsets) {
            const Plain want = plain_position(text, o);
            const auto got = index.at(o);
            ASSERT_EQ(got.line, want.line) << "offset " << o << " of " << text.size();
            ASSERT_EQ(got.col, want.col) << "offset " << o;
            ASSERT_EQ(index.line_of(o), want.line);
            ASSERT_EQ(index.line_start_of(o), want.line_start);
        }
        // Lines alone, as the code generator asks for them: mostly short steps forward, now
        // and then a long one or one back.
        TextPositions lines(text);
        std::size_t o = 0;
        for (int k = 0; k < 400; ++k) {
            const auto r = rng() % 20;
            o = r == 0 ? rng() % (text.size() + 3) : r == 1 ? o + 30000 : o + rng() % 40;
            ASSERT_EQ(lines.line_of(o), plain_position(text, o).line) << "offset " << o;
        }
    }
    TextPositions empty("");
    EXPECT_EQ(empty.at(0).line, 1u);
    EXPECT_EQ(empty.at(5).col, 0u);
}

}  // namespace
}  // namespace brannox::stc
