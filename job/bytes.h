#pragma once
// A job's bytes: how many it has written and left out as its blocks go by, how far through the
// image it is, and how a count reads. How many an image has to write is the image's own fact
// (ImageBytesToWrite).

#include <cstdint>
#include <span>
#include <string>

namespace vantor::job {

// Counts the blocks a job writes, told in order by their offsets. Not locked: whoever owns it
// keeps it on one thread or under its own lock.
class ByteAccount {
public:
    explicit ByteAccount(std::uint64_t imageSize) : size_(imageSize) {}

    // A block written at offset.
    void Written(std::uint64_t offset);
    // The burn: every block after the last written one was left out.
    void Burning();

    std::uint64_t written() const { return written_; }
    std::uint64_t skipped() const { return position_ - written_; }
    // How far through the image the job is, in percent (100 for an empty image).
    double Percent() const;

private:
    std::uint64_t size_;
    std::uint64_t written_ = 0;
    std::uint64_t position_ = 0;  // end of the last written block, or the image's end once burning
    bool burning_ = false;
};

// part of whole in percent; none when whole is 0.
double Percent(std::uint64_t part, std::uint64_t whole, double none);

// "512 B", "12.3 KiB", "4.56 MiB". A whole count reads as its exact integer below 1 KiB.
std::string FormatBytes(double bytes);

}  // namespace vantor::job
