// Firmware files as toolchains write them (Intel HEX, S-record, ELF) through the command line:
// flash sends the decoded image, never the file's text; a malformed file is refused before
// anything is sent; info and convert show and write what flash would send.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "device/loader_report.h"
#include "tests/cli/cli_rig.h"
#include "tests/support/firmware_writers.h"

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::CliRig;
using testing::FilePiece;

// An empty part is found in any text, so each table below needs a message with some words in it
// for its check to mean anything.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The host comes from the CliRig base, which is built before this member, so the initializer may
// already use it. The rig keeps the loader so that a test can read back its flash and its send
// count after a run.
struct FormatRig : CliRig {
    std::shared_ptr<sim::SimLoader> loader = host->AddLoader(0x0547, 0x6686, "sim:loader");
};

// Two pieces with an erased gap of several blocks between them, the first at address 0 so that
// the signature is the data's.
const std::vector<FilePiece>& Pieces() {
    // Built once on the first call and shared by every test, hence const. 700 bytes at 0 and 130
    // at 1000 leave 700-999 erased, and the raw image is 1130 bytes long.
    static const std::vector<FilePiece> pieces = {
        {0, cli::MakeSampleImage(700, 3)},
        {1000, cli::MakeSampleImage(130, 4)},
    };
    return pieces;
}

// Works on a copy, so the shared pieces keep their addresses. Shifted(0x10000) gives 0x10000 and
// 0x103E8, and a base of 0x10000 brings them back to 0 and 1000, which is why the shifted files
// are held to the same raw image as the others.
std::vector<FilePiece> Shifted(std::uint64_t base) {
    std::vector<FilePiece> pieces = Pieces();
    for (FilePiece& p : pieces) {
        p.address += base;
    }
    return pieces;
}

Bytes ElfOf(const std::vector<FilePiece>& pieces) {
    std::vector<testing::ElfSegment> segments;
    for (const FilePiece& p : pieces) {
        // The last value is 64 more than the piece has bytes, yet the tests expect the same image
        // as from the HEX file. So the excess must neither lengthen the image nor write anything
        // into the gap or past the end.
        segments.push_back({1, p.address, p.bytes, p.bytes.size() + 64});
    }
    return testing::ElfFile(false, false, segments);
}

TEST(CliFormatTest, FlashSendsTheDecodedImageOfEveryFormat) {
    // One expected image for all cases: whatever the format, name or base, the loader must end up
    // with these same 1130 bytes, the gap filled as erased.
    const Bytes raw = testing::RawImageOf(Pieces());
    // extra goes after the file name on the command line, and said is a part of the normal output
    // that names the format found and the number of ranges.
    struct Case {
        const char* file;
        Bytes content;
        std::vector<std::string> extra;
        const char* said;
    };
    const Case cases[] = {
        {"fw.hex", testing::TextBytes(testing::HexText(Pieces())), {}, "(Intel HEX, 2 ranges)"},
        {"fw.s19", testing::TextBytes(testing::SrecText(Pieces())), {}, "(S-record, 2 ranges)"},
        {"fw.elf", ElfOf(Pieces()), {}, "(ELF, 2 ranges)"},
        // A raw image's name promises nothing: the content decides.
        {"fw.rom", testing::TextBytes(testing::HexText(Pieces())), {}, "(Intel HEX, 2 ranges)"},
        // As Windows editors save it: a byte-order mark, and here a blank line, before the first
        // record.
        {"bom.hex",
         testing::TextBytes("\xEF\xBB\xBF\r\n" + testing::HexText(Pieces())),
         {},
         "(Intel HEX, 2 ranges)"},
        {"bom.s19",
         testing::TextBytes("\xEF\xBB\xBF" + testing::SrecText(Pieces())),
         {},
         "(S-record, 2 ranges)"},
        {"flash-at-0x08000000.hex",
         testing::TextBytes(testing::HexText(Shifted(0x08000000))),
         {"--base", "0x08000000"},
         "(Intel HEX, 2 ranges)"},
        {"fw.srec",
         testing::TextBytes(testing::SrecText(Shifted(0x10000))),
         {"--base", "65536", "--format", "srec"},
         "(S-record, 2 ranges)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new rig for each case, so the flash read back below can't hold what an earlier case
        // wrote.
        FormatRig rig;
        std::vector<std::string> args = {"flash", rig.WriteFile(c.file, c.content)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // ASSERT leaves the whole test, not just this case: after a failed flash the memory checks
        // would say nothing.
        ASSERT_EQ(rig.Run(args), cli::kExitOk) << rig.err();
        EXPECT_TRUE(Contains(rig.out(), c.said)) << rig.out();
        EXPECT_EQ(rig.loader->Flash(0, raw.size()), raw);
        // The 60 bytes after the image, 1130-1189, must still be erased. A decoder that counted
        // the ELF pieces' extra 64 as data could show up here.
        EXPECT_EQ(rig.loader->Flash(raw.size(), 60), Bytes(60, kErasedByte));
    }
    // --all reads the same way; JSON names the format.
    FormatRig rig;
    const auto hex = rig.WriteFile("fw.hex", testing::TextBytes(testing::HexText(Pieces())));
    ASSERT_EQ(rig.Run({"flash", "--all", hex, "--json"}), cli::kExitOk) << rig.out();
    EXPECT_EQ(rig.loader->Flash(0, raw.size()), raw);
    // The JSON output has one object a line, and the format is in the first. That line is cut out
    // because parse refuses text that goes on after the object.
    const std::string start = rig.out().substr(0, rig.out().find('\n'));
    EXPECT_EQ(nlohmann::json::parse(start).at("format"), "hex") << start;
}

// The result object: the last line, parsed whole (it holds arrays).
nlohmann::json LastJson(const CliRig& rig) {
    // Trailing newlines go first, or rfind would stop at the last one and leave nothing to parse.
    // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
    // Output with no text at all makes parse throw, which fails the test.
    std::string out = rig.out();
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return nlohmann::json::parse(out.substr(out.rfind('\n') + 1));
}

// A HEX file of a small image can be far longer than 16 MiB: the limit is on the image.
TEST(CliFormatTest, AHexFileLongerThan16MiBOfAnImageThatFitsIsRead) {
    FormatRig rig;
    // Four bytes at address 0. The record's bytes add up to 04+01+02+03+04 = 0x0E, and the
    // checksum F2 brings the sum to 0x100, zero in its low byte.
    const std::string record = ":0400000001020304F2\n";
    std::string text;
    text.reserve(kAddressSpace + 100);
    // Each record is 20 characters for 4 bytes of data. The loop stops at the first length past
    // the limit, at most 20 over it, and the end record adds 12, so the 100 reserved spare
    // characters are enough and the text isn't moved while it grows.
    while (text.size() <= kAddressSpace) {
        text += record;  // one address given again and again, alike
    }
    text += ":00000001FF\n";
    const auto name = rig.WriteFile("long.hex", testing::TextBytes(text));
    ASSERT_EQ(rig.Run({"flash", name}), cli::kExitOk) << rig.err();
    // The fifth byte shows that the repeats landed on the same four addresses and were not laid
    // one after another.
    EXPECT_EQ(rig.loader->Flash(0, 5), (Bytes{1, 2, 3, 4, kErasedByte}));
}

// An ELF64 file whose first segment's physical address is set to address.
Bytes Elf64At(std::uint64_t address) {
    const std::vector<FilePiece> pieces = {{0, cli::MakeSampleImage(3000, 5)}};
    std::vector<testing::ElfSegment> segments;
    for (const FilePiece& p : pieces) {
        segments.push_back({1, p.address, p.bytes});
    }
    Bytes file = testing::ElfFile(true, false, segments);
    for (std::size_t i = 0; i < 8; ++i) {
        // The ELF64 header is 64 bytes and p_paddr lies 24 into a program header, so this needs
        // the header table right behind the file header. Bytes go in lowest first:
        // 0xFFFFFFFFFFFFF000 puts 00 at 88, F0 at 89 and FF at 90-95.
        file[64 + 24 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    return file;
}

TEST(CliFormatTest, MalformedFilesAreRefusedBeforeAnythingIsSent) {
    const std::string hex = testing::HexText(Pieces());
    const Bytes elf = ElfOf(Pieces());
    std::string badChecksum = hex;
    char& digit = badChecksum[hex.find('\n') - 1];
    digit = digit == '0' ? '1' : '0';  // still a hex digit, no longer the sum
    Bytes fileOverMemory = testing::ElfFile(false, false, {{1, 0, Bytes(64, 0x5A)}});
    // In ELF32 the file header is 52 bytes and p_memsz lies 20 into the program header. Sizes
    // below 256 sit in the low byte, so one byte turns 0x40 into the 0x3F of the expected message.
    fileOverMemory[52 + 20] = 63;  // p_memsz one byte short of p_filesz
    struct Case {
        const char* name;
        const char* file;
        Bytes content;
        std::vector<std::string> extra;
        std::string message;
    };
    // Both ELF64 addresses are tested because their ends differ. With 3000 bytes, 0x...FFF0 wraps
    // round to an end of 2984, which a check of the end alone would accept, while 0x...F000 ends
    // just below 2^64 without wrapping. The truncated ELF keeps 200 bytes, fewer than the 700 of
    // its first segment.
    const Case cases[] = {
        {"a wrong checksum",
         "fw.hex",
         testing::TextBytes(badChecksum),
         {},
         "not a valid Intel HEX file: line 1: wrong checksum"},
        {"no end record",
         "fw.hex",
         testing::TextBytes(hex.substr(0, hex.rfind(':'))),
         {},
         "without an end-of-file record"},
        {"data past 16 MiB with no base",
         "fw.hex",
         testing::TextBytes(testing::HexText(Shifted(0x08000000))),
         {},
         "line 2: data at 0x08000000 lies past the loader's 16 MiB address space"},
        {"data below the base",
         "fw.s19",
         testing::TextBytes(testing::SrecText(Pieces())),
         {"--base", "0x100"},
         "data at 0x00000000 lies below the base 0x00000100"},
        {"a truncated ELF",
         "fw.elf",
         Bytes(elf.begin(), elf.begin() + 200),
         {},
         "not a valid ELF file: segment 0: truncated"},
        {"an ELF64 address whose end wraps past 2^64",
         "w.elf",
         Elf64At(0xFFFFFFFFFFFFFFF0ull),
         {},
         "w.elf: not a valid ELF file: segment 0: data at 0xFFFFFFFFFFFFFFF0 lies past the "
         "loader's 16 MiB address space"},
        {"an ELF64 address a page below 2^64",
         "w.elf",
         Elf64At(0xFFFFFFFFFFFFF000ull),
         {},
         "segment 0: data at 0xFFFFFFFFFFFFF000 lies past"},
        {"more file bytes than memory",
         "fw.elf",
         fileOverMemory,
         {},
         "segment 0: p_filesz 0x40 is larger than p_memsz 0x3F"},
        {"raw bytes named as HEX",
         "fw.hex",
         cli::MakeSampleImage(600, 7),
         {},
         "fw.hex: its name says Intel HEX, but its content is not Intel HEX; --format raw writes "
         "its bytes as they are"},
        {"HEX named as S-record",
         "fw.s19",
         testing::TextBytes(hex),
         {},
         "its name says S-record, but its content is not S-record (it reads as Intel HEX); "
         "--format hex reads it as Intel HEX"},
        {"HEX named as ELF", "fw.elf", testing::TextBytes(hex), {}, "its name says ELF"},
        {"a format forced on a file not in it",
         "fw.hex",
         testing::TextBytes(hex),
         {"--format", "elf"},
         "not a valid ELF file: not an ELF file"},
        {"a base for a raw image",
         "fw.rom",
         Bytes{1, 2, 3},
         {"--base", "16"},
         "a raw image has no addresses, so a base can't apply to it"},
    };
    using Command = std::vector<std::string>;
    for (const Case& c : cases) {
        // Every command that reads an image must refuse it alike, with the same exit code and
        // message. For watch this also means that it returns and doesn't wait. The first element
        // spells out its type because the loop deduces the list's type from it; the bare braces
        // can't give one.
        for (const Command& command :
             {Command{"flash"}, {"flash", "--all"}, {"watch"}, {"info"}, {"convert"}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command.back());
            FormatRig rig;
            Command args = command;
            args.push_back(rig.WriteFile(c.file, c.content));
            // convert takes a second file name, which must come before the options in extra.
            if (command[0] == "convert") {
                args.push_back((rig.dir() / "out.rom").string());
            }
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            EXPECT_EQ(rig.Run(args), cli::kExitBadImage) << rig.out();
            EXPECT_TRUE(Contains(rig.err(), c.message)) << rig.err();
            EXPECT_EQ(rig.loader->Sends(), 0u);
            // This matters for convert: a refused input must not leave an output file behind, not
            // even an empty one.
            EXPECT_FALSE(std::filesystem::exists(rig.dir() / "out.rom"));
        }
    }
}

TEST(CliFormatTest, FormatAndBaseValuesAreChecked) {
    for (const std::vector<std::string>& args : {
             // In turn: an unknown format, a prefix without digits, a character that is no hex
             // digit, a sign, and 2^32 written in decimal and in hex, one past the largest 32-bit
             // value.
             std::vector<std::string>{"--format", "bin"},
             {"--base", "0x"},
             {"--base", "0x1G"},
             {"--base", "-1"},
             {"--base", "4294967296"},
             {"--base", "0x100000000"},
         }) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        FormatRig rig;
        std::vector<std::string> line = {"flash", rig.WriteFile("fw.rom", {1, 2, 3})};
        line.insert(line.end(), args.begin(), args.end());
        // The file is raw, for which even a well-formed base is refused with kExitBadImage. A
        // usage error here shows that the value's form is judged before the base is held against
        // the image.
        EXPECT_EQ(rig.Run(line), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), args[0] + " " + args[1] + ": expected")) << rig.err();
    }
    // --format raw takes the file as bytes, text or not: the operator's explicit choice.
    FormatRig rig;
    const std::string hex = testing::HexText(Pieces());
    ASSERT_EQ(
        rig.Run({"flash", rig.WriteFile("fw.hex", testing::TextBytes(hex)), "--format", "raw"}),
        cli::kExitOk)
        << rig.err();
    // The loader holds the characters of the HEX text, although both the name and the content say
    // Intel HEX.
    EXPECT_EQ(rig.loader->Flash(0, hex.size()), testing::TextBytes(hex));
}

TEST(CliInfoTest, ShowsFormatRangesBlocksSignatureAndDigests) {
    CliRig rig;
    const auto name = rig.WriteFile("fw.s37", testing::TextBytes(testing::SrecText(Pieces())));
    ASSERT_EQ(rig.Run({"info", name}), cli::kExitOk) << rig.err();
    const Bytes raw = testing::RawImageOf(Pieces());
    std::uint64_t data = 0;
    for (std::size_t at = 0; at < raw.size(); at += kBlockSize) {
        const auto end = raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), at + 60));
        // Adds 1 for a block with at least one byte that isn't erased. Block 11 (660-719) counts
        // for its first 40 bytes, while blocks 12-15 (720-959) lie wholly in the gap: 15 to write,
        // 4 left out. The min above cuts the last block to its 50 bytes.
        data += std::any_of(raw.begin() + static_cast<std::ptrdiff_t>(at), end,
                            [](std::uint8_t b) { return b != kErasedByte; });
    }
    // Rounds up so that the short last block counts: (1130 + 59) / 60 = 19.
    const std::uint64_t blocks = (raw.size() + kBlockSize - 1) / kBlockSize;
    char signature[16];
    std::snprintf(signature, sizeof signature, "0x%02X%02X%02X%02X", raw[0], raw[1], raw[2],
                  raw[3]);
    const std::string out = rig.out();
    EXPECT_TRUE(Contains(out, ": S-record, ")) << out;
    // The ends are inclusive: 700 bytes from 0 end at 699 = 0x2BB, and 130 from 1000 end at 1129 =
    // 0x469.
    EXPECT_TRUE(Contains(out, "\n  0x000000-0x0002BB  700 bytes\n  0x0003E8-0x000469  130 bytes\n"))
        << out;
    EXPECT_TRUE(Contains(out, "Image: " + std::to_string(raw.size()) + " bytes, " +
                                  std::to_string(blocks) + " blocks: " + std::to_string(data) +
                                  " to write, " + std::to_string(blocks - data) +
                                  " erased left out"))
        << out;
    EXPECT_TRUE(Contains(out, std::string("Signature: ") + signature)) << out;

    CliRig json;
    ASSERT_EQ(json.Run({"info", name, "--json"}), cli::kExitOk);
    const auto result = LastJson(json);
    EXPECT_EQ(result.at("format"), "srec");
    EXPECT_EQ(result.at("ranges").size(), 2u);
    EXPECT_EQ(result.at("ranges")[1].at("first"), 1000);
    EXPECT_EQ(result.at("length"), raw.size());
    EXPECT_NE(result.at("file_sha256"), result.at("image_sha256"));
    // The image's digest is that of the raw file it converts to.
    const auto rom = json.WriteFile("fw.rom", raw);
    CliRig again;
    ASSERT_EQ(again.Run({"info", rom, "--json"}), cli::kExitOk);
    const auto rawResult = LastJson(again);
    EXPECT_EQ(rawResult.at("format"), "raw");
    // For a raw file the two digests are one, since the file is the image. Both must equal the
    // S-record's image digest, so a file can be matched to its source whatever the format.
    EXPECT_EQ(rawResult.at("file_sha256"), result.at("image_sha256"));
    EXPECT_EQ(rawResult.at("image_sha256"), result.at("image_sha256"));

    CliRig bad;
    // An end record whose sum needs FF, not FE, so the checksum is the fault reported.
    EXPECT_EQ(bad.Run({"info", bad.WriteFile("bad.hex", testing::TextBytes(":00000001FE\n"))}),
              cli::kExitBadImage);
    EXPECT_TRUE(Contains(bad.err(), "wrong checksum")) << bad.err();
}

TEST(CliConvertTest, WritesTheRawImageWithMakeSamplesFileSafety) {
    CliRig rig;
    const auto in = rig.WriteFile("fw.elf", ElfOf(Pieces()));
    const auto out = rig.Scratch("fw.rom");
    ASSERT_EQ(rig.Run({"convert", in, out}), cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "as ELF")) << rig.out();
    EXPECT_EQ(cli::LoadImage(out).bytes, testing::RawImageOf(Pieces()));

    CliRig exists;
    // Needs the file that the first run wrote to the same path; the ASSERT above makes sure it is
    // there.
    EXPECT_EQ(exists.Run({"convert", in, out}), cli::kExitFileError);
    EXPECT_TRUE(Contains(exists.err(), "the file exists (use --force to replace it)"));
    CliRig forced;
    EXPECT_EQ(forced.Run({"convert", in, out, "--force"}), cli::kExitOk) << forced.err();
    CliRig itself;
    // --force allows replacing an existing file, but not the input itself. That LoadImage still
    // finds ELF afterwards proves it, as a replaced file would hold the raw bytes.
    EXPECT_EQ(itself.Run({"convert", in, in, "--force"}), cli::kExitFileError);
    EXPECT_TRUE(Contains(itself.err(), "it is the file being converted")) << itself.err();
    EXPECT_EQ(cli::LoadImage(in).format, FirmwareFormat::Elf) << "the input is untouched";

    CliRig bad;
    // Here the checksum is right, but the file has no data at all: an empty image is refused as a
    // bad one, and no output is created.
    EXPECT_EQ(bad.Run({"convert", bad.WriteFile("bad.hex", testing::TextBytes(":00000001FF\n")),
                       bad.Scratch("bad.rom")}),
              cli::kExitBadImage);
    EXPECT_FALSE(std::filesystem::exists(bad.Scratch("bad.rom")));
    CliRig missing;
    EXPECT_EQ(missing.Run({"convert", in}), cli::kExitUsage);
}

}  // namespace
}  // namespace vantor
