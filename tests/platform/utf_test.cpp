/*
 * Covers two families of UTF-8 conversion. The lenient ones put U+FFFD in place of what they can't
 * decode, while the exact ones return nothing for such input and for empty text. DecodeUtf8
 * reports malformed input through its result.
 */
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(UtfTest, Utf8RoundTrip) {
    // The samples need sequences of one to four bytes; the last lies beyond U+FFFF and takes a
    // surrogate pair where wchar_t has 16 bits.
    const std::string samples[] = {"", "plain",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e",
                                   "\xE2\x82\xAC 5", "\xF0\x9F\x94\xA5"};
    for (const auto& s : samples) {
        SCOPED_TRACE(s);
        EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s);
        // The exact conversions refuse empty text, so only the lenient round trip applies to it.
        if (!s.empty()) {
            const auto wide = ExactUtf8ToWide(s);
            ASSERT_TRUE(wide);
            EXPECT_EQ(ExactWideToUtf8(*wide), s);
        }
    }
}

TEST(UtfTest, InvalidUtf8IsReplaced) {
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b"),
              L"a\uFFFD"
              L"b");
    std::u32string out;
    // C0 80 spells U+0000 in two bytes where one is enough; ED A0 80 works out to U+D800, half of
    // a surrogate pair.
    EXPECT_FALSE(DecodeUtf8("\xC0\x80", out)) << "overlong encoding";
    EXPECT_FALSE(DecodeUtf8("\xED\xA0\x80", out)) << "surrogate";
}

// A name handed to the system must be the one given: what can't be converted exactly is refused,
// never opened under a replaced name.
TEST(UtfTest, ExactConversionsRefuseWhatTheyCannotCarry) {
    const struct {
        const char* what;
        std::string text;
    } narrow[] = {
        {"empty", ""},
        {"stray byte", "a\xFF"},
        {"overlong slash", "\xC0\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"cut sequence", "\xE2\x82"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : narrow) {
        EXPECT_FALSE(ExactUtf8ToWide(c.text)) << c.what;
    }
    EXPECT_FALSE(ExactWideToUtf8(L""));
    // A multi-string's zeros are text like any other.
    EXPECT_EQ(ExactWideToUtf8(std::wstring_view(L"a\0b", 3)), std::string("a\0b", 3));
    // Only a 16-bit wchar_t holds UTF-16, where a surrogate without its partner can't be carried
    // over.
    if constexpr (sizeof(wchar_t) == 2) {
        const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
        EXPECT_FALSE(ExactWideToUtf8(std::wstring_view(lone, 3))) << "lone surrogate";
        EXPECT_EQ(WideToUtf8(std::wstring_view(lone, 3)),
                  "a\xEF\xBF\xBD"
                  "b");
    }
}

}  // namespace
}  // namespace vantor
