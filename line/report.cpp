#include "line/report.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "device/text.h"

#if defined(_WIN32)
#include <windows.h>

#include <cwctype>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantor::line {

const char* const kReportHeader =
    "time,port,vid_pid,firmware_before,image,image_sha256,result,exit_code,seconds,"
    "bytes_written,bytes_skipped";

std::string CsvText(std::string_view raw) {
    const std::string text = Printable(raw);
    std::string cell = "\"";
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        cell += '\'';
    }
    for (const char c : text) {
        if (c == '"') {
            cell += '"';
        }
        cell += c;
    }
    cell += '"';
    return cell;
}

std::string CsvRow(const ReportRow& row) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", row.seconds);
    return CsvText(row.time) + ',' + CsvText(row.port) + ',' + CsvText(row.ids) + ',' +
           (row.firmwareBefore ? CsvText(*row.firmwareBefore) : std::string()) + ',' +
           CsvText(row.image) + ',' + CsvText(row.imageSha256) + ',' + CsvText(row.result) + ',' +
           std::to_string(row.exitCode) + ',' + seconds + ',' + std::to_string(row.bytesWritten) +
           ',' + std::to_string(row.bytesSkipped) + "\r\n";
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

long SecondsOf(const std::tm& t) {
    return DaysFromCivil(t.tm_year + 1900L, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400L +
           t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

}  // namespace

std::string FormatIsoTime(const std::tm& local, long offsetSeconds) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long offset = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, sign, offset / 3600, offset / 60 % 60);
    return text;
}

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    std::tm utc{};
#if defined(_WIN32)
    localtime_s(&local, &t);
    gmtime_s(&utc, &t);
#else
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
#endif
    return FormatIsoTime(local, SecondsOf(local) - SecondsOf(utc));
}

void CsvTail::Feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '"') {
            quoted_ = !quoted_;  // a doubled quote inside a cell flips twice
            lineStart_ = afterCr_ = false;
        } else if (quoted_) {
            lineStart_ = afterCr_ = false;  // a line break inside a cell ends no row
        } else if (c == '\n') {
            lineStart_ = true;
            afterCr_ = false;
        } else {
            lineStart_ = false;
            afterCr_ = c == '\r';
        }
    }
}

std::string_view CsvTail::Closing() const {
    return quoted_ ? "\"\r\n" : afterCr_ ? "\n" : lineStart_ ? "" : "\r\n";
}

namespace {

// How long a station waits for another to finish checking a shared file and writing its header:
// a few milliseconds as a rule; a station stopped in a debugger must not hold up the line for good.
constexpr auto kLockPatience = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

}  // namespace

bool ReportFile::Lock(std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
    while (true) {
        bool busy = false;
        if (TryLock(busy, error)) {
            return true;
        }
        if (!busy) {
            return false;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            error = "another program has held the file locked for " +
                    std::to_string(kLockPatience.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

bool ReportFile::Prepare(std::string& error) {
    if (!Lock(error)) {
        return false;
    }
    const bool ok = CheckHead(error);
    Unlock();
    return ok && CatchUp(error);
}

bool ReportFile::CheckHead(std::string& error) {
    std::uint64_t size = 0;
    if (!Size(size, error)) {
        return false;
    }
    if (size == 0) {
        std::size_t written = 0;
        return Write(std::string(kReportHeader) + "\r\n", written, error);
    }
    char buffer[4096];
    std::size_t got = 0;
    if (!ReadAt(0, buffer, got, error)) {
        return false;
    }
    std::string_view head(buffer, got);
    head = head.substr(0, head.find('\n'));
    if (!head.empty() && head.back() == '\r') {
        head.remove_suffix(1);
    }
    if (head != kReportHeader) {
        error =
            "it is not a report of this tool (its first line is not the report header); name "
            "a new file or an earlier report";
        return false;
    }
    return true;
}

bool ReportFile::CatchUp(std::string& error) {
    std::uint64_t size = 0;
    if (!Size(size, error)) {
        return false;
    }
    if (size < seen_) {
        // Cut back by someone else since the last look: read it again from the start.
        tail_ = CsvTail();
        seen_ = 0;
    }
    std::vector<char> buffer(64 * 1024);
    while (true) {
        std::size_t got = 0;
        if (!ReadAt(seen_, buffer, got, error)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        tail_.Feed(std::string_view(buffer.data(), got));
        seen_ += got;
    }
}

bool ReportFile::Append(const ReportRow& row, std::string& error) {
    const std::string text = CsvRow(row);
    std::lock_guard lock(mutex_);
    // Where the file ends now, whoever wrote last: a row cut short (here or by another station)
    // is closed first, or a CSV reader would take this row into its open cell.
    // Under the stations' lock as well: the look at the end and the row after it are one step, so
    // a row that another station has only begun is never taken for a torn one, and a system that
    // appends by "find the end, then write there" (Wine does) can't put two rows in one place.
    std::size_t written = 0;
    if (!Lock(error)) {
        ++rowsNotWritten_;
        return false;
    }
    const bool ok = CatchUp(error) && Write(std::string(tail_.Closing()) + text, written, error);
    Unlock();
    if (!ok) {
        ++rowsNotWritten_;
        return false;
    }
    return true;
}

unsigned ReportFile::RowsNotWritten() const {
    std::lock_guard lock(mutex_);
    return rowsNotWritten_;
}

namespace {

#if defined(_WIN32)

std::string SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), size, nullptr,
                            nullptr);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
            text.pop_back();
        }
    }
    LocalFree(buffer);
    return text.empty() ? "error " + std::to_string(code) : text;
}

// A byte far past any data: locking it stands for locking the file. Windows locks are mandatory
// for the range they cover, so locking the data itself would make other stations' row writes fail.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

class SystemReportFile : public ReportFile {
public:
    explicit SystemReportFile(HANDLE handle) : handle_(handle) {}
    ~SystemReportFile() override { CloseHandle(handle_); }

protected:
    bool TryLock(bool& busy, std::string& error) override {
        OVERLAPPED at{};
        at.Offset = kLockOffsetLow;
        at.OffsetHigh = kLockOffsetHigh;
        if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &at)) {
            return true;
        }
        const DWORD code = GetLastError();
        busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
        error = SystemMessage(code);
        return false;
    }

    void Unlock() override { UnlockFile(handle_, kLockOffsetLow, kLockOffsetHigh, 1, 0); }

    bool Size(std::uint64_t& size, std::string& error) override {
        LARGE_INTEGER value{};
        if (!GetFileSizeEx(handle_, &value)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        size = static_cast<std::uint64_t>(value.QuadPart);
        return true;
    }

    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::string& error) override {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &at)) {
            const DWORD code = GetLastError();
            if (code != ERROR_HANDLE_EOF) {
                error = SystemMessage(code);
                return false;
            }
            n = 0;
        }
        got = n;
        return true;
    }

    bool Write(std::string_view text, std::size_t& written, std::string& error) override {
        written = 0;
        while (written < text.size()) {
            DWORD wrote = 0;
            // Opened for appending only: every write lands at the end, whoever else appends.
            if (!WriteFile(handle_, text.data() + written,
                           static_cast<DWORD>(text.size() - written), &wrote, nullptr)) {
                error = SystemMessage(GetLastError());
                return false;
            }
            if (wrote == 0) {
                error = SystemMessage(ERROR_DISK_FULL);
                return false;
            }
            written += wrote;
        }
        if (!FlushFileBuffers(handle_)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        return true;
    }

private:
    HANDLE handle_;
};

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

#else

class SystemReportFile : public ReportFile {
public:
    explicit SystemReportFile(int fd) : fd_(fd) {}
    ~SystemReportFile() override { ::close(fd_); }

protected:
    bool TryLock(bool& busy, std::string& error) override {
        // flock, not fcntl: the lock belongs to this open of the file, so two opens in one
        // process exclude each other as two processes do, and closing some other descriptor of
        // the same file can't drop it.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) {
                busy = errno == EWOULDBLOCK;
                error = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    void Unlock() override { ::flock(fd_, LOCK_UN); }

    bool Size(std::uint64_t& size, std::string& error) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error = std::strerror(errno);
            return false;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }

    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::string& error) override {
        while (true) {
            const ssize_t n =
                ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return true;
            }
            if (errno != EINTR) {
                error = std::strerror(errno);
                return false;
            }
        }
    }

    bool Write(std::string_view text, std::size_t& written, std::string& error) override {
        written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = std::strerror(errno);
                return false;
            }
            if (n == 0) {
                error = std::strerror(ENOSPC);
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(fd_) != 0 && errno != EINVAL) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    int fd_;
};

#endif

}  // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::string& name, std::string& error) {
    std::unique_ptr<SystemReportFile> file;
    const char* const notRegular = "not a regular file";
#if defined(_WIN32)
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (length <= 0 ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                            static_cast<int>(name.size()), wide.data(), length) != length) {
        error = "the name is not valid text";
        return nullptr;
    }
    // Told before any open: opening a device may act on it.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (IsDeviceName(wide) || (attributes != INVALID_FILE_ATTRIBUTES &&
                               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))) {
        error = notRegular;
        return nullptr;
    }
    const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = SystemMessage(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        error = notRegular;
        return nullptr;
    }
    file = std::make_unique<SystemReportFile>(handle);
#else
    // Told before any open: opening a device node may act on it (a tape rewinds, a terminal
    // hangs up). Checked again through the descriptor, in case the name changed in between.
    struct stat named {};
    if (::stat(name.c_str(), &named) == 0) {
        if (!S_ISREG(named.st_mode)) {
            error = notRegular;
            return nullptr;
        }
    } else if (errno != ENOENT) {
        error = std::strerror(errno);
        return nullptr;
    }
    // Non-blocking for the open alone, so a FIFO never holds the line up waiting for a reader.
    const int fd =
        ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = notRegular;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = std::make_unique<SystemReportFile>(fd);
#endif
    if (!file->Prepare(error)) {
        return nullptr;
    }
    return file;
}

}  // namespace vantor::line
