// GNU binutils as an independent oracle: objcopy writes Intel HEX and S-record files from raw
// images, ld links raw data into ELF executables (32 and 64 bits, both byte orders) with a
// loadable segment per piece and holes between them, and reading each back must give the raw
// image exactly. A missing tool skips its part, saying which.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/loader_report.h"
#include "image/firmware_file.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Piece {
    std::uint32_t address;
    std::size_t length;
};

struct ImageCase {
    const char* name;
    std::vector<Piece> pieces;
};

// Tiny, a length no multiple of 60, the first block erased, holes of 3 bytes, 4 KiB and 128 KiB,
// and the largest image the device takes (its last block ends at 0xFFFFF0).
const ImageCase kImages[] = {
    {"tiny", {{0, 5}}},
    {"1000 bytes", {{0, 1000}}},
    {"first block erased", {{60, 200}}},
    {"holes", {{0, 100}, {103, 7}, {4210, 300}, {0x20000 + 4510, 61}}},
    {"the largest allowed", {{0, 64}, {0xFFFFF0 - 100, 100}}},
};

constexpr std::uint32_t kBases[] = {0, 0x08000000};

Bytes PieceBytes(std::size_t length, std::uint32_t seed) {
    Bytes bytes(length);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state % 255);  // never 0xFF: data stays data
    }
    return bytes;
}

Bytes RawImage(const ImageCase& image) {
    const Piece& last = image.pieces.back();
    Bytes raw(last.address + last.length, kErasedByte);
    for (std::size_t i = 0; i < image.pieces.size(); ++i) {
        const Bytes bytes = PieceBytes(image.pieces[i].length, static_cast<std::uint32_t>(i));
        std::copy(bytes.begin(), bytes.end(), raw.begin() + image.pieces[i].address);
    }
    return raw;
}

bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct ElfTarget {
    const char* name;
    const char* prefix;  // of the binutils programs
    const char* bfd;     // the object format of the pieces
    const char* arch;
    const char* ldFlags;
    const char* package;
};

const ElfTarget kElfTargets[] = {
    {"32-bit little-endian", "arm-none-eabi-", "elf32-littlearm", "arm", "",
     "binutils-arm-none-eabi"},
    {"32-bit big-endian", "arm-none-eabi-", "elf32-bigarm", "arm", " -EB",
     "binutils-arm-none-eabi"},
    {"64-bit little-endian", "", "elf64-x86-64", "i386:x86-64", "", "binutils"},
    {"64-bit big-endian", "powerpc64-linux-gnu-", "elf64-powerpc", "powerpc:common64", "",
     "binutils-powerpc64-linux-gnu"},
};

class BinutilsOracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("vantor-oracle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Runs a command in the folder; its output goes to a log shown when it fails.
    void Run(const std::string& command) const {
        const std::string line = "cd '" + dir_.string() + "' && (" + command + ") >tool.log 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << ReadText("tool.log");
    }
    std::string ReadText(const std::string& name) const {
        const Bytes bytes = Read(name);
        return std::string(bytes.begin(), bytes.end());
    }
    void ExpectDecodes(const std::string& name, FirmwareFormat format, std::uint32_t base,
                       const Bytes& raw) const {
        const FirmwareImage image = DecodeFirmware(Read(name), FirmwareReadOptions{{}, base});
        ASSERT_TRUE(image.ok) << name << ": " << image.error;
        EXPECT_EQ(image.format, format) << name;
        EXPECT_TRUE(image.bytes == raw) << name << ": the decoded image differs from the raw one";
    }

    // Every piece of c linked into an ELF executable: a loadable segment each, placed (its physical
    // address) at base plus the piece's address and run (its virtual address) elsewhere.
    void LinkElf(const ElfTarget& target, const ImageCase& c, std::uint32_t base) const {
        std::string phdrs = "PHDRS {";
        std::string sections = "SECTIONS {";
        std::string objects;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string n = std::to_string(i);
            Write("piece" + n + ".bin",
                  PieceBytes(c.pieces[i].length, static_cast<std::uint32_t>(i)));
            Run(std::string(target.prefix) + "objcopy -I binary -O " + target.bfd + " -B " +
                target.arch + " --rename-section .data=.p" + n + ",alloc,load,contents piece" + n +
                ".bin piece" + n + ".o");
            const std::uint64_t at = std::uint64_t{base} + c.pieces[i].address;
            phdrs += " p" + n + " PT_LOAD;";
            sections += " .p" + n + " " + std::to_string(at + 0x40000000) + " : AT(" +
                        std::to_string(at) + ") { *(.p" + n + ") } :p" + n;
            objects += " piece" + n + ".o";
        }
        std::ofstream(Path("link.ld")) << phdrs << " }\n" << sections << " }\n";
        Run(std::string(target.prefix) + "ld" + target.ldFlags +
            " -n -e 0 -T link.ld -o image.elf" + objects);
    }

    fs::path dir_;
};

TEST_F(BinutilsOracleTest, HexAndSrecordFromRawImagesReadBackExactly) {
    if (!HaveTool("objcopy")) {
        GTEST_SKIP() << "objcopy (Debian package binutils) is not installed";
    }
    for (const ImageCase& c : kImages) {
        const Bytes raw = RawImage(c);
        Write("image.bin", raw);
        for (const std::uint32_t base : kBases) {
            SCOPED_TRACE(std::string(c.name) + ", base " + std::to_string(base));
            const std::string change = " --change-addresses " + std::to_string(base);
            Run("objcopy -I binary -O ihex" + change + " image.bin image.hex");
            ExpectDecodes("image.hex", FirmwareFormat::Hex, base, raw);
            Run("objcopy -I binary -O srec" + change + " image.bin image.srec");
            ExpectDecodes("image.srec", FirmwareFormat::Srec, base, raw);
        }
    }
}

TEST_F(BinutilsOracleTest, ElfExecutablesAndTheirHexAndSrecordReadBackExactly) {
    for (const ElfTarget& target : kElfTargets) {
        SCOPED_TRACE(target.name);
        if (!HaveTool(std::string(target.prefix) + "ld")) {
            ADD_FAILURE() << target.prefix << "ld is missing: install " << target.package
                          << " (scripts/install-deps does)";
            continue;
        }
        for (const ImageCase& c : kImages) {
            for (const std::uint32_t base : kBases) {
                SCOPED_TRACE(std::string(c.name) + ", base " + std::to_string(base));
                LinkElf(target, c, base);
                const Bytes raw = RawImage(c);
                ExpectDecodes("image.elf", FirmwareFormat::Elf, base, raw);
                // The same ELF through objcopy: records only where the segments are.
                Run(std::string(target.prefix) + "objcopy -O ihex image.elf image.hex");
                ExpectDecodes("image.hex", FirmwareFormat::Hex, base, raw);
                Run(std::string(target.prefix) + "objcopy -O srec image.elf image.srec");
                ExpectDecodes("image.srec", FirmwareFormat::Srec, base, raw);
            }
        }
        // A relocatable object has no loadable segment to flash.
        const FirmwareImage object = DecodeFirmware(Read("piece0.o"), {});
        EXPECT_FALSE(object.ok);
        EXPECT_EQ(object.error,
                  "a relocatable object, not a linked executable: it has no loadable segment");
    }
}

}  // namespace
}  // namespace vantor
