#pragma once
// Reading a file through a handle the object owns, and a file's status by its path.

#include <windows.h>
#include <commdlg.h>

#include <string>

#include "framework/exceptions.h"
#include "framework/time.h"
#include "platform/win32/unique.h"

// <commdlg.h> maps GetFileTitle to GetFileTitleW; the member below keeps the plain name, and the
// include guard keeps the macro from coming back when the header is included again.
#ifdef GetFileTitle
#undef GetFileTitle
#endif

namespace fw {

struct CFileStatus {
    CTime m_ctime;  // creation
    CTime m_atime;  // last access
    CTime m_mtime;  // last modification
    ULONGLONG m_size = 0;
    DWORD m_attribute = 0;
    std::wstring m_szFullName;
};

// Open for reading only. Virtual where a test needs a file that misbehaves.
class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        // Compatibility sharing opens with share mode 0, like shareExclusive: nobody else may hold
        // the file open meanwhile, and a file that somebody holds open can't be opened.
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // FALSE when the file can't be opened; then *error, if given, tells why. The path is kept in
    // full (GetFullPathNameW) for the titles and the error texts.
    virtual BOOL Open(const std::wstring& fileName, UINT openFlags,
                      CFileException* error = nullptr);
    // Throws CFileException when the length can't be read.
    virtual ULONGLONG GetLength() const;
    // Reads up to count bytes, fewer only at the end of the file. Throws CFileException (with the
    // file's full path) on a read error.
    virtual UINT Read(void* buffer, UINT count);
    virtual void Close();

    // The name as the platform's file-title service presents it (with or without the extension,
    // as the user's shell settings decide), at most 255 characters; when the service fails, the
    // last component of the path with its extension.
    virtual std::wstring GetFileTitle() const;
    virtual std::wstring GetFilePath() const { return m_strFileName; }
    void SetFilePath(const std::wstring& path) { m_strFileName = path; }

    // Times, size and attributes of the file at this path, without opening it. FALSE when they
    // can't be read.
    static BOOL GetStatus(const std::wstring& fileName, CFileStatus& status);

    // Closed with the object, or by Close, on every way out.
    vantor::UniqueFileHandle m_hFile;

protected:
    std::wstring m_strFileName;
};

}  // namespace fw
