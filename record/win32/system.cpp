/*
 * Answers the record's questions about paths, errors and the running program with Win32 calls, and
 * keeps session liveness as byte-range locks on one side file. Names come in as UTF-8 and are
 * widened before each call; system errors go back as a Failure kind with the system's own text. A
 * session's id is used directly as a file offset: Hold puts a shared lock on that byte, and Alive
 * probes it by asking for an exclusive one. Hold, Release and Alive must therefore agree on the
 * same offset and a length of one byte.
 */
#include "record/system.h"

#include <windows.h>

#include <vector>

#include "platform/utf.h"

namespace vantor::record::system {
namespace {

std::string LastErrorText(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they
    // are, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message =
        length ? WideToUtf8(std::wstring_view(text, length)) : "error " + std::to_string(code);
    LocalFree(text);
    // System messages end in a line break, which would split the error line they are put into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

Error SystemError(const std::string& what, DWORD code) {
    return {FailureOfSystemError(static_cast<int>(code)), what + ": " + LastErrorText(code)};
}

// Splits the id into the two halves of a 64-bit file offset: 0x100000005 gives Offset 5 and
// OffsetHigh 1. The byte need not exist, as Windows allows locks beyond the end of a file, so the
// side file doesn't grow with the ids.
OVERLAPPED At(std::int64_t id) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(id) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(id) >> 32);
    return at;
}

HANDLE Handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::optional<PathKind> KindOf(const std::string& path, Error& error) {
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // A missing parent folder counts as missing too, not as an error.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return PathKind::kMissing;
        }
        error = SystemError(path, code);
        return std::nullopt;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return PathKind::kDirectory;
    }
    return attributes & FILE_ATTRIBUTE_DEVICE ? PathKind::kOther : PathKind::kRegular;
}

// By the name alone (the file need not exist): nothing is asked of a share.
std::optional<bool> OnNetworkShare(const std::string& where, Error& error) {
    const std::wstring name = Utf8ToWide(where);
    std::vector<wchar_t> full(32768);
    // Makes a relative name absolute against the current folder, so that a plain file name is
    // recognised when that folder is on a share.
    const DWORD length =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        error = SystemError(where, GetLastError());
        return std::nullopt;
    }
    if (IsUncPath(WideToUtf8(std::wstring_view(full.data(), length)))) {
        return true;
    }
    // A drive letter mapped to a share.
    std::vector<wchar_t> root(32768);
    if (!GetVolumePathNameW(full.data(), root.data(), static_cast<DWORD>(root.size()))) {
        error = SystemError(where, GetLastError());
        return std::nullopt;
    }
    // GetDriveTypeW wants a root with its trailing backslash, which GetVolumePathNameW supplies:
    // Z:\data\a.db gives Z:\.
    return GetDriveTypeW(root.data()) == DRIVE_REMOTE || IsUncPath(WideToUtf8(root.data()));
}

Failure FailureOfSystemError(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return Failure::kDiskFull;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return Failure::kReadOnly;
        default:
            return Failure::kIo;
    }
}

std::int64_t ProcessId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // In: the room including the terminator; out: the length without it, which is why it can bound
    // the view.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? WideToUtf8(std::wstring_view(name, size)) : "";
}

// Not inherited by child programs, which would otherwise keep a dead program's sessions alive.
std::unique_ptr<LiveFile> LiveFile::Open(const std::string& path, Error& error) {
    const std::wstring name = Utf8ToWide(path);
    // Several programs keep this file open at once; without sharing, the second one's open would
    // fail.
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // OPEN_EXISTING because a handle without write access is only of use on a side file that
        // is already there.
        file = CreateFileW(name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = SystemError(path, GetLastError());
        return nullptr;
    }
    return std::unique_ptr<LiveFile>(new LiveFile(reinterpret_cast<std::intptr_t>(file)));
}

LiveFile::~LiveFile() {
    CloseHandle(Handle(handle_));
}

bool LiveFile::Hold(std::int64_t id, Error& error) {
    OVERLAPPED at = At(id);
    if (!LockFileEx(Handle(handle_), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        error = {Failure::kIo, "locking this program's session: " + LastErrorText(GetLastError())};
        return false;
    }
    return true;
}

void LiveFile::Release(std::int64_t id) {
    OVERLAPPED at = At(id);
    UnlockFileEx(Handle(handle_), 0, 1, 0, &at);
}

// Nobody holds the byte when an exclusive lock on it is granted at once; it is given back at once.
bool LiveFile::Alive(std::int64_t id) {
    OVERLAPPED at = At(id);
    // The request must be exclusive: a shared one would be granted alongside the holder's shared
    // lock and tell nothing. FAIL_IMMEDIATELY keeps the probe from waiting until the holder ends.
    if (!LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
        return true;
    }
    UnlockFileEx(Handle(handle_), 0, 1, 0, &at);
    return false;
}

}  // namespace vantor::record::system
