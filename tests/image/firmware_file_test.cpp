/*
 * Checks how firmware files are recognised and turned into one flat image, using small files
 * written out as record text or built by the ELF writer. Most tests walk a table of cases:
 * DetectFormat or ChooseFormat settles the format from the content, the name or a forced choice,
 * then DecodeFirmware returns the bytes, the ranges they came from, or an error. Accepted files
 * are compared byte for byte with an image built by Erased, refused ones by their exact error
 * text, so rewording a message in the reader breaks these tests. The cases share no state; each
 * builds or copies its own input.
 */
#include "image/firmware_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/loader_report.h"
#include "tests/support/firmware_writers.h"

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes a std::string, so a literal with a zero byte in it would be cut there; inputs that need
// one are written as Bytes instead.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Passes no file name, so only the content or a forced format decides here; names are put to the
// test through ChooseFormat and DecodeFirmware directly.
FirmwareImage Decode(const Bytes& file, std::optional<FirmwareFormat> format = std::nullopt,
                     std::uint32_t base = 0) {
    return DecodeFirmware(file, FirmwareReadOptions{format, base});
}

// An image of size erased bytes with the given bytes at their addresses.
Bytes Erased(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> parts) {
    // The size is fixed up front and std::copy does not grow it, so each part must end within
    // size. Filling with kErasedByte first is what makes the gaps between parts come out as erased
    // flash.
    Bytes image(size, kErasedByte);
    for (const auto& [at, bytes] : parts) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return image;
}

// wide picks the 64-bit layout and big the big-endian one. Type 2 is an executable, 1 a
// relocatable object. A segment lists its type (1 is loadable), physical address, file bytes and,
// if given, its size in memory; left out, that size equals the number of file bytes.
Bytes Elf(bool wide, bool big, const std::vector<testing::ElfSegment>& segments,
          std::uint16_t type = 2) {
    return testing::ElfFile(wide, big, segments, type);
}

// Detection looks at the shape of the first line, not at whether the file is valid: most of the
// HEX starts have no end record, and ":00000001FE" is still HEX although its bytes sum to 0x01 and
// call for the checksum 0xFF. Calling such a file raw would flash its text as firmware.
TEST(FirmwareDetectTest, OnlyARecordShapedFirstLineOrElfMagicIsAnythingButRaw) {
    struct Case {
        const char* name;
        Bytes start;
        FirmwareFormat expected;
    };
    const Case cases[] = {
        {"HEX", Text(":0400000001020304F2\n"), FirmwareFormat::Hex},
        {"HEX, CRLF", Text(":0400000001020304F2\r\n"), FirmwareFormat::Hex},
        {"HEX, lower case, no line end", Text(":0400000001020304f2"), FirmwareFormat::Hex},
        {"HEX with a bad checksum is still HEX (and refused as such)", Text(":00000001FE\n"),
         FirmwareFormat::Hex},
        {"S-record", Text("S00600004844521B\n"), FirmwareFormat::Srec},
        {"ELF", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1}, FirmwareFormat::Elf},
        {"raw that starts with ':' then binary", Bytes{':', '0', '4', 0x00, 0x13, 0xFF},
         FirmwareFormat::Raw},
        {"raw with ':' and too few digits", Text(":0400\n"), FirmwareFormat::Raw},
        {"raw 'S' then a letter", Text("Sample text\n"), FirmwareFormat::Raw},
        {"raw text", Text("hello\n"), FirmwareFormat::Raw},
        {"raw binary", Bytes{0x12, 0x34, 0x56, 0x78}, FirmwareFormat::Raw},
        {"raw: ELF's first three bytes only", Bytes{0x7F, 'E', 'L', 'G'}, FirmwareFormat::Raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectFormat(c.start), c.expected);
    }
    // A raw image is its bytes, untouched.
    const Bytes raw{0x3A, 0x30, 0x00, 0xFF, 0x01};
    // The bytes begin with ':' and '0', so this also goes through detection without being taken
    // for HEX, and the zero and 0xFF bytes must survive as data.
    const auto image = Decode(raw);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.format, FirmwareFormat::Raw);
    EXPECT_EQ(image.bytes, raw);
}

// Every expected image starts at address 0 and ends with the last data byte, with no padding after
// it. Input order must not matter: in the out-of-order HEX case addresses 4 and 5 come first, then
// 0 to 3, then 4 again with the same value 3, and the result is the single range 0 to 6.
TEST(FirmwareDecodeTest, EachFormatPutsItsBytesAtTheirAddressesWithErasedGaps) {
    struct Case {
        const char* name;
        Bytes file;
        FirmwareFormat format;
        Bytes image;
        // First address and one past the last, in ascending order, with touching pieces joined.
        // The image alone can't tell a gap from data that happens to equal the erased byte; the
        // ranges can.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    };
    // In the second case both kinds of extended address reach the same place: the linear value
    // 0x0001 is shifted by 16 bits and the segment value 0x1000 by 4, each giving 0x10000, so the
    // byte at offset 5 lands at 0x10005. In the first ELF case the segment at 0x10 claims 0x100
    // bytes of memory but holds two in the file, so the image ends at 0x12, and the segment of
    // type 6 adds nothing.
    const Case cases[] = {
        {"HEX: data, a start address ignored, lower case, no final line end",
         Text(":0400000001020304F2\r\n:0400000500000000F7\r\n:02000600aabb93\r\n:00000001ff"),
         FirmwareFormat::Hex,
         Erased(8, {{0, {1, 2, 3, 4}}, {6, {0xAA, 0xBB}}}),
         {{0, 4}, {6, 8}}},
        {"HEX: extended linear and segment addresses",
         Text(":020000040001F9\n:0100000011EE\n:020000021000EC\n:0100050022D8\n"
              ":0400000300000000F9\n:00000001FF\n"),
         FirmwareFormat::Hex,
         Erased(0x10006, {{0x10000, {0x11}}, {0x10005, {0x22}}}),
         {{0x10000, 0x10001}, {0x10005, 0x10006}}},
        {"HEX: records out of order, one address given twice alike",
         Text(":020004000304F3\n:0400000001020304F2\n:0100040003F8\n:00000001FF\n"),
         FirmwareFormat::Hex,
         {1, 2, 3, 4, 3, 4},
         {{0, 6}}},
        {"S-record: header, S1/S2/S3, a record count, an end",
         Text("S00600004844521B\nS1050000AABB95\nS2060000100102E6\nS307000000200304D1\n"
              "S5030003F9\nS9030000FC\n"),
         FirmwareFormat::Srec,
         Erased(0x22, {{0, {0xAA, 0xBB}}, {0x10, {1, 2}}, {0x20, {3, 4}}}),
         {{0, 2}, {0x10, 0x12}, {0x20, 0x22}}},
        {"ELF, 32-bit little-endian: physical addresses, only the file's bytes",
         Elf(false, false, {{1, 0x10, {5, 6}, 0x100}, {6, 0, {9}}, {1, 0, {7}}}),
         FirmwareFormat::Elf,
         Erased(0x12, {{0, {7}}, {0x10, {5, 6}}}),
         {{0, 1}, {0x10, 0x12}}},
        {"ELF, 32-bit big-endian",
         Elf(false, true, {{1, 0x3C, {1, 2, 3}}}),
         FirmwareFormat::Elf,
         Erased(0x3F, {{0x3C, {1, 2, 3}}}),
         {{0x3C, 0x3F}}},
        {"ELF, 64-bit little-endian, an empty segment skipped",
         Elf(true, false, {{1, 0x100, {}, 0x40}, {1, 2, {8}}}),
         FirmwareFormat::Elf,
         Erased(3, {{2, {8}}}),
         {{2, 3}}},
        {"ELF, 64-bit big-endian",
         Elf(true, true, {{1, 0, {0xC0, 0xDE}}}),
         FirmwareFormat::Elf,
         {0xC0, 0xDE},
         {{0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = Decode(c.file);
        // ASSERT leaves the whole test, so after a failed decode the remaining cases don't run;
        // the trace names the case that stopped it.
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.format, c.format);
        EXPECT_EQ(image.bytes, c.image);
        // Copied into plain pairs so that they can be compared with the table and printed on a
        // mismatch.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
        for (const auto& r : image.ranges) {
            ranges.emplace_back(r.first, r.end);
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

TEST(FirmwareDecodeTest, TheBaseIsSubtractedAndTheAddressSpaceIsKept) {
    // 0x08000000: where many toolchains put flash.
    const Bytes hex = Text(":020000040800F2\n:0400100001020304E2\n:00000001FF\n");
    // The extended address 0x0800 and the offset 0x0010 give 0x08000010; less the base that is
    // 0x10, so 16 erased bytes come before the four of data.
    auto image = Decode(hex, std::nullopt, 0x08000000);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.bytes, Erased(0x14, {{0x10, {1, 2, 3, 4}}}));

    // Without a base the first byte is already outside, so the message says the data lies past the
    // end, not that it runs past it.
    image = Decode(hex);
    EXPECT_FALSE(image.ok);
    EXPECT_EQ(image.error,
              "line 2: data at 0x08000010 lies past the loader's 16 MiB address space");
    image = Decode(hex, std::nullopt, 0x08000011);
    EXPECT_EQ(image.error, "line 2: data at 0x08000010 lies below the base 0x08000011");
    // 0x08000010 less 0x07000011 is 0x00FFFFFF, the last valid address: the first of the four
    // bytes fits and the other three don't, which is the "runs past" wording.
    image = Decode(hex, std::nullopt, 0x07000011);
    EXPECT_EQ(image.error,
              "line 2: data at 0x08000010 (0x00FFFFFF above the base 0x07000011) runs past the "
              "end of the loader's 16 MiB address space");

    // The last byte of the address space is data like any other (whether its block may be sent
    // is the job's check).
    image = Decode(Text(":0200000400FFFB\n:01FFFF0042BF\n:00000001FF\n"));
    ASSERT_TRUE(image.ok) << image.error;
    // A single byte at 0xFFFFFF makes a full 16 MiB image, since everything below it is filled as
    // erased.
    EXPECT_EQ(image.bytes.size(), kAddressSpace);
    EXPECT_EQ(image.bytes.back(), 0x42);

    image = Decode(Elf(false, false, {{1, 0xFFFFFF, {1, 2}}}));
    EXPECT_EQ(image.error,
              "segment 0: data at 0x00FFFFFF runs past the end of the loader's 16 MiB address "
              "space");
    // Refused and not ignored, as a base given for a raw file would otherwise seem to have moved
    // it. With base 0 a raw file decodes as usual.
    EXPECT_EQ(Decode(Bytes{1, 2}, std::nullopt, 0x100).error,
              "a raw image has no addresses, so a base can't apply to it");
}

// The checksum rules differ by format. For HEX the record's bytes and its checksum sum to zero:
// 04+01+02+03+04 is 0x0E, so 0xF2. For S-records it is the complement of the sum: 05+AA+BB ends in
// 0x6A, so 0x95. The byte counts differ too: HEX counts data bytes alone, an S-record counts
// address, data and checksum.
TEST(FirmwareDecodeTest, MalformedFilesAreRefusedWithTheirLineOrSegment) {
    // This file is 88 bytes: a 52-byte header, one 32-byte program header and 4 bytes of data at
    // 0x54. The cuts below follow from that: 87 bytes lose the last data byte, 60 end inside the
    // program header table, and 40 end inside the ELF header.
    const Bytes goodElf = Elf(false, false, {{1, 0, {1, 2, 3, 4}}});
    Bytes truncatedSegment = goodElf;
    truncatedSegment.pop_back();
    const Bytes truncatedHeaders(goodElf.begin(), goodElf.begin() + 60);
    Bytes badClass = goodElf;
    // Byte 4 of an ELF file is its class: 1 for 32 bits, 2 for 64.
    badClass[4] = 3;
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"HEX: wrong checksum", Text(":0400000001020304F3\n:00000001FF\n"),
         "line 1: wrong checksum 0xF3 (the record's bytes give 0xF2)"},
        {"HEX: length disagrees with the byte count", Text(":0500000001020304F2\n:00000001FF\n"),
         "line 1: the byte count says 5 data bytes, but the record holds 4"},
        {"HEX: missing end record", Text(":0400000001020304F2\n"),
         "the file ends at line 1 without an end-of-file record (:00000001FF)"},
        {"HEX: unknown record type", Text(":0400000001020304F2\n:00000006FA\n:00000001FF\n"),
         "line 2: unknown record type 0x06"},
        {"HEX: two records give one address different bytes",
         Text(":0400000001020304F2\n:0100020009F4\n:00000001FF\n"),
         "line 2: gives 0x00000002 the byte 0x09, an earlier part of the file gave it 0x03"},
        {"HEX: an empty line", Text(":0400000001020304F2\n\n:00000001FF\n"),
         "line 2: an empty line; every line of a HEX file is a record"},
        {"HEX: something after the end", Text(":00000001FF\n:0400000001020304F2\n"),
         "line 2: more after the end record"},
        {"HEX: a line that is no record", Text(":0400000001020304F2\nhello\n"),
         "line 2: not a HEX record (it does not start with ':')"},
        {"HEX: an extended address of the wrong length", Text(":03000004000000F9\n"),
         "line 1: an extended linear address record has 2 data bytes, not 3"},
        {"HEX: only an end record", Text(":00000001FF\n"), "the file gives no data to write"},
        {"S-record: wrong checksum", Text("S1050000AABB96\nS9030000FC\n"),
         "line 1: wrong checksum 0x96 (the record's bytes give 0x95)"},
        {"S-record: length disagrees", Text("S1060000AABB95\nS9030000FC\n"),
         "line 1: the byte count says 6 bytes follow, but the record holds 5"},
        {"S-record: unknown type", Text("S1050000AABB95\nS4030000FC\n"),
         "line 2: unknown record type S4"},
        {"S-record: wrong record count", Text("S1050000AABB95\nS5030002FA\nS9030000FC\n"),
         "line 2: the record count says 2 data records, but 1 come before it"},
        {"S-record: missing end", Text("S1050000AABB95\n"),
         "the file ends at line 1 without an end record (S7, S8 or S9)"},
        {"S-record: bad digit", Text("S1050000AABX95\nS9030000FC\n"),
         "line 1: 'X' is not a hex digit (column 12)"},
        {"ELF: truncated segment", truncatedSegment,
         "segment 0: truncated: its bytes (p_offset 0x54, p_filesz 0x4) run past the end of "
         "the file (87 bytes)"},
        {"ELF: truncated program headers", truncatedHeaders,
         "truncated: the program header table (e_phoff 0x34, 32 bytes) runs past the end of the "
         "file (60 bytes)"},
        {"ELF: truncated header", Bytes(goodElf.begin(), goodElf.begin() + 40),
         "truncated: the file ends inside the ELF header"},
        {"ELF: unknown class", badClass, "unknown ELF class 3 (neither 32 nor 64 bits)"},
        {"ELF: a relocatable object", Elf(false, false, {}, 1),
         "a relocatable object, not a linked executable: it has no loadable segment"},
        {"ELF: no loadable segment with data", Elf(true, false, {{1, 0, {}, 16}, {4, 0, {1}}}),
         "no loadable segment with data"},
        {"ELF: overlapping segments", Elf(false, true, {{1, 0, {1, 2}}, {1, 1, {3}}}),
         "segment 1: gives 0x00000001 the byte 0x03, an earlier part of the file gave it 0x02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = Decode(c.file);
        // EXPECT and not ASSERT, so one wrong message doesn't hide the results of the cases after
        // it.
        EXPECT_FALSE(image.ok);
        EXPECT_EQ(image.error, c.error);
        // Some files fail only after good data was read, such as the second of two overlapping
        // segments; the part already placed must not be handed out as an image.
        EXPECT_TRUE(image.bytes.empty());
    }
    // A bad digit is named with its column, wherever it is.
    EXPECT_EQ(Decode(Text(":0400000001020G04F2\n:00000001FF\n")).error,
              "line 1: 'G' is not a hex digit (column 15)");
    // The literal is split because a \x escape takes in every hex digit after it, and the 4F2 that
    // follows would become part of it. The byte stands after 15 characters, hence column 16, and
    // is shown by value as it can't be printed.
    EXPECT_EQ(Decode(Text(":04000000010203\x01"
                          "4F2\n:00000001FF\n"))
                  .error,
              "line 1: 0x01 is not a hex digit (column 16)");
    // Forced, a format is read as that format whatever the content.
    EXPECT_EQ(Decode(Text("hello\n"), FirmwareFormat::Hex).error,
              "line 1: not a HEX record (it does not start with ':')");
}

// A field of the first program header of a file ElfFile made, in its byte order.
void SetPhField(Bytes& file, bool wide, bool big, std::size_t field32, std::size_t field64,
                std::uint64_t value) {
    // Holds for the address, offset and size fields, which grow from 4 to 8 bytes in 64-bit files.
    // p_type and p_flags stay 4 bytes wide in both, so setting one of them here in a 64-bit file
    // would overwrite its neighbour.
    const std::size_t bytes = wide ? 8 : 4;
    // The program header table follows directly after the ELF header, which is 64 bytes long in
    // 64-bit files and 52 in 32-bit ones.
    const std::size_t at = (wide ? 64 : 52) + (wide ? field64 : field32);
    for (std::size_t i = 0; i < bytes; ++i) {
        // The value is taken lowest byte first and mirrored for big-endian files: 0x3F in a 4-byte
        // field goes to its first byte in little-endian order and to its fourth in big-endian
        // order.
        file[at + (big ? bytes - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Values no linker writes: every one is refused with the field and its value, never placed.
TEST(FirmwareDecodeTest, HostileElfFieldsAreRefusedBeforeUse) {
    // The enumerators index both offset tables below, so all three must keep the same order. The
    // two tables differ because 64-bit program headers place their fields differently, not just
    // wider.
    enum Field { Paddr, Offset, Filesz, Memsz };
    constexpr std::size_t k32[] = {12, 4, 16, 20};
    constexpr std::size_t k64[] = {24, 8, 32, 40};
    struct Case {
        const char* name;
        bool wide;
        Field field;
        std::uint64_t value;
        std::string error;
    };
    // The wrapping cases catch a check done on the end alone: 0xFFFFFFFFFFFFFFF0 plus 0x40 wraps
    // to 0x30, which looks like a fine address, and the offset 0xFFFFFFFFFFFFFFFE plus 0x40 wraps
    // to 0x3E, well inside the 184-byte file. The oversized p_filesz must be reported against
    // p_memsz, before the file's length comes into it.
    const Case cases[] = {
        {"an address whose end wraps past 2^64", true, Paddr, 0xFFFFFFFFFFFFFFF0ull,
         "segment 0: data at 0xFFFFFFFFFFFFFFF0 lies past the loader's 16 MiB address space"},
        {"an address a page below 2^64", true, Paddr, 0xFFFFFFFFFFFFF000ull,
         "segment 0: data at 0xFFFFFFFFFFFFF000 lies past the loader's 16 MiB address space"},
        {"a 32-bit address at the top", false, Paddr, 0xFFFFFFF0u,
         "segment 0: data at 0xFFFFFFF0 lies past the loader's 16 MiB address space"},
        {"an offset whose end wraps past 2^64", true, Offset, 0xFFFFFFFFFFFFFFFEull,
         "segment 0: truncated: its bytes (p_offset 0xFFFFFFFFFFFFFFFE, p_filesz 0x40) run past "
         "the end of the file (184 bytes)"},
        {"a file size past 2^63", true, Filesz, 0x8000000000000000ull,
         "segment 0: p_filesz 0x8000000000000000 is larger than p_memsz 0x40"},
        {"more file bytes than memory", false, Memsz, 0x3F,
         "segment 0: p_filesz 0x40 is larger than p_memsz 0x3F"},
    };
    for (const Case& c : cases) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? ", big endian" : ", little endian"));
            // Built anew for each case and byte order, since SetPhField changes it in place. The
            // one segment has 64 bytes, which gives the 0x40 in the messages.
            Bytes file = Elf(c.wide, big, {{1, 0, Bytes(64, 0x5A)}});
            SetPhField(file, c.wide, big, k32[c.field], k64[c.field], c.value);
            const auto image = Decode(file);
            EXPECT_FALSE(image.ok);
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.bytes.empty());
        }
    }
    // A base never lets an address wrap either.
    Bytes file = Elf(true, false, {{1, 0, Bytes(64, 0x5A)}});
    // The file is 64-bit, so the offset for 32-bit files is not used and 0 merely fills its place.
    SetPhField(file, true, false, 0, k64[Paddr], 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(Decode(file, std::nullopt, 0x08000000).error,
              "segment 0: data at 0xFFFFFFFFFFFFFFF0 (0xFFFFFFFFF7FFFFF0 above the base "
              "0x08000000) lies past the loader's 16 MiB address space");
    // Bytes past p_filesz are no data: a segment of 64 file bytes in 4 KiB of memory gives 64.
    file = Elf(false, false, {{1, 0x100, Bytes(64, 0x5A), 4096}});
    const auto image = Decode(file);
    ASSERT_TRUE(image.ok) << image.error;
    // 0x100 plus 64 is 0x140; had the memory size counted, the image would run to 0x1100.
    EXPECT_EQ(image.bytes.size(), 0x140u);
    ASSERT_EQ(image.ranges.size(), 1u);
    EXPECT_EQ(image.ranges[0].first, 0x100u);
    EXPECT_EQ(image.ranges[0].end, 0x140u);
}

// Editors may put a UTF-8 byte-order mark or blank lines ahead of the records. Both are skipped
// only before the first record, and detection and decoding must agree on that, so each case goes
// through both.
TEST(FirmwareDetectTest, AByteOrderMarkAndBlankLinesComeBeforeTheFirstRecord) {
    const std::string hex = ":0400000001020304F2\r\n:00000001FF\r\n";
    const std::string srec = "S1050000AABB95\nS9030000FC\n";
    struct Case {
        const char* name;
        std::string file;
        FirmwareFormat format;
    };
    const Case cases[] = {
        {"HEX after a byte-order mark", "\xEF\xBB\xBF" + hex, FirmwareFormat::Hex},
        {"HEX after a blank line", "\r\n" + hex, FirmwareFormat::Hex},
        {"HEX after a mark and blank lines with spaces", "\xEF\xBB\xBF\n \t\r\n\n" + hex,
         FirmwareFormat::Hex},
        {"S-record after a byte-order mark", "\xEF\xBB\xBF" + srec, FirmwareFormat::Srec},
        {"S-record after blank lines", "\n\n" + srec, FirmwareFormat::Srec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectFormat(Text(c.file)), c.format);
        const auto image = Decode(Text(c.file));
        ASSERT_TRUE(image.ok) << image.error;
        EXPECT_EQ(image.format, c.format);
        // The HEX text holds four data bytes and the S-record text two, so anything more would
        // mean the lead-in had leaked into the image.
        EXPECT_EQ(image.bytes.size(), c.format == FirmwareFormat::Hex ? 4u : 2u);
    }
    // Text after the mark is still no record: raw, as any text.
    EXPECT_EQ(DetectFormat(Text("\xEF\xBB\xBFhello\n")), FirmwareFormat::Raw);
    // Read strictly after the lead-in, and the file's own line numbers kept.
    EXPECT_EQ(Decode(Text("\xEF\xBB\xBF\n\n:0400000001020304F3\n:00000001FF\n")).error,
              "line 3: wrong checksum 0xF3 (the record's bytes give 0xF2)");
    EXPECT_EQ(Decode(Text("\n:0400000001020304F2\n\n:00000001FF\n")).error,
              "line 3: an empty line; every line of a HEX file is a record");
}

// A known ending, in upper or lower case, is a promise: a damaged or misnamed fw.hex must not fall
// back to raw and be flashed as it is. An ending such as .rom, or none, promises nothing and
// leaves the choice to the content. A forced format overrides the name.
TEST(FirmwareDetectTest, ANameThatPromisesAFormatMustBeKeptByTheContent) {
    const Bytes hex = Text(":0400000001020304F2\n:00000001FF\n");
    const Bytes raw = {0x12, 0x34, 0x56, 0x78};
    const Bytes elf = Elf(false, false, {{1, 0, {1, 2, 3, 4}}});
    struct Case {
        const char* name;
        Bytes file;
        std::optional<FirmwareFormat> forced;
        std::string error;  // empty: read as format
        // For a refused file this is the format its name promised, not the one its content has:
        // fw.s19 holding HEX still reports Srec. The error adds what the content reads as when
        // that is a recognised format, and nothing when it is just raw.
        FirmwareFormat format;
    };
    const Case cases[] = {
        {"fw.hex", hex, {}, "", FirmwareFormat::Hex},
        {"FW.HEX", hex, {}, "", FirmwareFormat::Hex},
        {"fw.rom", hex, {}, "", FirmwareFormat::Hex},
        {"fw.rom", raw, {}, "", FirmwareFormat::Raw},
        {"fw", raw, {}, "", FirmwareFormat::Raw},
        {"fw.elf", elf, {}, "", FirmwareFormat::Elf},
        {"fw.hex",
         raw,
         {},
         "its name says Intel HEX, but its content is not Intel HEX",
         FirmwareFormat::Hex},
        {"fw.ihex",
         raw,
         {},
         "its name says Intel HEX, but its content is not Intel HEX",
         FirmwareFormat::Hex},
        {"fw.s19",
         hex,
         {},
         "its name says S-record, but its content is not S-record (it reads as Intel HEX)",
         FirmwareFormat::Srec},
        {"fw.S28",
         raw,
         {},
         "its name says S-record, but its content is not S-record",
         FirmwareFormat::Srec},
        {"fw.s37",
         raw,
         {},
         "its name says S-record, but its content is not S-record",
         FirmwareFormat::Srec},
        {"fw.srec",
         raw,
         {},
         "its name says S-record, but its content is not S-record",
         FirmwareFormat::Srec},
        {"fw.elf",
         hex,
         {},
         "its name says ELF, but its content is not ELF (it reads as Intel HEX)",
         FirmwareFormat::Elf},
        {"fw.hex", raw, FirmwareFormat::Raw, "", FirmwareFormat::Raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatChoice choice = ChooseFormat(c.file, c.name, c.forced);
        EXPECT_EQ(choice.ok, c.error.empty());
        EXPECT_EQ(choice.error, c.error);
        // The same file, name and forced format go through the full decode, which must come to the
        // same verdict and pass the error on unchanged.
        const auto image = DecodeFirmware(c.file, FirmwareReadOptions{c.forced, 0}, c.name);
        EXPECT_EQ(image.ok, c.error.empty()) << image.error;
        EXPECT_EQ(image.format, c.format);
        if (!c.error.empty()) {
            EXPECT_EQ(image.error, c.error);
            EXPECT_TRUE(image.bytes.empty());
        }
    }
}

}  // namespace
}  // namespace vantor
