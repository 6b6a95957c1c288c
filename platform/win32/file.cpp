// Files on Windows: CreateFileW on UTF-16 paths, and the handle's own type and information for what
// it is. Opening a pipe's name never waits (a busy pipe fails at once); a console gets UTF-16
// through WriteConsoleW, which shows every character whatever the console's code page.

#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "platform/utf.h"
#include "platform/win32/system_error.h"

namespace vantor::platform {
namespace {

std::error_code LastError() {
    return LastWin32Error();
}

HANDLE Handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t Value(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE || handle == nullptr
               ? -1
               : reinterpret_cast<std::intptr_t>(handle);
}

std::int64_t Ticks(FILETIME t) {
    return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

// Bytes at the end of text that start a UTF-8 sequence not yet complete.
std::size_t IncompleteTail(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for the lead byte
        }
        const std::size_t length = (b & 0xE0) == 0xC0   ? 2
                                   : (b & 0xF0) == 0xE0 ? 3
                                   : (b & 0xF8) == 0xF0 ? 4
                                                        : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The names Windows gives its devices in every folder ("COM1", "nul.csv", "\\.\PhysicalDrive0"):
// opening one acts on the device, so it is refused by name before any open.
bool IsDeviceName(const std::wstring& name) {
    if (name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"//./", 0) == 0) {
        return true;
    }
    std::wstring last = name.substr(name.find_last_of(L"\\/:") + 1);
    last = last.substr(0, last.find(L'.'));
    while (!last.empty() && last.back() == L' ') {
        last.pop_back();
    }
    for (auto& c : last) {
        c = static_cast<wchar_t>(towupper(c));
    }
    if (last == L"CON" || last == L"PRN" || last == L"AUX" || last == L"NUL" || last == L"CONIN$" ||
        last == L"CONOUT$") {
        return true;
    }
    return last.size() == 4 && (last.rfind(L"COM", 0) == 0 || last.rfind(L"LPT", 0) == 0) &&
           ((last[3] >= L'0' && last[3] <= L'9') || last[3] == 0xB9 || last[3] == 0xB2 ||
            last[3] == 0xB3);
}

}  // namespace

File File::OpenForReading(const std::string& name, std::error_code& error) {
    // Backup semantics lets a folder be opened too, so that it is refused as what it is.
    const HANDLE h = CreateFileW(Utf8ToWide(name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastError();
        return File();
    }
    return File(Value(h), true, false);
}

File File::OpenForWriting(const std::string& name, bool text, std::error_code& error) {
    const HANDLE h = CreateFileW(Utf8ToWide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastError();
        return File();
    }
    return File(Value(h), true, text);
}

File File::CreateNew(const std::string& name, std::error_code& error) {
    const HANDLE h = CreateFileW(Utf8ToWide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastError();
        return File();
    }
    return File(Value(h), true, false);
}

File File::OpenForAppend(const std::string& name, std::error_code& error) {
    const auto wide = ExactUtf8ToWide(name);
    if (!wide) {
        error = FileRefusal::BadName;
        return File();
    }
    // Told before any open: opening a device may act on it.
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (IsDeviceName(*wide) ||
        (attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))) {
        error = FileRefusal::NotRegular;
        return File();
    }
    // Appending only: every write lands at the end, whoever else appends.
    File file(Value(CreateFileW(wide->c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr)),
              true, false);
    if (!file.isOpen()) {
        error = LastError();
        return File();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(Handle(file.handle_)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(Handle(file.handle_), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = FileRefusal::NotRegular;
        return File();
    }
    return file;
}

File File::StandardOutput() {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    File file(Value(h), false, true);
    DWORD mode = 0;
    file.console_ = file.isOpen() && GetConsoleMode(h, &mode) != 0;
    if (!file.isOpen()) {
        // No standard output at all (started without a console): what is written is lost.
        file.error_ = std::make_error_code(std::errc::bad_file_descriptor);
    }
    return file;
}

bool File::Status(FileStatus& status, std::error_code& error) const {
    const HANDLE h = Handle(handle_);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        status = FileStatus{};  // a pipe, a console or a device: none of it matters
        status.kind = FileKind::Other;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        error = LastError();
        return false;
    }
    status.kind =
        info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::Directory : FileKind::Regular;
    status.id = FileId{info.dwVolumeSerialNumber,
                       (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    status.stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    status.stamp.modified = Ticks(info.ftLastWriteTime);
    // The change time moves on any change to the file, even one that sets the write time back.
    FILE_BASIC_INFO basic{};
    status.stamp.changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                               ? basic.ChangeTime.QuadPart
                               : 0;
    return true;
}

bool File::Size(std::uint64_t& size, std::error_code& error) const {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(Handle(handle_), &value)) {
        error = LastError();
        return false;
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

bool File::Read(std::span<std::uint8_t> buffer, std::size_t& got, std::error_code& error) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(Handle(handle_), buffer.data(), want, &n, nullptr)) {
        error = LastError();
        return false;
    }
    got = n;
    return true;
}

bool File::ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                  std::error_code& error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(Handle(handle_), buffer.data(), want, &n, &at)) {
        const DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF) {
            error = Win32Error(code);
            return false;
        }
        n = 0;
    }
    got = n;
    return true;
}

bool File::Write(std::string_view bytes) {
    if (error_) {
        return false;
    }
    if (console_) {
        // Only whole UTF-8 sequences become UTF-16; a split one waits for its end.
        pending_.append(bytes);
        const std::size_t keep = IncompleteTail(pending_);
        const std::wstring wide =
            Utf8ToWide(std::string_view(pending_).substr(0, pending_.size() - keep));
        pending_.erase(0, pending_.size() - keep);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD n = 0;
            if (!WriteConsoleW(Handle(handle_), rest.data(),
                               static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192)), &n,
                               nullptr) ||
                n == 0) {
                error_ = LastError();
                return false;
            }
            rest.remove_prefix(n);
        }
        return true;
    }
    std::size_t written = 0;
    if (!text_) {
        return WriteAll(bytes, written, error_);
    }
    std::string translated;
    translated.reserve(bytes.size() + bytes.size() / 32);
    for (const char c : bytes) {
        if (c == '\n') {
            translated.push_back('\r');
        }
        translated.push_back(c);
    }
    return WriteAll(translated, written, error_);
}

bool File::WriteAll(std::string_view bytes, std::size_t& written, std::error_code& error) {
    written = 0;
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(Handle(handle_), bytes.data(), want, &n, nullptr)) {
            error = LastError();
            return false;
        }
        if (n == 0) {
            // Nothing taken and no reason given: a file that can't grow.
            error = Win32Error(ERROR_DISK_FULL);
            return false;
        }
        bytes.remove_prefix(n);
        written += n;
    }
    return true;
}

bool File::Truncate(std::error_code& error) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(Handle(handle_), zero, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(Handle(handle_))) {
        error = LastError();
        return false;
    }
    return true;
}

bool File::Sync(std::error_code& error) {
    if (!FlushFileBuffers(Handle(handle_))) {
        error = LastError();
        return false;
    }
    return true;
}

bool File::Close(std::error_code& error) {
    if (handle_ == kNone) {
        return true;
    }
    const HANDLE h = Handle(std::exchange(handle_, kNone));
    if (owned_ && !CloseHandle(h)) {
        error = LastError();
        return false;
    }
    return true;
}

namespace {

// A byte far past any data: locking it stands for locking the file. Windows locks are mandatory
// for the range they cover, so locking the data itself would make other writers' appends fail.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

}  // namespace

bool File::TryLock(bool& busy, std::error_code& error) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
        return true;
    }
    const DWORD code = GetLastError();
    busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    error = Win32Error(code);
    return false;
}

void File::Unlock() {
    UnlockFile(Handle(handle_), kLockOffsetLow, kLockOffsetHigh, 1, 0);
}

bool Examine(const std::string& name, FileKind& kind, std::error_code& error) {
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            kind = FileKind::Missing;
            return true;
        }
        error = Win32Error(code);
        return false;
    }
    kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::Directory
           : attributes & FILE_ATTRIBUTE_DEVICE  ? FileKind::Other
                                                 : FileKind::Regular;
    return true;
}

bool RenameFile(const std::string& from, const std::string& to, bool replace,
                std::error_code& error) {
    if (!MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                     MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
        error = LastError();
        return false;
    }
    return true;
}

bool RemoveFile(const std::string& name, std::error_code& error) {
    if (!DeleteFileW(Utf8ToWide(name).c_str())) {
        error = LastError();
        return false;
    }
    return true;
}

}  // namespace vantor::platform
