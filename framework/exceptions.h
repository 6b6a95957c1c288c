#pragma once
// The framework's exceptions. The tool's own code raises none; the framework's file, string and
// memory operations do, and the dialog procedure's wrapper shows them in a message box.

#include <windows.h>

#include <string>

namespace fw {

class CException {
public:
    virtual ~CException() = default;
    virtual std::wstring GetErrorMessage() const = 0;
    // MB_ICONSTOP, or MB_ICONEXCLAMATION for lack of memory.
    virtual UINT IconType() const { return MB_ICONSTOP; }
};

class CMemoryException : public CException {
public:
    std::wstring GetErrorMessage() const override { return L"Out of memory."; }
    UINT IconType() const override { return MB_ICONEXCLAMATION; }
};

// A bad argument to a string operation (for example an unterminated or oversized text).
class CStringException : public CException {
public:
    explicit CStringException(std::wstring message) : message_(std::move(message)) {}
    std::wstring GetErrorMessage() const override { return message_; }

private:
    std::wstring message_;
};

class CFileException : public CException {
public:
    enum Cause {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    CFileException(Cause cause, LONG osError, std::wstring fileName)
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}

    // The cause a Win32 error code stands for.
    static Cause OsErrorToCause(LONG osError);
    [[noreturn]] static void ThrowOsError(LONG osError, const std::wstring& fileName);

    // The cause's text with %1 replaced by the file's full path, e.g. "C:\x.rom was not found.".
    std::wstring GetErrorMessage() const override;

    Cause m_cause;
    LONG m_lOsError;
    std::wstring m_strFileName;
};

}  // namespace fw
