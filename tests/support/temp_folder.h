/*
 * Makes a uniquely named directory for a test, writes files into it and gives them chosen
 * modification times. The constructor creates the directory and the destructor deletes it, so
 * paths handed out by File and Write are useful only while the object lives. UtcFileTime builds
 * the value that SetModified then stamps on a file already written.
 */
#pragma once
// A temporary folder for test files, removed with everything in it at the end of the test.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::testing {

class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        // Shared by all instances: the process id separates programs and the counter separates
        // folders within one, so process 1234 gets vantor-1234-1, then vantor-1234-2.
        static LONG counter = 0;
        path_ = std::wstring(base) + L"vantor-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(InterlockedIncrement(&counter));
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name != L"." && name != L"..") {
                    DeleteFileW((path_ + L"\\" + name).c_str());
                }
            } while (FindNextFileW(find, &entry));
            // RemoveDirectoryW takes only an empty directory, and an open search handle would hold
            // it, so deleting and closing come first.
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }

    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

    // Writes (or rewrites) a file; its full path.
    std::wstring Write(const std::wstring& name, const std::vector<std::uint8_t>& bytes) const {
        const std::wstring path = File(name);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            CloseHandle(file);
        }
        return path;
    }

private:
    std::wstring path_;
};

// A UTC calendar time as a FILETIME.
inline FILETIME UtcFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    // The third field is the day of the week, which SystemTimeToFileTime ignores.
    SYSTEMTIME utc{year, month, 0, day, hour, minute, second, 0};
    FILETIME fileTime{};
    SystemTimeToFileTime(&utc, &fileTime);
    return fileTime;
}

// Sets a file's last-modification time; false when it can't.
inline bool SetModified(const std::wstring& path, const FILETIME& time) {
    HANDLE file =
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The null pointers leave the creation and last-access times as they are.
    const bool ok = SetFileTime(file, nullptr, nullptr, &time) != FALSE;
    CloseHandle(file);
    return ok;
}

}  // namespace vantor::testing
