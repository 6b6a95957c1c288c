#pragma once
// Reading a ROM image for the command line, and writing a sample one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantor::cli {

// A file name given on the command line (UTF-8) as a path the platform opens correctly.
std::filesystem::path PathFromUtf8(const std::string& name);

struct LoadedImage {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    std::string error;  // for the operator, when not ok
};

// Reads the whole file. Refused, with a message naming the file: missing, not a regular file,
// unreadable, empty, longer than the loader's 16 MiB address space (checked before the bytes are
// read, so a huge file costs no memory), or with data in a last block that would reach past it.
LoadedImage LoadImage(const std::string& name);

// Bytes of a sample image: pseudo-random data from seed, with runs of erased (0xFF) blocks in it
// and a first block that is never erased, so its signature means something.
std::vector<std::uint8_t> MakeSampleImage(std::size_t size, std::uint32_t seed);

// Writes bytes to name. Refuses to replace an existing file unless overwrite is set. On failure
// returns false with a message; a partly written file is removed.
bool WriteImageFile(const std::string& name, const std::vector<std::uint8_t>& bytes, bool overwrite,
                    std::string& error);

}  // namespace vantor::cli
