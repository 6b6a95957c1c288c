// make-sample: a sample image with erased gaps, to try flash with.

#include "cli/frame/commands.h"
#include "cli/frame/image_file.h"
#include "cli/frame/result.h"
#include "image/image.h"

namespace vantor::cli {
namespace {

// Builds a pseudo-random image in memory from the size and seed options, writes it out, and
// reports how many of its blocks hold data and how many are erased.
constexpr std::size_t kDefaultSampleSize = 256 * 1024 + 17;  // an odd tail on purpose

int RunMakeSample(const Options& options, CliContext&, Console& console) {
    // The operand is dereferenced unchecked, so RunMakeSample must only be called once FILE is
    // known to be given.
    const std::string& name = *options.operand;
    const auto bytes =
        MakeSampleImage(static_cast<std::size_t>(options.size.value_or(kDefaultSampleSize)),
                        options.seed.value_or(1));
    std::string error;
    if (!WriteImageFile(name, bytes, options.force, error)) {
        return Finish(console, "make-sample", kExitFileError, error);
    }
    std::uint64_t data = 0;
    std::uint64_t erased = 0;
    // Counted from the same bytes that were written, so the message and the JSON fields describe
    // this image whatever its size and seed; the conditional picks which of the two counters goes
    // up.
    for (const ImageBlock& block : ImageBlocks(bytes)) {
        (block.erased ? erased : data) += 1;
    }
    return Finish(console, "make-sample", kExitOk,
                  "Wrote " + Printable(name) + ": " + std::to_string(bytes.size()) + " bytes, " +
                      std::to_string(data) + " blocks of data, " + std::to_string(erased) +
                      " erased blocks.",
                  [&](JsonValue& o) {
                      o["file"] = name;
                      o["length"] = bytes.size();
                      o["data_blocks"] = data;
                      o["erased_blocks"] = erased;
                  });
}

}  // namespace

// A const at namespace scope has internal linkage unless declared extern first; without this line
// other source files could not link to the command.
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
