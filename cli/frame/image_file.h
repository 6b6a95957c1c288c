#pragma once
// Reading a ROM image for the command line, and writing a sample one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/frame/file_io.h"
#include "image/firmware_file.h"
#include "platform/file_name.h"

namespace vantor::cli {

// A file name given on the command line (UTF-8) as a path the platform opens correctly, and back.
using platform::PathFromUtf8;
using platform::Utf8FromPath;

struct LoadedImage {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;         // for the operator, when not ok
    std::optional<FileId> id;  // the file read, so that nothing is written over it
    FirmwareFormat format = FirmwareFormat::Raw;  // what the file was read as
    std::vector<AddressRange> ranges;             // what it gave
    std::uint64_t fileSize = 0;
    std::string fileSha256;  // of the file as read, when asked for
};

// Reads the whole file and decodes it (see DecodeFirmware). Refused, with a message naming the
// file: missing, not a regular file, unreadable, empty, a raw image longer than the loader's
// 16 MiB address space (told from its first bytes, before the rest is read, so a huge file costs
// no memory), a file of any format longer than kMaxFirmwareFileSize, changed while it was read
// (its size, modification or change time, taken from the open file before and after, differ, or
// it ended early or went on), named as HEX, S-record or ELF but with other content (see
// ChooseFormat), malformed in its format, or with data in a last block that would
// reach past the address space. whileReading, when given, runs between the first look at the file
// and the read (for the tests).
LoadedImage LoadImage(const std::string& name, const FirmwareReadOptions& read,
                      bool fileDigest = false, const std::function<void()>& whileReading = {});
inline LoadedImage LoadImage(const std::string& name,
                             const std::function<void()>& whileReading = {}) {
    return LoadImage(name, FirmwareReadOptions{}, false, whileReading);
}

// How the operator is told what was read: "Intel HEX, 2 ranges" and the like; empty for a raw
// image, which reads as it always did.
std::string DescribeRead(const LoadedImage& image);

// Bytes of a sample image: pseudo-random data from seed, with runs of erased (0xFF) blocks in it
// and a first block that is never erased, so its signature means something.
std::vector<std::uint8_t> MakeSampleImage(std::size_t size, std::uint32_t seed);

// Writes bytes to name through a new file beside it, renamed onto name once complete: name never
// holds half a sample. An existing name is replaced only with overwrite, and only when it is a
// regular file (or a link to one, which keeps pointing at the new content). On failure returns
// false with a message; nothing but the new file this call made is removed.
bool WriteImageFile(const std::string& name, const std::vector<std::uint8_t>& bytes, bool overwrite,
                    std::string& error);

}  // namespace vantor::cli
