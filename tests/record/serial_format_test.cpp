/*
 * Table-driven tests for the way a serial number gets into an image: a text names the address, the
 * format and the source of values, the format turns a value into bytes, and the bytes are written
 * at the address. Refusals count as much as results here, so the parsers are checked for the part
 * of the message that tells an operator what was wrong. The tests share no state, and each table
 * row stands alone.
 */
#include "record/serial_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length comes from the terminating zero, which is left out, so "0" gives one byte and not
// two.
Bytes Ascii(const char* text) {
    return Bytes(text, text + std::char_traits<char>::length(text));
}

TEST(SerialPlacement, ParsesCountersAndLists) {
    struct Case {
        const char* text;
        std::uint64_t address;
        const char* format;
        std::uint64_t start, step;
        const char* list;  // nullptr: a counter
    };
    // Start and step are 1 when the text leaves them out, and the keys may come in either order.
    // In the last row only the first colon and the first equals sign split the text, so a list's
    // file name may hold both.
    const Case cases[] = {
        {"0x1F0:u32le", 0x1F0, "u32le", 1, 1, nullptr},
        {"496:u16be,start=0x100,step=3", 496, "u16be", 0x100, 3, nullptr},
        {"0:u64le,step=2,start=10", 0, "u64le", 10, 2, nullptr},
        {"0x8000:dec8,start=99999999", 0x8000, "dec8", 99999999, 1, nullptr},
        {"0x10:hex16", 0x10, "hex16", 1, 1, nullptr},
        {"0x10:dec20,list=serials.txt", 0x10, "dec20", 1, 1, "serials.txt"},
        {"0x10:u32be,list=a:b=c.txt", 0x10, "u32be", 1, 1, "a:b=c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto p = ParseSerialPlacement(c.text, error);
        ASSERT_TRUE(p) << error;
        EXPECT_EQ(p->address, c.address);
        EXPECT_EQ(p->format.Name(), c.format);
        EXPECT_EQ(p->start, c.start);
        EXPECT_EQ(p->step, c.step);
        // A counter has no listFile, so for a counter both sides become the empty string.
        EXPECT_EQ(p->listFile.value_or(""), c.list ? c.list : "");
    }
}

TEST(SerialPlacement, RefusesWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;  // a part of the message
    };
    // The numbers sit just past the limits: 65536 is one more than two bytes hold, and 1000 needs
    // four digits where dec3 has three. Likewise dec21 and hex17 are one wider than UINT64_MAX
    // needs, which is 20 decimal or 16 hex digits.
    const Case cases[] = {
        {"u32le", "ADDR:FORMAT"},
        {"0xZZ:u32le", "address"},
        {"-1:u32le", "address"},
        {"0x10:u24le", "unknown serial format"},
        {"0x10:dec0", "unknown serial format"},
        {"0x10:dec21", "unknown serial format"},
        {"0x10:hex17", "unknown serial format"},
        {"0x10:dec", "unknown serial format"},
        {"0x10:u32le,start=", "not a decimal"},
        {"0x10:u32le,start=1x", "not a decimal"},
        {"0x10:u32le,start=99999999999999999999999", "not a decimal"},
        {"0x10:u32le,step=0", "step=0"},
        {"0x10:u32le,start=1,start=2", "twice"},
        {"0x10:u32le,width=4", "unknown key"},
        {"0x10:u32le,start", "key=value"},
        {"0x10:u16le,start=65536", "does not fit u16le"},
        {"0x10:dec3,start=1000", "does not fit dec3"},
        {"0x10:u32le,list=", "file name"},
        {"0x10:u32le,list=a.txt,start=5", "do not go with it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseSerialPlacement(c.text, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(SerialFormat, EncodesEveryFormatAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* format;
        std::uint64_t value;
        Bytes bytes;  // empty: refused
    };
    const Case cases[] = {
        {"u16le", 0x1234, {0x34, 0x12}},
        {"u16be", 0x1234, {0x12, 0x34}},
        {"u16le", 0xFFFF, {0xFF, 0xFF}},
        {"u16le", 0x10000, {}},
        {"u32le", 0x01020304, {4, 3, 2, 1}},
        {"u32be", 0x01020304, {1, 2, 3, 4}},
        {"u32be", 0x100000000, {}},
        {"u64le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"u64be", UINT64_MAX, Bytes(8, 0xFF)},
        {"dec6", 42, Ascii("000042")},
        {"dec6", 999999, Ascii("999999")},
        {"dec6", 1000000, {}},
        {"dec20", UINT64_MAX, Ascii("18446744073709551615")},
        {"hex4", 0xBEEF, Ascii("BEEF")},
        {"hex4", 0x10000, {}},
        {"hex16", UINT64_MAX, Ascii("FFFFFFFFFFFFFFFF")},
        {"dec1", 0, Ascii("0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
        std::string error;
        // The format is reached through the parser, by its name. With start=0 the parser's own
        // range check passes for each format, so the value under test is judged by Encode alone.
        const auto p = ParseSerialPlacement(std::string("0:") + c.format + ",start=0", error);
        ASSERT_TRUE(p) << error;
        const auto bytes = p->format.Encode(c.value);
        // Empty can stand for a refusal because the accepted formats are at least one byte wide.
        if (c.bytes.empty()) {
            EXPECT_FALSE(bytes);
        } else {
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, c.bytes);
        }
    }
}

TEST(SerialList, ReadsValuesAndRefusesBadLinesByNumber) {
    const SerialFormat u16{SerialEncoding::kLittleEndian, 2};
    std::string error;
    // Mixes CRLF and LF endings, spaces round a value, blank lines, a comment and a hex value;
    // only the three values come through, in the order of the text.
    const auto values = ParseSerialList("# batch 7\r\n  100\r\n\r\n0x200\n  300  \n", u16, error);
    ASSERT_TRUE(values) << error;
    EXPECT_EQ(*values, (std::vector<std::uint64_t>{100, 0x200, 300}));

    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"1\n2\nabc\n", "line 3: 'abc'"},
        {"1\n70000\n", "line 2: 70000 does not fit u16le"},
        {"5\n6\n5\n", "line 3: 5 is already"},
        {"# nothing\n\n", "no serial"},
        {"", "no serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ParseSerialList(c.text, u16, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(PatchImage, WritesInsideTheImageOnly) {
    Bytes image(16, 0xFF);
    const Bytes serial{1, 2, 3, 4};
    // Base 0x1000 and address 0x100C give offset 12, and four bytes from there end at 16, exactly
    // the image's size. The range is half open: end is one past the last byte written.
    const auto range = PatchImage(image, 0x1000, 0x100C, serial);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 12u);
    EXPECT_EQ(range->end, 16u);
    EXPECT_EQ(Bytes(image.begin() + 12, image.end()), serial);

    // A refused patch must leave no part of itself behind, so the image is compared whole after
    // the three refusals.
    const Bytes before = image;
    EXPECT_FALSE(PatchImage(image, 0x1000, 0x100D, serial));  // one byte past the end
    EXPECT_FALSE(PatchImage(image, 0x1000, 0x0FFF, serial));  // before the start
    // UINT64_MAX plus the four bytes wraps round to 3, so a bounds check that simply added the two
    // would let this address through.
    EXPECT_FALSE(PatchImage(image, 0x1000, UINT64_MAX, serial));
    EXPECT_EQ(image, before);
}

}  // namespace
}  // namespace vantor::record
