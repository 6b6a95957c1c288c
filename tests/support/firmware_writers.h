#pragma once
// Small writers of the firmware files toolchains produce (Intel HEX, S-record, ELF), for test
// fixtures: pieces of data at addresses, written out the plain way. binutils are the oracle for
// the readers; these make the files a test needs where running binutils would not fit.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vantor::testing {

struct FilePiece {
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
};

// The raw image the pieces make: each byte at its address less base, from 0, gaps erased.
inline std::vector<std::uint8_t> RawImageOf(const std::vector<FilePiece>& pieces,
                                            std::uint64_t base = 0) {
    std::vector<std::uint8_t> raw;
    for (const FilePiece& p : pieces) {
        const auto at = static_cast<std::size_t>(p.address - base);
        raw.resize(std::max(raw.size(), at + p.bytes.size()), 0xFF);
        std::copy(p.bytes.begin(), p.bytes.end(), raw.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return raw;
}

inline std::vector<std::uint8_t> TextBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// One record: ':' or "S<type>", then the bytes in hex and the checksum.
inline std::string Record(const char* start, const std::vector<std::uint8_t>& bytes, bool srec) {
    std::string line = start;
    unsigned sum = 0;
    char pair[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
        sum += b;
    }
    std::snprintf(pair, sizeof pair, "%02X",
                  srec ? (~sum & 0xFF) : ((0x100 - (sum & 0xFF)) & 0xFF));
    return line + pair + "\n";
}

// Intel HEX: 16-byte data records, an 04 record wherever the upper address changes.
inline std::string HexText(const std::vector<FilePiece>& pieces) {
    std::string text;
    std::int64_t upper = -1;
    for (const FilePiece& piece : pieces) {
        for (std::size_t i = 0; i < piece.bytes.size();) {
            const std::uint64_t at = piece.address + i;
            if (static_cast<std::int64_t>(at >> 16) != upper) {
                upper = static_cast<std::int64_t>(at >> 16);
                text += Record(":",
                               {2, 0, 0, 4, static_cast<std::uint8_t>(upper >> 8),
                                static_cast<std::uint8_t>(upper)},
                               false);
            }
            const std::size_t n = std::min<std::size_t>(
                {16, piece.bytes.size() - i, static_cast<std::size_t>(0x10000 - (at & 0xFFFF))});
            std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(n),
                                                static_cast<std::uint8_t>(at >> 8),
                                                static_cast<std::uint8_t>(at), 0};
            record.insert(record.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                          piece.bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
            text += Record(":", record, false);
            i += n;
        }
    }
    return text + ":00000001FF\n";
}

// S-record: a header, S3 data records of 16 bytes, an S7 end.
inline std::string SrecText(const std::vector<FilePiece>& pieces) {
    std::string text = Record("S0", {3, 0, 0}, true);
    for (const FilePiece& piece : pieces) {
        for (std::size_t i = 0; i < piece.bytes.size(); i += 16) {
            const std::uint64_t at = piece.address + i;
            const std::size_t n = std::min<std::size_t>(16, piece.bytes.size() - i);
            std::vector<std::uint8_t> record = {
                static_cast<std::uint8_t>(n + 5), static_cast<std::uint8_t>(at >> 24),
                static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 8),
                static_cast<std::uint8_t>(at)};
            record.insert(record.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                          piece.bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
            text += Record("S3", record, true);
        }
    }
    return text + Record("S7", {5, 0, 0, 0, 0}, true);
}

// A program header of ElfFile.
struct ElfSegment {
    std::uint32_t type;  // 1: PT_LOAD
    std::uint64_t paddr;
    std::vector<std::uint8_t> bytes;
    std::uint64_t memsz = 0;  // at least the bytes
};

// A small ELF file of the given type (2: an executable): one program header per segment, their
// bytes after the headers, each run at a virtual address other than its physical one.
inline std::vector<std::uint8_t> ElfFile(bool wide, bool big,
                                         const std::vector<ElfSegment>& segments,
                                         std::uint16_t type = 2) {
    const std::size_t header = wide ? 64 : 52;
    const std::size_t entry = wide ? 56 : 32;
    std::vector<std::uint8_t> file(header + entry * segments.size(), 0);
    const auto put = [&](std::size_t at, std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            file[at + (big ? bytes - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    const std::uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
    std::memcpy(file.data(), magic, 4);
    file[4] = wide ? 2 : 1;
    file[5] = big ? 2 : 1;
    file[6] = 1;
    put(16, type, 2);
    put(wide ? 32 : 28, header, wide ? 8 : 4);  // e_phoff
    put(wide ? 54 : 42, entry, 2);
    put(wide ? 56 : 44, segments.size(), 2);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& s = segments[i];
        const std::size_t at = header + i * entry;
        const std::uint64_t offset = file.size();
        const std::uint64_t memsz = std::max<std::uint64_t>(s.memsz, s.bytes.size());
        const std::uint64_t vaddr = s.paddr + 0x20000000;
        put(at, s.type, 4);
        if (wide) {
            put(at + 8, offset, 8);
            put(at + 16, vaddr, 8);
            put(at + 24, s.paddr, 8);
            put(at + 32, s.bytes.size(), 8);
            put(at + 40, memsz, 8);
        } else {
            put(at + 4, offset, 4);
            put(at + 8, vaddr, 4);
            put(at + 12, s.paddr, 4);
            put(at + 16, s.bytes.size(), 4);
            put(at + 20, memsz, 4);
        }
        file.insert(file.end(), s.bytes.begin(), s.bytes.end());
    }
    return file;
}

}  // namespace vantor::testing
