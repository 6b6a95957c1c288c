/*
 * Checks and opens the files a command writes, and buffers stream output to a file. LookAt and
 * SameNewFile inspect names without writing, while OpenOutputFile also opens the file and empties
 * it once its checks pass. FileStreamBuf collects characters in a fixed buffer and hands them to
 * its file when it is drained.
 */
#include "cli/frame/file_io.h"

#include <filesystem>

#include "platform/file_name.h"
#include "platform/system_error.h"

namespace vantor::cli {

std::string Describe(const std::error_code& error) {
    return platform::SystemErrorText(error);
}

File OpenOutputFile(const std::string& name, bool text, const std::optional<FileId>& avoid,
                    std::string& message) {
    const auto refuse = [&](const std::string& why) {
        message = name + ": " + why;
        return File();
    };
    const char* const notRegular =
        "not a regular file; only a regular file is written (or created)";
    // Said before any open, so that a device or a FIFO is not even touched.
    FileKind kind = FileKind::Missing;
    std::error_code error;
    if (!Examine(name, kind, error)) {
        return refuse("can't be written (" + Describe(error) + ")");
    }
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        return refuse(notRegular);
    }
    File file = File::OpenForWriting(name, text, error);
    if (!file.isOpen()) {
        return refuse("can't be written (" + Describe(error) + ")");
    }
    // Checked again through the handle: the name may have changed since it was examined.
    FileStatus status;
    if (!file.Status(status, error)) {
        return refuse("can't be written (" + Describe(error) + ")");
    }
    if (status.kind != FileKind::Regular) {
        return refuse(notRegular);
    }
    // Compares file identity, not names, so another path to the same file is caught too.
    if (avoid && status.id == *avoid) {
        return refuse("that is the image itself; the log must be another file");
    }
    if (!file.Truncate(error)) {
        return refuse("can't be written (" + Describe(error) + ")");
    }
    return file;
}

bool LookAt(const std::string& name, NamedFile& named, std::string& why) {
    std::error_code error;
    if (!Examine(name, named.kind, error)) {
        why = "can't be used (" + Describe(error) + ")";
        return false;
    }
    // A missing file is acceptable but has no identity yet, so named.id is left as it was.
    if (named.kind == FileKind::Missing) {
        return true;
    }
    if (named.kind != FileKind::Regular) {
        why = "not a regular file; only a regular file is written (or created)";
        return false;
    }
    const File file = File::OpenForReading(name, error);
    FileStatus status;
    if (!file.isOpen() || !file.Status(status, error)) {
        why = "can't be used (" + Describe(error) + ")";
        return false;
    }
    named.id = status.id;
    return true;
}

// Works on names because files that don't exist yet have no id. weakly_canonical resolves the part
// of the path that exists and keeps the rest, so "out.rom" and "./out.rom" match.
bool SameNewFile(const std::string& a, const std::string& b) {
    std::error_code error;
    auto absolute = [&](const std::string& name) {
        return platform::FoldFileNameCase(
            std::filesystem::weakly_canonical(platform::PathFromUtf8(name), error)
                .lexically_normal());
    };
    const auto x = absolute(a);
    const auto y = absolute(b);
    return !error && x == y;
}

// Draining frees the whole buffer, so c fits afterwards. An eof argument only drains, and not_eof
// turns it into a value that means success.
FileStreamBuf::int_type FileStreamBuf::overflow(int_type c) {
    if (!Drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

bool FileStreamBuf::Drain() {
    // The size is taken before setp, which moves pptr back to the start. The bytes stay in buffer_
    // for the write; if that fails, they are not kept for another try.
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    return size == 0 || file_.Write(std::string_view(buffer_, size));
}

}  // namespace vantor::cli
