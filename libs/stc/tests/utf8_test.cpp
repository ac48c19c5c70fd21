/*
 * Checks the UTF-8 helpers on fixed byte strings: validity, the lossy form with replacement
 * sequences, how many bytes at the end begin a sequence not yet finished, a stream decoder that
 * holds such a tail until the next chunk or finish(), and trimming of blanks from every script.
 */
#include "brannox/utf8.hpp"

#include <gtest/gtest.h>

using namespace brannox;

TEST(Utf8, ValidationAndLossyDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate U+D800
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                 // truncated: one replacement
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        {"\xFF", false, "\xEF\xBF\xBD"},
    };
    // The table fixes the replacement count. A sequence rejected whole gives one replacement per
    // byte, so the two-byte overlong gives two. A lead cut short, by the end or by a byte that
    // cannot continue it, gives just one.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    }
    EXPECT_EQ(incomplete_utf8_tail("ab\xF0\x9F\x98"), 3u);
    EXPECT_EQ(incomplete_utf8_tail("ab\xC3"), 1u);
    EXPECT_EQ(incomplete_utf8_tail("ab\xC3\xA9"), 0u);
    // A last byte that can start no sequence is not an unfinished tail, so it counts 0 and is left
    // to lossy decoding.
    EXPECT_EQ(incomplete_utf8_tail("ab\xFF"), 0u);
}

TEST(Utf8, StreamDecoderJoinsSplitCharacters) {
    Utf8StreamDecoder d;
    std::string out;
    // Fed one byte at a time, each character is held back until its last byte comes, so the joined
    // output equals the input.
    for (char c : std::string("\xF0\x9F\x98\x80 \xE2\x82\xAC")) out += d.feed(std::string(1, c));
    out += d.finish();
    EXPECT_EQ(out, "\xF0\x9F\x98\x80 \xE2\x82\xAC");
    EXPECT_EQ(d.feed("x\xE2\x82"), "x");
    EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
}

TEST(Utf8, TrimWhiteSpaceRemovesEveryScriptsBlanksAtBothEnds) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {" a b ", "a b"},
        {"\xC2\xA0" "5\xE3\x80\x80", "5"},                     // no-break space, ideographic
        {"\xE2\x80\x8A" "x" "\xE2\x80\xA9", "x"},               // hair space, paragraph sep.
        {"\xC2\x85" "y" "\xE1\x9A\x80", "y"},                    // next line, ogham space
        {"\xE2\x80\x8B" "z", "\xE2\x80\x8B" "z"},               // zero-width space is not blank
        {"\xC2", "\xC2"},                                           // a cut sequence stays
        {"\x0B" "v" "\x0C", "v"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}
