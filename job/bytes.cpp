/*
 * Follows a job through its image by block offsets, and turns byte counts into percentages and
 * text. Skipped bytes are derived from position_ less written_, so both must move together.
 */
#include "job/bytes.h"

#include <algorithm>
#include <cstdio>

#include "image/image.h"

namespace vantor::job {

void ByteAccount::Written(std::uint64_t offset) {
    // The image's last block may be short; an offset at or past the end counts 0, where the bare
    // subtraction would wrap.
    const std::uint64_t length =
        std::min<std::uint64_t>(kBlockSize, size_ > offset ? size_ - offset : 0);
    written_ += length;
    // Once burning, the position stays at the image's end.
    if (!burning_) {
        position_ = std::min<std::uint64_t>(offset + length, size_);
    }
}

void ByteAccount::Burning() {
    position_ = size_;
    burning_ = true;
}

double ByteAccount::Percent() const {
    return job::Percent(position_, size_, 100.0);
}

double Percent(std::uint64_t part, std::uint64_t whole, double none) {
    return whole == 0 ? none : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

std::string FormatBytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024));
    }
    return text;
}

}  // namespace vantor::job
