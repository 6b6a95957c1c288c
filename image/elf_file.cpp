/*
 * Turns the loadable segments of a 32-bit or 64-bit ELF file, in either byte order, into a
 * firmware image. DecodeElf checks the identification bytes, then the header, then the extent of
 * the program header table, and finally each segment. The order matters: ElfReader does no bounds
 * checks, so a range must be proved to lie in the file before it is read. Accepted segments go to
 * one ImageBuilder, which completes the image at the end; a refusal returns early with image.error
 * set.
 */
#include "image/readers.h"

#include <cstring>
#include <string>

#include "image/image_builder.h"

namespace vantor::image_detail {

namespace {

// Fields of an ELF file in its own byte order.
class ElfReader {
public:
    ElfReader(std::span<const std::uint8_t> file, bool bigEndian) : file_(file), big_(bigEndian) {}

    std::uint64_t Read(std::uint64_t at, std::size_t bytes) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Bytes are taken most significant first, so little-endian fields are walked
            // backwards: for 34 12 the loop reads index 1, then 0, and gives 0x1234.
            const std::uint8_t b = file_[static_cast<std::size_t>(at) + (big_ ? i : bytes - 1 - i)];
            value = value << 8 | b;
        }
        return value;
    }

private:
    std::span<const std::uint8_t> file_;
    bool big_;
};

}  // namespace

FirmwareImage DecodeElf(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Elf;
    // Returns a copy of the image, its format already set to Elf, so that a refusal still tells
    // what the file was read as.
    const auto fail = [&](const std::string& why) {
        image.error = why;
        return image;
    };
    if (file.size() < 16 || std::memcmp(file.data(),
                                        "\x7F"
                                        "ELF",
                                        4) != 0) {
        return fail(file.size() < 16 ? "truncated: the file ends inside the ELF header"
                                     : "not an ELF file (no ELF magic at its start)");
    }
    const std::uint8_t elfClass = file[4];
    const std::uint8_t data = file[5];
    if (elfClass != 1 && elfClass != 2) {
        return fail("unknown ELF class " + std::to_string(elfClass) + " (neither 32 nor 64 bits)");
    }
    if (data != 1 && data != 2) {
        return fail("unknown ELF byte order " + std::to_string(data));
    }
    if (file[6] != 1) {
        return fail("unknown ELF version " + std::to_string(file[6]));
    }
    const bool wide = elfClass == 2;
    // With the full header present, the fixed-offset reads below stay inside the file; the last
    // one ends at byte 58 of 64, or 46 of 52.
    const std::size_t headerSize = wide ? 64 : 52;
    if (file.size() < headerSize) {
        return fail("truncated: the file ends inside the ELF header");
    }
    const ElfReader elf(file, data == 2);
    const std::uint64_t type = elf.Read(16, 2);
    const std::uint64_t phoff = wide ? elf.Read(32, 8) : elf.Read(28, 4);
    const std::uint64_t phentsize = elf.Read(wide ? 54 : 42, 2);
    const std::uint64_t phnum = elf.Read(wide ? 56 : 44, 2);
    const char* const noSegment =
        type == 1 ? "a relocatable object, not a linked executable: it has no loadable segment"
                  : "no loadable segment with data";
    if (phnum == 0) {
        return fail(noSegment);
    }
    // 0xFFFF is ELF's escape value (PN_XNUM): the real count is then kept in the first section
    // header, so it can't be used as a count here.
    if (phnum == 0xFFFF) {
        return fail("more than 65534 program headers; not a firmware file the loader reads");
    }
    // Larger entries are accepted, since the loop steps by phentsize. Smaller ones would let the
    // field reads below run past the last entry and out of the checked table.
    if (phentsize < (wide ? 56u : 32u)) {
        return fail("program headers of " + std::to_string(phentsize) + " bytes; ELF has " +
                    std::to_string(wide ? 56 : 32));
    }
    // phnum < 2^16 and phentsize < 2^16: their product can't wrap; phoff is compared, never added.
    const std::uint64_t tableBytes = phnum * phentsize;
    // The first test keeps the subtraction from wrapping. In a file of 1000 bytes with phoff 900,
    // three 56-byte headers need 168 bytes but 100 remain, so the table is refused.
    if (phoff > file.size() || tableBytes > file.size() - phoff) {
        return fail("truncated: the program header table (e_phoff " + Hex(phoff, 1) + ", " +
                    std::to_string(tableBytes) + " bytes) runs past the end of the file (" +
                    std::to_string(file.size()) + " bytes)");
    }
    ImageBuilder builder(base, "segment");
    bool loaded = false;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t at = phoff + i * phentsize;
        if (elf.Read(at, 4) != 1) {  // PT_LOAD
            continue;
        }
        const std::uint64_t offset = wide ? elf.Read(at + 8, 8) : elf.Read(at + 4, 4);
        // This is p_paddr, not p_vaddr: initialised data that runs in RAM has its stored copy at
        // the physical address, and that is where the flash needs it.
        const std::uint64_t address = wide ? elf.Read(at + 24, 8) : elf.Read(at + 12, 4);
        const std::uint64_t size = wide ? elf.Read(at + 32, 8) : elf.Read(at + 16, 4);
        const std::uint64_t memory = wide ? elf.Read(at + 40, 8) : elf.Read(at + 20, 4);
        const std::string segment = "segment " + std::to_string(i) + ": ";
        if (size > memory) {
            // ELF forbids it; which of the two sizes the linker meant can't be told.
            return fail(segment + "p_filesz " + Hex(size, 1) + " is larger than p_memsz " +
                        Hex(memory, 1));
        }
        // Tested before the file bounds, so the p_offset of a segment without file bytes is never
        // judged.
        if (size == 0) {
            continue;  // nothing but zero-initialised data
        }
        if (offset > file.size() || size > file.size() - offset) {
            return fail(segment + "truncated: its bytes (p_offset " + Hex(offset, 1) +
                        ", p_filesz " + Hex(size, 1) + ") run past the end of the file (" +
                        std::to_string(file.size()) + " bytes)");
        }
        // Only the bytes in the file: the rest of p_memsz is zeroed by the program's start-up
        // code, never flashed (the flash keeps whatever it holds there).
        if (!builder.Put(address, file.data() + offset, size, i, image.error)) {
            return image;
        }
        loaded = true;
    }
    // The table had entries, but none was a PT_LOAD segment with bytes in the file; an empty image
    // must not pass for a decoded one.
    if (!loaded) {
        return fail(noSegment);
    }
    builder.Finish(image);
    return image;
}

}  // namespace vantor::image_detail
