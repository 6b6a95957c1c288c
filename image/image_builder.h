#pragma once
// The one way a reader places bytes in the image: every address computation checked before it is
// used, so no file, however made, writes outside the image or wraps round into its start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/firmware_file.h"

namespace vantor::image_detail {

// "0x0000ABCD": an address or value as the messages show it.
std::string Hex(std::uint64_t value, int digits = 8);

// The image as it is put together: the bytes, which of them a record gave (one bit each, so that
// two records giving one address different bytes are caught), and the highest end so far.
class ImageBuilder {
public:
    // unit names what where counts in messages: "line" or "segment".
    ImageBuilder(std::uint32_t base, const char* unit) : base_(base), unit_(unit) {}

    // Puts count bytes at the file's address. False with the error when they lie below the base,
    // reach past the loader's 16 MiB or give an address another byte than before.
    bool Put(std::uint64_t address, const std::uint8_t* data, std::uint64_t count,
             std::uint64_t where, std::string& error);

    // The image and its ranges into image; false (with its error) when nothing was given.
    bool Finish(FirmwareImage& image);

private:
    std::string Where(std::uint64_t where) const;
    std::string AboveBase(std::uint64_t at) const;
    bool AnyMarked(std::size_t first, std::size_t end) const;
    void MarkRange(std::size_t first, std::size_t end);
    void Grow(std::size_t end);

    std::uint32_t base_;
    const char* unit_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> marks_;
    std::size_t high_ = 0;
};

}  // namespace vantor::image_detail
