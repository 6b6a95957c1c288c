#pragma once
// The files the command line reads and writes, through the system's own calls: no open ever waits
// (a FIFO included), what is read or written is checked to be a regular file through the open
// handle, and every failure keeps the system's reason. One backend per platform
// (linux/file_io.cpp, win32/file_io.cpp); the checks built on it are portable (file_io.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

namespace vantor::cli {

// What names one file on its volume whatever path reaches it: device and inode, or volume serial
// and file index.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

enum class FileKind { Missing, Regular, Directory, Other };

// What a writer changes: the size, the modification time and the change time (in the platform's
// own ticks; only compared).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

struct FileStatus {
    FileKind kind = FileKind::Other;
    FileId id;
    FileStamp stamp;
};

// An open file, closed when it goes.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return handle_ != kNone; }

    // An existing file for reading; never waits for a FIFO's writer.
    static File OpenForReading(const std::string& name, std::error_code& error);
    // For writing: created when missing, never truncated by the open itself (see Truncate), never
    // waiting for a FIFO's reader. text: lines end as the platform's text files end them.
    static File OpenForWriting(const std::string& name, bool text, std::error_code& error);
    // A file that must not exist yet; a link at name is not followed.
    static File CreateNew(const std::string& name, std::error_code& error);
    // The process's standard output (not closed when the File goes).
    static File StandardOutput();

    bool Status(FileStatus& status, std::error_code& error) const;
    // Up to buffer.size() bytes; got is 0 at the end of the file.
    bool Read(std::span<std::uint8_t> buffer, std::size_t& got, std::error_code& error);
    // All of bytes, or false; the first failure stays in error().
    bool Write(std::string_view bytes);
    bool Truncate(std::error_code& error);
    // The data on the disk, not only in the system's cache.
    bool Sync(std::error_code& error);
    bool Close(std::error_code& error);
    std::error_code error() const { return error_; }

private:
    static constexpr std::intptr_t kNone = -1;
    File(std::intptr_t handle, bool owned, bool text)
        : handle_(handle), owned_(owned), text_(text) {}
    bool WriteAll(std::string_view bytes);

    std::intptr_t handle_ = kNone;  // a file descriptor, or a Windows HANDLE
    bool owned_ = true;
    bool text_ = false;
    bool console_ = false;
    std::string pending_;  // the start of a UTF-8 sequence a console write has not shown yet
    std::error_code error_;
};

// What name is, following links; Missing when nothing is there. False when it can't be told.
bool Examine(const std::string& name, FileKind& kind, std::error_code& error);
// Moves from onto to; with replace false, fails with errc::file_exists when to exists.
bool RenameFile(const std::string& from, const std::string& to, bool replace,
                std::error_code& error);
bool RemoveFile(const std::string& name, std::error_code& error);

// The system's words for error, without a trailing full stop or line break.
std::string Describe(const std::error_code& error);

// A file the command writes besides standard output (--log): refused when name exists as anything
// but a regular file, or is the file avoid names (the image being flashed); then truncated. On
// failure returns a closed file and sets message ("NAME: why").
File OpenOutputFile(const std::string& name, bool text, const std::optional<FileId>& avoid,
                    std::string& message);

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
