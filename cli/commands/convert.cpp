// convert: a HEX, S-record or ELF file written out as the raw image flash would send.

#include "cli/frame/commands.h"
#include "cli/frame/image_file.h"
#include "cli/frame/result.h"

namespace vantor::cli {
namespace {

// Compares the ids of the two files and not their names, so that another spelling of the input's
// path is still recognised. False also covers an output that can't be opened, as when it doesn't
// exist yet, and an image loaded without an id; WriteImageFile then decides alone.
bool IsSameFile(const std::string& name, const LoadedImage& image) {
    std::error_code ec;
    const File existing = File::OpenForReading(name, ec);
    FileStatus status;
    // The order matters: image.id is tested before it is dereferenced, and Status has to fill
    // status before its id is read.
    return existing.isOpen() && image.id && existing.Status(status, ec) && status.id == *image.id;
}

int RunConvert(const Options& options, CliContext&, Console& console) {
    const std::string& in = *options.operand;
    // The input is dereferenced unchecked above, but the output may be absent and must be tested
    // before it is dereferenced below.
    if (!options.output) {
        return Finish(console, "convert", kExitUsage,
                      "vantor-cli: convert needs IN and OUT.rom\nTry 'vantor-cli --help'.");
    }
    const std::string& out = *options.output;
    // Loading comes before the look at the output, because the comparison needs the id that the
    // loaded image carries. A malformed input therefore ends the command with the output
    // untouched.
    const LoadedImage image = LoadImage(in, options.read);
    if (!image.ok) {
        return Finish(console, "convert", kExitBadImage, Printable(image.error),
                      [&](JsonValue& o) { o["image"] = in; });
    }
    // The input is never written over, --force or not. The look is closed again before the
    // write: Windows renames nothing onto a file that is open.
    if (IsSameFile(out, image)) {
        return Finish(console, "convert", kExitFileError,
                      Printable(out) + ": it is the file being converted",
                      [&](JsonValue& o) { o["file"] = out; });
    }
    std::string error;
    // An output that exists is left to WriteImageFile, which gets --force and gives its reason for
    // refusing in error.
    if (!WriteImageFile(out, image.bytes, options.force, error)) {
        return Finish(console, "convert", kExitFileError, Printable(error),
                      [&](JsonValue& o) { o["file"] = out; });
    }
    return Finish(console, "convert", kExitOk,
                  "Wrote " + Printable(out) + ": " + std::to_string(image.bytes.size()) +
                      " bytes, read from " + Printable(in) + " as " +
                      std::string(FormatName(image.format)) + ".",
                  [&](JsonValue& o) {
                      // Both names go into the JSON as given, without Printable, and the format as
                      // its keyword where the text line has its display name.
                      o["image"] = in;
                      o["format"] = std::string(FormatKeyword(image.format));
                      o["file"] = out;
                      o["length"] = image.bytes.size();
                  });
}

}  // namespace

extern const Command kConvertCommand;
const Command kConvertCommand = {
    "convert",
    "write the raw image of a HEX, S-record or ELF file",
    "Reads IN as flash reads it (--format, --base) and writes the raw image flash\n"
    "would send to OUT.rom: each byte at its address from 0, gaps erased (0xFF).\n"
    "An existing OUT.rom is only replaced with --force, and only when it is a\n"
    "regular file other than IN; the image is written beside it and renamed onto it\n"
    "when whole.",
    "IN OUT.rom",
    kOptForce | kOptJson | kImageOptions,
    RunConvert,
};

}  // namespace vantor::cli
