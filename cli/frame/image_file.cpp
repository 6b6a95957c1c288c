#include "cli/frame/image_file.h"

#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <system_error>

#include "device/loader_report.h"
#include "device/text.h"
#include "image/image.h"
#include "image/sha256.h"

namespace vantor::cli {

namespace {

std::string TooLarge(std::uint64_t size) {
    return "the image is " + std::to_string(size) + " bytes; the loader takes at most " +
           std::to_string(kAddressSpace) + " bytes (16 MiB)";
}

// The whole of the open file, whose status was before, or none with why. The first bytes tell
// the format: a raw image too long for the device goes no further, and costs no more memory than
// those bytes.
std::optional<std::vector<std::uint8_t>> ReadWhole(File& file, const std::string& name,
                                                   const FileStatus& before,
                                                   const FirmwareReadOptions& read,
                                                   std::string& why) {
    const std::uint64_t size = before.stamp.size;
    const auto cantRead = [&why](const std::error_code& error) {
        why = "can't read the image file (" + Describe(error) + ")";
        return std::nullopt;
    };
    bool probed = ImageFitsDevice(size) || read.format.has_value();
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(probed ? size : std::min<std::uint64_t>(size, kFormatProbeBytes)));
    std::size_t total = 0;
    std::size_t got = 0;
    std::error_code error;
    do {
        if (!file.Read(std::span(bytes).subspan(total), got, error)) {
            return cantRead(error);
        }
        total += got;
        if (!probed && (total == bytes.size() || got == 0)) {
            const FormatChoice choice = ChooseFormat(std::span(bytes).first(total), name, {});
            if (choice.ok && choice.format == FirmwareFormat::Raw) {
                why = TooLarge(size);
                return std::nullopt;
            }
            probed = true;
            bytes.resize(static_cast<std::size_t>(size));
        }
    } while (got > 0 && total < bytes.size());
    // One byte more than it had, or fewer than it had, or another size or time now: a writer was at
    // work, and what was read may be half old and half new.
    std::uint8_t beyond = 0;
    if (total == bytes.size() && !file.Read(std::span(&beyond, 1), got, error)) {
        return cantRead(error);
    }
    FileStatus after;
    if (!file.Status(after, error)) {
        return cantRead(error);
    }
    if (total != bytes.size() || got != 0 || after.stamp != before.stamp) {
        why = "the image changed while it was read";
        return std::nullopt;
    }
    return bytes;
}

// The file's bytes decoded into image (its format, bytes and ranges) as read asks; false with why
// when they can't be, or when the image would not fit the loader (the file being size bytes).
bool Decode(std::vector<std::uint8_t> bytes, const std::string& name,
            const FirmwareReadOptions& read, LoadedImage& image, std::string& why) {
    const FormatChoice choice = ChooseFormat(bytes, name, read.format);
    if (!choice.ok) {
        image.format = choice.named;
        const std::string_view keyword = FormatKeyword(choice.format);
        why = choice.error + "; --format " + std::string(keyword) +
              (choice.format == FirmwareFormat::Raw
                   ? " writes its bytes as they are"
                   : " reads it as " + std::string(FormatName(choice.format)));
        return false;
    }
    FirmwareReadOptions chosen = read;
    chosen.format = choice.format;
    FirmwareImage decoded = DecodeFirmware(std::move(bytes), chosen);
    image.format = decoded.format;
    if (!decoded.ok) {
        why = image.format == FirmwareFormat::Raw
                  ? decoded.error
                  : "not a valid " + std::string(FormatName(image.format)) +
                        " file: " + decoded.error;
        return false;
    }
    image.bytes = std::move(decoded.bytes);
    image.ranges = std::move(decoded.ranges);
    if (!ImageFitsDevice(image.bytes.size())) {
        why = TooLarge(image.fileSize);
        return false;
    }
    if (!ImageFitsDevice(std::span<const std::uint8_t>(image.bytes))) {
        // 2^24 is no multiple of 60: the block at 0xFFFFF0 would reach 44 bytes past the end of
        // the address space, onto the start of the flash.
        why = "the image has data in its last " +
              std::to_string(image.bytes.size() - kAddressSpace / kBlockSize * kBlockSize) +
              " bytes (from 0xFFFFF0); the block that carries them would reach past the "
              "loader's 16 MiB address space";
        return false;
    }
    return true;
}

// A new file beside path, named so that it can't be taken for anything else; its name in temp.
File CreateBeside(const std::filesystem::path& path, std::string& temp, std::error_code& ec) {
    std::random_device random;
    File file;
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
        std::string tempName(1, '.');
        tempName.append(Utf8FromPath(path.filename())).append(suffix);
        auto tempPath = path;
        tempPath.replace_filename(PathFromUtf8(tempName));
        temp = Utf8FromPath(tempPath);
        ec.clear();
        file = File::CreateNew(temp, ec);
        if (!file.isOpen() && ec != std::errc::file_exists) {
            break;
        }
    }
    return file;
}

}  // namespace

LoadedImage LoadImage(const std::string& name, const FirmwareReadOptions& read, bool fileDigest,
                      const std::function<void()>& whileReading) {
    LoadedImage image;
    const auto refuse = [&](const std::string& why) {
        image.bytes.clear();
        image.bytes.shrink_to_fit();
        image.ranges.clear();
        image.error = name + ": " + why;
        return image;
    };
    std::error_code error;
    File file = File::OpenForReading(name, error);
    if (!file.isOpen()) {
        return refuse(error == std::errc::no_such_file_or_directory
                          ? "the image file was not found"
                          : "can't open the image file (" + Describe(error) + ")");
    }
    // Everything below is asked of the open file, so that it is the file that is read.
    FileStatus before;
    if (!file.Status(before, error)) {
        return refuse("can't read the image file (" + Describe(error) + ")");
    }
    if (before.kind != FileKind::Regular) {
        return refuse("not a regular file");
    }
    const std::uint64_t size = before.stamp.size;
    if (size == 0) {
        return refuse("the image file is empty");
    }
    if (read.format == FirmwareFormat::Raw && !ImageFitsDevice(size)) {
        return refuse(TooLarge(size));
    }
    if (size > kMaxFirmwareFileSize) {
        return refuse("the file is " + std::to_string(size) + " bytes; no firmware file is read " +
                      "past " + std::to_string(kMaxFirmwareFileSize) + " bytes");
    }
    if (whileReading) {
        whileReading();
    }
    std::string why;
    auto bytes = ReadWhole(file, name, before, read, why);
    if (!bytes) {
        return refuse(why);
    }
    if (fileDigest) {
        image.fileSha256 = Sha256Hex(*bytes);
    }
    image.fileSize = size;
    if (!Decode(std::move(*bytes), name, read, image, why)) {
        return refuse(why);
    }
    image.id = before.id;
    image.ok = true;
    return image;
}

std::string DescribeRead(const LoadedImage& image) {
    if (image.format == FirmwareFormat::Raw) {
        return {};
    }
    const std::size_t ranges = image.ranges.size();
    return std::string(FormatName(image.format)) + ", " + std::to_string(ranges) +
           (ranges == 1 ? " range" : " ranges");
}

std::vector<std::uint8_t> MakeSampleImage(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size, kErasedByte);
    std::uint32_t state = seed ? seed : 1;
    const auto next = [&state] {
        // xorshift32: the same sample on every platform for the same seed.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::size_t offset = 0;
    bool erased = false;
    while (offset < size) {
        // Runs of 1..24 blocks, alternately data and erased; the first run is data.
        const std::size_t run = (1 + next() % 24) * kBlockSize;
        const std::size_t end = std::min(size, offset + run);
        if (!erased) {
            for (std::size_t i = offset; i < end; ++i) {
                auto b = static_cast<std::uint8_t>(next() >> 24);
                // A data block that happened to be all 0xFF would be left out; keep data data.
                bytes[i] = b == kErasedByte ? 0x00 : b;
            }
        }
        offset = end;
        erased = !erased;
    }
    return bytes;
}

bool WriteImageFile(const std::string& name, const std::vector<std::uint8_t>& bytes, bool overwrite,
                    std::string& error) {
    const auto refuse = [&](const std::string& why) {
        error = name + ": " + why;
        return false;
    };
    FileKind kind = FileKind::Missing;
    std::error_code ec;
    if (!Examine(name, kind, ec)) {
        return refuse("can't be written (" + Describe(ec) + ")");
    }
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        // A device, a FIFO or a folder is no sample to replace, --force or not.
        return refuse("not a regular file; only a regular file is replaced");
    }
    if (kind == FileKind::Regular && !overwrite) {
        return refuse("the file exists (use --force to replace it)");
    }
    // A link keeps its place: the new file goes where it points.
    auto path = PathFromUtf8(name);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        path = std::filesystem::weakly_canonical(path, ec);
        if (ec) {
            return refuse("can't be written (" + Describe(ec) + ")");
        }
    }
    const std::string target = Utf8FromPath(path);

    // The new content goes into a file of its own beside the target, and only a complete one takes
    // the target's name.
    std::string temp;
    File file = CreateBeside(path, temp, ec);
    if (!file.isOpen()) {
        return refuse("can't be written (" + Describe(ec) + ")");
    }
    bool ok =
        file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!ok) {
        ec = file.error();
    }
    ok = ok && file.Sync(ec) && file.Close(ec);
    if (ok) {
        // Looked at again just before the rename, which would replace whatever is there now.
        FileKind now = FileKind::Missing;
        if (!Examine(target, now, ec)) {
            ok = false;
        } else if (now != FileKind::Missing && now != FileKind::Regular) {
            ok = false;
            ec = std::make_error_code(std::errc::file_exists);
            kind = now;
        } else {
            ok = RenameFile(temp, target, kind == FileKind::Regular, ec);
        }
    }
    if (ok) {
        return true;
    }
    std::error_code ignored;
    file.Close(ignored);
    RemoveFile(temp, ignored);
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        return refuse("not a regular file; only a regular file is replaced");
    }
    if (ec == std::errc::file_exists) {
        return refuse("the file exists (use --force to replace it)");
    }
    return refuse("can't write the file (" + Describe(ec) + ")");
}

}  // namespace vantor::cli
