/*
 * Opens existing files for reading and looks up a file's status by its path. Open stores the full
 * path before it tries the file, and that path then serves CreateFileW, the error texts and the
 * title. Open reports failure by its return value, whereas GetLength and Read throw and need a
 * successful Open first.
 */
#include "framework/file.h"

#include <algorithm>
#include <vector>

namespace fw {

namespace {

constexpr std::size_t kMaxTitle = 255;

std::wstring FullPath(const std::wstring& path) {
    // Without a buffer the call returns the size including the closing zero; the second call
    // returns the length without it. "C:\a.rom" gives 9, then 8, and the resize drops the zero.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    // The result can outgrow the buffer if the current directory changes between the two calls;
    // the path is then kept as given.
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return full;
}

DWORD ShareMode(UINT openFlags) {
    // The flags name what others are denied, the result what they may still do: shareDenyWrite
    // (0x0020) leaves FILE_SHARE_READ.
    switch (openFlags & 0x0070) {
        case CFile::shareDenyWrite:
            return FILE_SHARE_READ;
        case CFile::shareDenyRead:
            return FILE_SHARE_WRITE;
        case CFile::shareDenyNone:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        default:  // shareCompat, shareExclusive
            return 0;
    }
}

}  // namespace

CFile::~CFile() {
    Close();
}

BOOL CFile::Open(const std::wstring& fileName, UINT openFlags, CFileException* error) {
    // After a failed Open the object therefore holds no file, though m_strFileName already names
    // the new one.
    Close();
    m_strFileName = fileName.empty() ? fileName : FullPath(fileName);
    // The handle is not inherited by any process the tool might start.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE handle = CreateFileW(m_strFileName.c_str(), GENERIC_READ, ShareMode(openFlags),
                                &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD osError = GetLastError();
        if (error != nullptr) {
            *error = CFileException(CFileException::OsErrorToCause(static_cast<LONG>(osError)),
                                    static_cast<LONG>(osError), m_strFileName);
        }
        return FALSE;
    }
    m_hFile = vantor::UniqueFileHandle(handle);
    return TRUE;
}

ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_hFile.get(), &size)) {
        CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
    }
    return static_cast<ULONGLONG>(size.QuadPart);
}

UINT CFile::Read(void* buffer, UINT count) {
    // A single ReadFile may return less than asked for (pipes, some network redirectors); only an
    // empty read means the end of the file.
    auto* bytes = static_cast<BYTE*>(buffer);
    UINT total = 0;
    while (total < count) {
        DWORD got = 0;
        // An error after some successful passes still throws, and the count read so far is lost.
        if (!ReadFile(m_hFile.get(), bytes + total, count - total, &got, nullptr)) {
            CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

void CFile::Close() {
    m_hFile.reset();
}

std::wstring CFile::GetFileTitle() const {
    wchar_t title[kMaxTitle + 1] = {};
    // GetFileTitleW returns 0 for success; other values mean a bad name or a buffer too small.
    if (!m_strFileName.empty() &&
        ::GetFileTitleW(m_strFileName.c_str(), title, static_cast<WORD>(std::size(title))) == 0) {
        return title;
    }
    // The colon counts as a separator, so "C:x.rom" gives "x.rom".
    const auto slash = m_strFileName.find_last_of(L"\\/:");
    std::wstring last =
        slash == std::wstring::npos ? m_strFileName : m_strFileName.substr(slash + 1);
    if (last.size() > kMaxTitle) {
        last.resize(kMaxTitle);
    }
    return last;
}

BOOL CFile::GetStatus(const std::wstring& fileName, CFileStatus& status) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (fileName.empty() || !GetFileAttributesExW(fileName.c_str(), GetFileExInfoStandard, &data)) {
        return FALSE;
    }
    status.m_ctime = CTime::FromFileTime(data.ftCreationTime);
    status.m_atime = CTime::FromFileTime(data.ftLastAccessTime);
    status.m_mtime = CTime::FromFileTime(data.ftLastWriteTime);
    // The high half is widened before the shift, since a 32-bit value can't be shifted by 32.
    status.m_size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    status.m_attribute = data.dwFileAttributes;
    status.m_szFullName = FullPath(fileName);
    return TRUE;
}

}  // namespace fw
