#include "cli/image_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "device/loader_report.h"
#include "device/text.h"
#include "download/download_job.h"

namespace vantor::cli {

std::filesystem::path PathFromUtf8(const std::string& name) {
#if defined(_WIN32)
    // Windows paths are UTF-16; a narrow path would go through the ANSI code page and lose
    // characters.
    return std::filesystem::path(Utf8ToWide(name));
#else
    return std::filesystem::path(name);
#endif
}

namespace {

std::string Describe(const std::error_code& ec) {
    // The system's own words, without the platform's trailing line breaks.
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

LoadedImage LoadImage(const std::string& name) {
    LoadedImage image;
    const auto path = PathFromUtf8(name);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        image.error =
            name + ": the image file was not found" +
            (ec && ec != std::errc::no_such_file_or_directory ? " (" + Describe(ec) + ")" : "");
        return image;
    }
    if (!std::filesystem::is_regular_file(status)) {
        image.error = name + ": not a regular file";
        return image;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        image.error = name + ": can't read the image file (" + Describe(ec) + ")";
        return image;
    }
    if (size == 0) {
        image.error = name + ": the image file is empty";
        return image;
    }
    if (!ImageFitsDevice(size)) {
        image.error = name + ": the image is " + std::to_string(size) +
                      " bytes; the loader takes at most " + std::to_string(kAddressSpace) +
                      " bytes (16 MiB)";
        return image;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        image.error = name + ": can't open the image file (" +
                      Describe(std::error_code(err ? err : EACCES, std::generic_category())) + ")";
        return image;
    }
    // Read the size taken above; a file that grew meanwhile is caught by the peek below, not read.
    image.bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(image.bytes.data()),
            static_cast<std::streamsize>(image.bytes.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got != image.bytes.size() || in.bad()) {
        image.bytes.clear();
        image.error = name + ": can't read the image file (read " + std::to_string(got) + " of " +
                      std::to_string(size) + " bytes)";
        return image;
    }
    if (in.peek() != std::char_traits<char>::eof()) {
        image.bytes.clear();
        image.error = name + ": the image file changed while it was being read";
        return image;
    }
    if (!ImageFitsDevice(std::span<const std::uint8_t>(image.bytes))) {
        // 2^24 is no multiple of 60: the block at 0xFFFFF0 would reach 44 bytes past the end of
        // the address space, onto the start of the flash.
        image.bytes.clear();
        image.error = name + ": the image has data in its last " +
                      std::to_string(size - kAddressSpace / kBlockSize * kBlockSize) +
                      " bytes (from 0xFFFFF0); the block that carries them would reach past the "
                      "loader's 16 MiB address space";
        return image;
    }
    image.ok = true;
    return image;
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
    const auto path = PathFromUtf8(name);
    std::error_code ec;
    if (!overwrite && std::filesystem::exists(path, ec)) {
        error = name + ": the file exists (use --force to replace it)";
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const bool opened = out.is_open();
    if (opened) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (out) {
            return true;
        }
    }
    const int err = errno;
    if (opened) {
        // Half a sample must not pass for a whole one.
        std::filesystem::remove(path, ec);
    }
    error = name + ": can't write the file (" +
            Describe(std::error_code(err ? err : EIO, std::generic_category())) + ")";
    return false;
}

}  // namespace vantor::cli
