#pragma once
// A download job wired to one simulated loader: flags as Upgrade leaves them, recorded events.

#include <vector>

#include "download/download_job.h"
#include "tests/support/recording_events.h"
#include "tests/support/sim_rig.h"

namespace vantor::testing {

struct JobRig : SimRig {
    JobFlags flags;
    RecordingEvents events{flags};
    DownloadDetails details;

    JobRig() {
        flags.connected.store(true);
        flags.cancel.store(false);
        flags.running.store(true);
    }

    DownloadOutcome Run(std::span<const std::uint8_t> image,
                        const PatchedBlocks* patches = nullptr) {
        return RunDownloadJob(DownloadJob{image, device, flags, events, {}, patches}, &details);
    }
};

// Blocks of 60 bytes: true for a block with data, false for an erased one.
inline std::vector<std::uint8_t> ImageOfBlocks(std::initializer_list<bool> blocks) {
    std::vector<std::uint8_t> image;
    std::uint8_t next = 0;
    for (bool data : blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            image.push_back(data ? next++ : kErasedByte);
            if (next == kErasedByte) {
                next = 0;
            }
        }
    }
    return image;
}

}  // namespace vantor::testing
