// Files on Linux: open(2) with O_NONBLOCK, so that a FIFO never holds an open, and fstat on the
// open descriptor for what it is.

#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/system_error.h"

namespace vantor::platform {
namespace {

std::error_code LastError() {
    return ErrnoError(errno);
}

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

std::int64_t Nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileKind KindOf(mode_t mode) {
    return S_ISREG(mode)   ? FileKind::Regular
           : S_ISDIR(mode) ? FileKind::Directory
                           : FileKind::Other;
}

}  // namespace

File File::OpenForReading(const std::string& name, std::error_code& error) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = LastError();
        return File();
    }
    return File(fd, true, false);
}

File File::OpenForWriting(const std::string& name, bool text, std::error_code& error) {
    // Without a reader a FIFO refuses a non-blocking open (ENXIO) instead of waiting for one.
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = LastError();
        return File();
    }
    return File(fd, true, text);
}

File File::CreateNew(const std::string& name, std::error_code& error) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = LastError();
        return File();
    }
    return File(fd, true, false);
}

File File::OpenForAppend(const std::string& name, std::error_code& error) {
    struct stat named {};
    if (::stat(name.c_str(), &named) == 0) {
        if (!S_ISREG(named.st_mode)) {
            error = FileRefusal::NotRegular;
            return File();
        }
    } else if (errno != ENOENT) {
        error = LastError();
        return File();
    }
    // Non-blocking for the open alone, so a FIFO put there meanwhile never holds it up.
    File file(
        ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666),
        true, false);
    if (!file.isOpen()) {
        error = LastError();
        return File();
    }
    struct stat st {};
    if (::fstat(Fd(file.handle_), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = FileRefusal::NotRegular;
        return File();
    }
    ::fcntl(Fd(file.handle_), F_SETFL, ::fcntl(Fd(file.handle_), F_GETFL) & ~O_NONBLOCK);
    return file;
}

File File::StandardOutput() {
    return File(STDOUT_FILENO, false, false);
}

bool File::Status(FileStatus& status, std::error_code& error) const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) {
        error = LastError();
        return false;
    }
    status.kind = KindOf(st.st_mode);
    status.id =
        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    status.stamp = FileStamp{static_cast<std::uint64_t>(st.st_size), Nanoseconds(st.st_mtim),
                             Nanoseconds(st.st_ctim)};
    return true;
}

bool File::Size(std::uint64_t& size, std::error_code& error) const {
    struct stat st {};
    if (::fstat(Fd(handle_), &st) != 0) {
        error = LastError();
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool File::Read(std::span<std::uint8_t> buffer, std::size_t& got, std::error_code& error) {
    while (true) {
        const ssize_t n = ::read(Fd(handle_), buffer.data(), buffer.size());
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR) {
            error = LastError();
            return false;
        }
    }
}

bool File::ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                  std::error_code& error) {
    while (true) {
        const ssize_t n =
            ::pread(Fd(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR) {
            error = LastError();
            return false;
        }
    }
}

bool File::Write(std::string_view bytes) {
    if (error_) {
        return false;
    }
    std::size_t written = 0;
    return WriteAll(bytes, written, error_);
}

bool File::WriteAll(std::string_view bytes, std::size_t& written, std::error_code& error) {
    written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(Fd(handle_), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor another program made non-blocking (a shared terminal): wait until it
            // takes more.
            pollfd p{Fd(handle_), POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        // Nothing taken and no reason given: a file that can't grow.
        error = n < 0 ? LastError() : ErrnoError(ENOSPC);
        return false;
    }
    return true;
}

bool File::Truncate(std::error_code& error) {
    if (::ftruncate(Fd(handle_), 0) != 0) {
        error = LastError();
        return false;
    }
    return true;
}

bool File::Sync(std::error_code& error) {
    // EINVAL: a file that has nothing to sync (a pipe, a terminal), not a failure.
    if (::fsync(Fd(handle_)) != 0 && errno != EINVAL) {
        error = LastError();
        return false;
    }
    return true;
}

bool File::Close(std::error_code& error) {
    if (handle_ == kNone) {
        return true;
    }
    const int fd = Fd(std::exchange(handle_, kNone));
    if (owned_ && ::close(fd) != 0 && errno != EINTR) {
        error = LastError();
        return false;
    }
    return true;
}

bool File::TryLock(bool& busy, std::error_code& error) {
    // flock, not fcntl: the lock belongs to this open of the file, so two opens in one process
    // exclude each other as two processes do, and closing some other descriptor of the same file
    // can't drop it.
    while (::flock(Fd(handle_), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            busy = errno == EWOULDBLOCK;
            error = LastError();
            return false;
        }
    }
    return true;
}

void File::Unlock() {
    ::flock(Fd(handle_), LOCK_UN);
}

bool Examine(const std::string& name, FileKind& kind, std::error_code& error) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            kind = FileKind::Missing;
            return true;
        }
        error = LastError();
        return false;
    }
    kind = KindOf(st.st_mode);
    return true;
}

bool RenameFile(const std::string& from, const std::string& to, bool replace,
                std::error_code& error) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            error = LastError();
            return false;
        }
        return true;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        error = LastError();
        return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        error = LastError();
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool RemoveFile(const std::string& name, std::error_code& error) {
    if (::unlink(name.c_str()) != 0) {
        error = LastError();
        return false;
    }
    return true;
}

}  // namespace vantor::platform
