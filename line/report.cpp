#include "line/report.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantor::line {

const char* const kReportHeader =
    "time,port,vid_pid,firmware_before,image,image_sha256,result,exit_code,seconds,"
    "bytes_written,bytes_skipped";

std::string CsvText(std::string_view text) {
    std::string cell = "\"";
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r')) {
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

bool ReportFile::Prepare(std::string& error) {
    Existing existing;
    if (!ReadExisting(existing, error)) {
        return false;
    }
    if (existing.size == 0) {
        return Write(std::string(kReportHeader) + "\r\n", error);
    }
    std::string head = existing.head;
    if (!head.empty() && head.back() == '\r') {
        head.pop_back();
    }
    if (head != kReportHeader) {
        error =
            "it is not a report of this tool (its first line is not the report header); name "
            "a new file or an earlier report";
        return false;
    }
    needsNewline_ = !existing.endsWithNewline;
    return true;
}

bool ReportFile::Append(const ReportRow& row, std::string& error) {
    std::string text = CsvRow(row);
    std::lock_guard lock(mutex_);
    if (needsNewline_) {
        text.insert(0, "\r\n");
    }
    if (!Write(text, error)) {
        // What went in is unknown: the next row starts on a line of its own.
        needsNewline_ = true;
        return false;
    }
    needsNewline_ = false;
    return true;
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

class SystemReportFile : public ReportFile {
public:
    explicit SystemReportFile(HANDLE handle) : handle_(handle) {}
    ~SystemReportFile() override { CloseHandle(handle_); }

protected:
    bool ReadExisting(Existing& existing, std::string& error) override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_, &size)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        existing.size = static_cast<std::uint64_t>(size.QuadPart);
        if (existing.size == 0) {
            return true;
        }
        char buffer[4096];
        DWORD got = 0;
        OVERLAPPED at{};
        if (!ReadFile(handle_, buffer, sizeof buffer, &got, &at)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        existing.head.assign(buffer, got);
        existing.head.resize(std::min(existing.head.find('\n'), existing.head.size()));
        char last = 0;
        OVERLAPPED end{};
        const std::uint64_t lastAt = existing.size - 1;
        end.Offset = static_cast<DWORD>(lastAt);
        end.OffsetHigh = static_cast<DWORD>(lastAt >> 32);
        if (!ReadFile(handle_, &last, 1, &got, &end)) {
            error = SystemMessage(GetLastError());
            return false;
        }
        existing.endsWithNewline = got == 1 && last == '\n';
        return true;
    }

    bool Write(std::string_view text, std::string& error) override {
        while (!text.empty()) {
            DWORD wrote = 0;
            // Opened for appending only: every write lands at the end, whoever else appends.
            if (!WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &wrote,
                           nullptr)) {
                error = SystemMessage(GetLastError());
                return false;
            }
            text.remove_prefix(wrote);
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

#else

class SystemReportFile : public ReportFile {
public:
    explicit SystemReportFile(int fd) : fd_(fd) {}
    ~SystemReportFile() override { ::close(fd_); }

protected:
    bool ReadExisting(Existing& existing, std::string& error) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error = std::strerror(errno);
            return false;
        }
        existing.size = static_cast<std::uint64_t>(st.st_size);
        if (existing.size == 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t got = ::pread(fd_, buffer, sizeof buffer, 0);
        char last = 0;
        if (got < 0 || ::pread(fd_, &last, 1, static_cast<off_t>(existing.size - 1)) != 1) {
            error = std::strerror(errno);
            return false;
        }
        existing.head.assign(buffer, static_cast<std::size_t>(got));
        existing.head.resize(std::min(existing.head.find('\n'), existing.head.size()));
        existing.endsWithNewline = last == '\n';
        return true;
    }

    bool Write(std::string_view text, std::string& error) override {
        while (!text.empty()) {
            const ssize_t wrote = ::write(fd_, text.data(), text.size());
            if (wrote < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = std::strerror(errno);
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(wrote));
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
        error = "not a regular file";
        return nullptr;
    }
    file = std::make_unique<SystemReportFile>(handle);
#else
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
        error = "not a regular file";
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
