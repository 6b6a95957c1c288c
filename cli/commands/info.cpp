// info: what an image file holds, as flash would read it, without a loader.

#include <cstdio>

#include "cli/frame/commands.h"
#include "cli/frame/image_file.h"
#include "cli/frame/result.h"
#include "image/image.h"
#include "image/sha256.h"

namespace vantor::cli {
namespace {

// Pads to at least six hex digits and lets larger values grow: 4096 gives 0x001000, while
// 0x12345678 keeps all eight. The longest result is ten characters plus the terminator, which text
// has room for.
std::string Address(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", value);
    return text;
}

// Expects options.operand to hold the image's name. Both endings go through Finish, which gets the
// text and a function that fills in the JSON fields.
int RunInfo(const Options& options, CliContext&, Console& console) {
    const std::string& name = *options.operand;
    const LoadedImage image = LoadImage(name, options.read, true);
    if (!image.ok) {
        return Finish(console, "info", kExitBadImage, Printable(image.error),
                      [&](JsonValue& o) { o["image"] = name; });
    }
    std::uint64_t data = 0;
    std::uint64_t erased = 0;
    // The conditional picks the counter to add to, so a block counts exactly once and data +
    // erased is the number of blocks.
    for (const ImageBlock& block : ImageBlocks(image.bytes)) {
        (block.erased ? erased : data) += 1;
    }
    char signature[16];
    std::snprintf(signature, sizeof signature, "0x%08X", ImageSignature(image.bytes));
    const std::string imageSha256 = Sha256Hex(image.bytes);

    // The addresses are the image's (the device's): --base already taken off.
    std::string ranges;
    JsonValue rangeList = JsonValue::array();
    for (const AddressRange& range : image.ranges) {
        // range.end lies one past the last byte, so the text shows end - 1: first 0x1000 and end
        // 0x1400 print as 0x001000-0x0013FF with 1024 bytes.
        ranges += "\n  " + Address(range.first) + "-" + Address(range.end - 1) + "  " +
                  std::to_string(range.end - range.first) + " bytes";
        // The JSON keeps the exclusive end, 5120 in that example, so end minus first equals bytes.
        rangeList.push_back(
            {{"first", range.first}, {"end", range.end}, {"bytes", range.end - range.first}});
    }
    const std::string text =
        Printable(name) + ": " + std::string(FormatName(image.format)) + ", " +
        std::to_string(image.fileSize) + " bytes\n" + "Address ranges:" + ranges + "\n" +
        "Image: " + std::to_string(image.bytes.size()) + " bytes, " +
        std::to_string(data + erased) + " blocks: " + std::to_string(data) + " to write, " +
        std::to_string(erased) + " erased left out\n" + "Signature: " + signature + "\n" +
        "SHA-256 of the file:  " + image.fileSha256 + "\n" + "SHA-256 of the image: " + imageSha256;
    // The name goes in raw here, whereas the text passes it through Printable. file_length counts
    // the file's bytes and length the image's; they differ for Intel HEX, which spells bytes out
    // as text.
    return Finish(console, "info", kExitOk, text, [&](JsonValue& o) {
        o["image"] = name;
        o["format"] = std::string(FormatKeyword(image.format));
        o["file_length"] = image.fileSize;
        o["ranges"] = rangeList;
        o["length"] = image.bytes.size();
        o["data_blocks"] = data;
        o["erased_blocks"] = erased;
        o["signature"] = signature;
        o["file_sha256"] = image.fileSha256;
        o["image_sha256"] = imageSha256;
    });
}

}  // namespace

// A const at namespace scope has internal linkage unless it is first declared extern; without this
// line other source files could not link to kInfoCommand.
extern const Command kInfoCommand;
const Command kInfoCommand = {
    "info",
    "show what an image file holds: its format, address\n"
    "ranges, blocks and signature",
    "Reads IMAGE as flash reads it (raw, Intel HEX, S-record or ELF; --format,\n"
    "--base) and shows its format, the address ranges it gives, the image's length,\n"
    "the blocks flash writes and the erased blocks it leaves out, the signature the\n"
    "loader will report, and the SHA-256 of the file and of the image. No loader is\n"
    "looked at. A file that flash would refuse is refused the same way (exit 5).",
    "IMAGE",
    kOptJson | kImageOptions,
    RunInfo,
};

}  // namespace vantor::cli
