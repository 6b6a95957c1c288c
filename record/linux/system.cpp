/*
 * Answers the record's questions to Linux: what a path is, whether it lies on a network file
 * system, which failure an errno means, who this process is and which sessions still run. LiveFile
 * does the last with one-byte locks in a shared file: a session locks the byte at its own id with
 * Hold, and another program tests that byte with Alive. The kernel drops the locks when the open
 * file goes, after a crash too, so a dead program's session reads as dead with no clean-up.
 */
#include "record/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vantor::record::system {

std::optional<PathKind> KindOf(const std::string& path, Error& error) {
    struct stat info {};
    // stat follows symbolic links: a link counts as what it points to, and a dangling one as
    // missing.
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return PathKind::kMissing;
        }
        error = {errno == EACCES ? Failure::kReadOnly : Failure::kIo,
                 path + ": " + std::strerror(errno)};
        return std::nullopt;
    }
    return S_ISDIR(info.st_mode)   ? PathKind::kDirectory
           : S_ISREG(info.st_mode) ? PathKind::kRegular
                                   : PathKind::kOther;
}

std::optional<bool> OnNetworkShare(const std::string& path, Error& error) {
    struct statfs info {};
    std::string where = path;
    // A record about to be created has no file to ask about, so its folder is asked instead; for a
    // bare name such as a.db that is the current directory.
    if (statfs(where.c_str(), &info) != 0 && errno == ENOENT) {
        // Not where = "." : g++ 12 at -O2 takes that for an overlapping copy (-Wrestrict).
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        where = (folder.empty() ? std::filesystem::path(".") : folder).string();
    }
    if (statfs(where.c_str(), &info) != 0) {
        error = {errno == EACCES ? Failure::kReadOnly : Failure::kIo,
                 where + ": " + std::strerror(errno)};
        return std::nullopt;
    }
    return IsNetworkFileSystem(static_cast<std::int64_t>(info.f_type));
}

Failure FailureOfSystemError(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT:
            return Failure::kDiskFull;
        case EROFS:
        case EACCES:
        case EPERM:
            return Failure::kReadOnly;
        default:
            return Failure::kIo;
    }
}

std::int64_t ProcessId() {
    return getpid();
}

std::string HostName() {
    char host[256] = {};
    // The last byte is kept out of the size, so it stays zero and ends the string even when the
    // name is cut.
    gethostname(host, sizeof host - 1);
    return host;
}

namespace {

// Open-file-description locks: unlike classic POSIX locks they are not lost when some other part
// of the program closes the same file, and they conflict between two records of one program.
bool Lock(int fd, short type, std::int64_t id, int command, struct flock& lock) {
    lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(id);
    lock.l_len = 1;
    return fcntl(fd, command, &lock) == 0;
}

}  // namespace

std::unique_ptr<LiveFile> LiveFile::Open(const std::string& path, Error& error) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // Read-only is enough here: Hold takes a read lock, which needs only a readable
        // descriptor.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        error = {errno == EACCES || errno == EROFS ? Failure::kReadOnly : Failure::kIo,
                 path + ": " + std::strerror(errno)};
        return nullptr;
    }
    return std::unique_ptr<LiveFile>(new LiveFile(fd));
}

LiveFile::~LiveFile() {
    close(static_cast<int>(handle_));
}

bool LiveFile::Hold(std::int64_t id, Error& error) {
    struct flock lock {};
    if (!Lock(static_cast<int>(handle_), F_RDLCK, id, F_OFD_SETLK, lock)) {
        error = {Failure::kIo,
                 std::string("locking this program's session: ") + std::strerror(errno)};
        return false;
    }
    return true;
}

void LiveFile::Release(std::int64_t id) {
    struct flock lock {};
    Lock(static_cast<int>(handle_), F_UNLCK, id, F_OFD_SETLK, lock);
}

bool LiveFile::Alive(std::int64_t id) {
    struct flock lock {};
    // Takes nothing, only asks whether a write lock would conflict. If so, the kernel puts the
    // holder's lock into lock; if not, l_type comes back as F_UNLCK. Locks made through this same
    // open file don't conflict, so a program can't test its own session.
    if (!Lock(static_cast<int>(handle_), F_WRLCK, id, F_OFD_GETLK, lock)) {
        // When the question itself fails the session counts as alive, so that recovery does not
        // void a running program's work.
        return true;
    }
    return lock.l_type != F_UNLCK;
}

}  // namespace vantor::record::system
