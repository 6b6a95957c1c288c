// make-sample: a sample image with erased gaps, to try flash with.

#include <algorithm>

#include "cli/commands.h"
#include "cli/image_file.h"
#include "cli/result.h"
#include "device/loader_report.h"

namespace vantor::cli {
namespace {

// 256 KiB is 262144 bytes, so the default is 262161. Cut into 60-byte blocks, that is 4369 full
// blocks (262140 bytes) and a tail of 21 bytes, so a sample of the default size also exercises the
// short last block.
constexpr std::size_t kDefaultSampleSize = 256 * 1024 + 17;  // an odd tail on purpose

// An empty block would count as erased, since all_of is true for no elements. The loop in
// RunMakeSample passes no empty block, because it stops once offset reaches the image's size.
bool IsErased(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == kErasedByte; });
}

int RunMakeSample(const Options& options, CliContext&, Console& console) {
    const std::string& name = *options.operand;
    // Without --seed the seed is 1, so repeated runs with the same size give the same bytes.
    const auto bytes =
        MakeSampleImage(static_cast<std::size_t>(options.size.value_or(kDefaultSampleSize)),
                        options.seed.value_or(1));
    std::string error;
    if (!WriteImageFile(name, bytes, options.force, error)) {
        return Finish(console, "make-sample", kExitFileError, error);
    }
    std::uint64_t data = 0;
    std::uint64_t erased = 0;
    const std::span<const std::uint8_t> image(bytes);
    // The min cuts the last block down to what is left, and that short block counts as one. With
    // blocks of 60, an image of 130 bytes is looked at from offsets 0, 60 and 120, the last block
    // having 10 bytes.
    for (std::size_t offset = 0; offset < image.size(); offset += kBlockSize) {
        (IsErased(image.subspan(offset, std::min(kBlockSize, image.size() - offset))) ? erased
                                                                                      : data) += 1;
    }
    return Finish(console, "make-sample", kExitOk,
                  "Wrote " + Printable(name) + ": " + std::to_string(bytes.size()) + " bytes, " +
                      std::to_string(data) + " blocks of data, " + std::to_string(erased) +
                      " erased blocks.",
                  [&](JsonValue& o) {
                      // The JSON carries the name as given; only the text line passes it through
                      // Printable.
                      o["file"] = name;
                      o["length"] = bytes.size();
                      o["data_blocks"] = data;
                      o["erased_blocks"] = erased;
                  });
}

}  // namespace

// A const at namespace scope has internal linkage by default. This declaration makes the
// definition below external, so that the table in cli/commands.cpp can point to it.
extern const Command kMakeSampleCommand;
const Command kMakeSampleCommand = {
    "make-sample",
    "write a sample image with erased gaps (try it with\n"
    "--simulate)",
    "Writes a sample image: pseudo-random data with runs of erased (0xFF) blocks,\n"
    "the same for the same seed. The default size, 262161 bytes, ends in a short\n"
    "block. An existing FILE is only replaced with --force, and only when it is a\n"
    "regular file; the sample is written beside it and renamed onto it when whole.",
    "FILE",
    kOptSize | kOptSeed | kOptForce | kOptJson,
    RunMakeSample,
};

}  // namespace vantor::cli
