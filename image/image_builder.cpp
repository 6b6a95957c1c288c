/*
 * Collects the bytes a reader decodes into a growing buffer and turns them into a finished image
 * with its ranges. Put changes a file address into an offset from the base, checks it, stores the
 * bytes and sets one bit for each in marks_. Calls to Put may come in any address order. Finish
 * comes last: it reads the marks into ranges and moves the buffer out. Gaps between the given
 * bytes stay kErasedByte.
 */
#include "image/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/loader_report.h"

namespace vantor::image_detail {

std::string Hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

namespace {

// The bits of [first, end) a word at a time.
template <typename F>
void ForWords(std::size_t first, std::size_t end, F&& f) {
    // Calls f with a word index and the mask of the wanted bits, until f returns false. [60, 70)
    // gives word 0 with bits 60 to 63, then word 1 with bits 0 to 5. A full word has its own mask
    // because shifting a 64-bit value by 64 is undefined.
    for (std::size_t i = first; i < end;) {
        const std::size_t low = i % 64;
        const std::size_t bits = std::min<std::size_t>(64 - low, end - i);
        const std::uint64_t mask =
            bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1) << low;
        if (!f(i / 64, mask)) {
            return;
        }
        i += bits;
    }
}

// Finish adds ranges in ascending order, so only the last one can touch the new one: [0, 64)
// followed by [64, 65) becomes [0, 65).
void AddRange(FirmwareImage& image, std::size_t first, std::size_t end) {
    if (!image.ranges.empty() && image.ranges.back().end == first) {
        image.ranges.back().end = static_cast<std::uint32_t>(end);
    } else {
        image.ranges.push_back(
            {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)});
    }
}

}  // namespace

// An address error leaves the builder unchanged. A conflicting byte is found midway, after the
// bytes before it have been stored, so the image should be given up after a failure, as DecodeHex
// does.
bool ImageBuilder::Put(std::uint64_t address, const std::uint8_t* data, std::uint64_t count,
                       std::uint64_t where, std::string& error) {
    if (count == 0) {
        return true;
    }
    // Must come before the subtraction, which would otherwise wrap to a huge offset.
    if (address < base_) {
        error = Where(where) + "data at " + Hex(address) + " lies below the base " + Hex(base_);
        return false;
    }
    const std::uint64_t at = address - base_;
    // Compared without adding: a file's address and length may be anything up to 2^64, and their
    // sum must not wrap round into the image.
    if (at >= kAddressSpace || count > kAddressSpace - at) {
        error = Where(where) + "data at " + Hex(address) + AboveBase(at) +
                (at >= kAddressSpace ? " lies past" : " runs past the end of") +
                " the loader's 16 MiB address space";
        return false;
    }
    const auto first = static_cast<std::size_t>(at);
    const auto end = static_cast<std::size_t>(at + count);
    const auto length = static_cast<std::size_t>(count);
    // Must come before the marks are looked at, since they are indexed up to end.
    Grow(end);
    if (!AnyMarked(first, end)) {
        // The usual case: a file gives each address once.
        std::memcpy(bytes_.data() + first, data, length);
        MarkRange(first, end);
    } else {
        // Some address was given before. Repeating the same byte is accepted, a new address is
        // marked and filled, and a different byte is an error.
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t index = first + i;
            std::uint64_t& word = marks_[index / 64];
            const std::uint64_t bit = std::uint64_t{1} << (index % 64);
            if ((word & bit) == 0) {
                word |= bit;
                bytes_[index] = data[i];
            } else if (bytes_[index] != data[i]) {
                error = Where(where) + "gives " + Hex(std::uint64_t{index} + base_) + " the byte " +
                        Hex(data[i], 2) + ", an earlier part of the file gave it " +
                        Hex(bytes_[index], 2);
                return false;
            }
        }
    }
    high_ = std::max(high_, end);
    return true;
}

bool ImageBuilder::Finish(FirmwareImage& image) {
    if (high_ == 0) {
        image.error = "the file gives no data to write";
        return false;
    }
    for (std::size_t i = 0; i < high_;) {
        const std::uint64_t word = marks_[i / 64];
        const bool set = (word >> (i % 64)) & 1;
        // The shortcut holds only at a word boundary. A partly filled word goes bit by bit, and
        // AddRange joins the pieces.
        if (i % 64 == 0 && (word == 0 || word == ~std::uint64_t{0})) {
            // A whole word alike: the common case, taken 64 bytes at a time.
            if (set) {
                AddRange(image, i, std::min(i + 64, high_));
            }
            i += 64;
            continue;
        }
        if (set) {
            AddRange(image, i, i + 1);
        }
        ++i;
    }
    // Growth by doubling can leave spare erased bytes past the last one given; high_ is the real
    // end.
    bytes_.resize(high_);
    image.bytes = std::move(bytes_);
    image.ok = true;
    return true;
}

std::string ImageBuilder::Where(std::uint64_t where) const {
    return std::string(unit_) + " " + std::to_string(where) + ": ";
}

// With a base of 0x08000000, address 0x09000000 is shown as 0x01000000 above it. For base 0 the
// offset would only repeat the address.
std::string ImageBuilder::AboveBase(std::uint64_t at) const {
    return base_ == 0 ? std::string() : " (" + Hex(at) + " above the base " + Hex(base_) + ")";
}

// Stops at the first word with a marked bit, so a later word can't overwrite a true result.
bool ImageBuilder::AnyMarked(std::size_t first, std::size_t end) const {
    bool any = false;
    ForWords(first, end, [&](std::size_t word, std::uint64_t mask) {
        any = (marks_[word] & mask) != 0;
        return !any;
    });
    return any;
}

void ImageBuilder::MarkRange(std::size_t first, std::size_t end) {
    ForWords(first, end, [&](std::size_t word, std::uint64_t mask) {
        marks_[word] |= mask;
        return true;
    });
}

// Put has checked that end is within the address space, so the size never exceeds it. Holding 48
// bytes and asked for 64, this grows to 96 bytes and two mark words; new bytes start erased and
// unmarked.
void ImageBuilder::Grow(std::size_t end) {
    if (end <= bytes_.size()) {
        return;
    }
    // Doubling, up to the address space: a file in address order grows the image step by step.
    const std::size_t size = std::max(end, std::min(kAddressSpace, bytes_.size() * 2));
    bytes_.resize(size, kErasedByte);
    marks_.resize((size + 63) / 64, 0);
}

}  // namespace vantor::image_detail
