#pragma once
// The files the command line reads and writes: the platform's files (platform/file.h), with the
// checks the command line makes before it writes one, and a stream over them.

#include <optional>
#include <streambuf>
#include <string>
#include <system_error>

#include "platform/file.h"

namespace vantor::cli {

using platform::Examine;
using platform::File;
using platform::FileId;
using platform::FileKind;
using platform::FileStamp;
using platform::FileStatus;
using platform::RemoveFile;
using platform::RenameFile;

// The system's words for error, without a trailing full stop or line break.
std::string Describe(const std::error_code& error);

// A file the command writes besides standard output (--log): refused when name exists as anything
// but a regular file, or is the file avoid names (the image being flashed); then truncated. On
// failure returns a closed file and sets message ("NAME: why").
File OpenOutputFile(const std::string& name, bool text, const std::optional<FileId>& avoid,
                    std::string& message);

// What a file argument names now, told without opening anything but a regular file.
struct NamedFile {
    FileKind kind = FileKind::Missing;
    std::optional<FileId> id;  // when it exists
};

// Looks at name, a file the command may write: nothing yet, or a regular file (and which one).
// False, with why not, for anything else or a file that can't be looked at.
bool LookAt(const std::string& name, NamedFile& named, std::string& why);

// Whether two names of files that don't exist yet name the same one: their absolute forms are
// equal as the system compares names (without regard to case on Windows).
bool SameNewFile(const std::string& a, const std::string& b);

// An output buffer over a File: what is written reaches the file at each flush (or when the
// buffer fills); a failed write makes the stream fail, and the File keeps the reason.
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(File& file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~FileStreamBuf() override { Drain(); }

protected:
    int_type overflow(int_type c) override;
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain();

    File& file_;
    char buffer_[4096];
};

}  // namespace vantor::cli
