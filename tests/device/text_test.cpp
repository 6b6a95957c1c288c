#include "device/text.h"

#include <gtest/gtest.h>

#include "device/loader_device.h"

namespace vantor {
namespace {

TEST(TextTest, Utf8RoundTrip) {
    const std::string samples[] = {"", "plain",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e",
                                   "\xE2\x82\xAC 5", "\xF0\x9F\x94\xA5"};
    for (const auto& s : samples) {
        SCOPED_TRACE(s);
        EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s);
    }
}

TEST(TextTest, InvalidUtf8IsReplaced) {
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b"),
              L"a\uFFFD"
              L"b");
    std::u32string out;
    EXPECT_FALSE(DecodeUtf8("\xC0\x80", out)) << "overlong encoding";
    EXPECT_FALSE(DecodeUtf8("\xED\xA0\x80", out)) << "surrogate";
}

TEST(TextTest, VersionTextStopsAtTheFirstZero) {
    const std::uint8_t bytes[] = {'A', 'B', 0, 'C'};
    EXPECT_EQ(DecodeVersionText(bytes), L"AB");
}

}  // namespace
}  // namespace vantor
