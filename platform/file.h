#pragma once
// Files through the system's own calls: no open ever waits (a FIFO included), what a file is gets
// checked through the open handle, and every failure keeps the system's reason (SystemErrorText).
// One backend per platform (linux/file.cpp, win32/file.cpp), chosen by the build.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vantor::platform {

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

// Why an open was refused before the system was asked; their text is the reason as shown.
enum class FileRefusal {
    NotRegular = 1,  // "not a regular file"
    BadName,         // "the name is not valid text"
};
std::error_code make_error_code(FileRefusal refusal);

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
    // A regular file to read and to append to, created when missing; every write lands at the
    // end, whoever else appends. Anything but a regular file is refused (FileRefusal::NotRegular)
    // before it is opened, since opening a device may act on it (a tape rewinds, a terminal hangs
    // up), and again through the handle, in case the name changed in between.
    static File OpenForAppend(const std::string& name, std::error_code& error);
    // The process's standard output (not closed when the File goes).
    static File StandardOutput();

    bool Status(FileStatus& status, std::error_code& error) const;
    bool Size(std::uint64_t& size, std::error_code& error) const;
    // Up to buffer.size() bytes; got is 0 at the end of the file.
    bool Read(std::span<std::uint8_t> buffer, std::size_t& got, std::error_code& error);
    // Up to buffer.size() bytes from offset, whatever has been read or written before; got is 0
    // at or past the end.
    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::error_code& error);
    // All of bytes, or false; the first failure stays in error() and every later Write fails.
    bool Write(std::string_view bytes);
    // All of bytes, or false with the reason; written tells how much went in whatever the outcome.
    // A failure here is not kept: the next call tries again.
    bool WriteAll(std::string_view bytes, std::size_t& written, std::error_code& error);
    bool Truncate(std::error_code& error);
    // The data on the disk, not only in the system's cache.
    bool Sync(std::error_code& error);
    bool Close(std::error_code& error);
    std::error_code error() const { return error_; }

    // An advisory lock between processes, and between two opens of the file in one process; false
    // with busy set when another holds it.
    bool TryLock(bool& busy, std::error_code& error);
    void Unlock();

private:
    static constexpr std::intptr_t kNone = -1;
    File(std::intptr_t handle, bool owned, bool text)
        : handle_(handle), owned_(owned), text_(text) {}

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

}  // namespace vantor::platform

template <>
struct std::is_error_code_enum<vantor::platform::FileRefusal> : std::true_type {};
