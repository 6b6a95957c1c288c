/*
 * Sorts Win32 error codes into a small set of causes and turns a cause into a sentence for the
 * user. ThrowOsError classifies a code and throws it with the file name; code that reports through
 * a CFileException pointer calls OsErrorToCause itself. The exception keeps the raw code beside
 * the cause, but GetErrorMessage builds its text from the cause and the name alone, so codes that
 * share a cause read the same and differ only in m_lOsError.
 */
#include "framework/exceptions.h"

namespace fw {

CFileException::Cause CFileException::OsErrorToCause(LONG osError) {
    switch (osError) {
        case NO_ERROR:
            return none;
        case ERROR_FILE_NOT_FOUND:
            return fileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return badPath;
        case ERROR_TOO_MANY_OPEN_FILES:
            return tooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return accessDenied;
        case ERROR_INVALID_HANDLE:
            return invalidFile;
        case ERROR_CURRENT_DIRECTORY:
            return removeCurrentDir;
        case ERROR_CANNOT_MAKE:
            return directoryFull;
        case ERROR_SEEK:
        case ERROR_NEGATIVE_SEEK:
            return badSeek;
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
            return hardIO;
        case ERROR_SHARING_VIOLATION:
            return sharingViolation;
        case ERROR_LOCK_VIOLATION:
            return lockViolation;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return diskFull;
        case ERROR_HANDLE_EOF:
            return endOfFile;
        // A code without a case of its own, such as ERROR_NOT_ENOUGH_MEMORY, still gets a cause,
        // so callers have no failed mapping to handle.
        default:
            return genericException;
    }
}

// The code is a parameter so that the caller can read GetLastError right after the failing call,
// before the copying of the name could change it.
void CFileException::ThrowOsError(LONG osError, const std::wstring& fileName) {
    throw CFileException(OsErrorToCause(osError), osError, fileName);
}

std::wstring CFileException::GetErrorMessage() const {
    // The general text is the starting value, so it also covers a cause that has no case below.
    const wchar_t* pattern = L"An unexpected error occurred while accessing %1.";
    switch (m_cause) {
        case none:
            pattern = L"No error occurred while accessing %1.";
            break;
        case genericException:
            break;
        case fileNotFound:
            pattern = L"%1 was not found.";
            break;
        case badPath:
            pattern = L"%1 contains an invalid path.";
            break;
        case tooManyOpenFiles:
            pattern = L"%1 could not be opened because too many files are open.";
            break;
        case accessDenied:
            pattern = L"Access to %1 was denied.";
            break;
        case invalidFile:
            pattern = L"An invalid file handle was used with %1.";
            break;
        case removeCurrentDir:
            pattern = L"%1 could not be removed because it is the current directory.";
            break;
        case directoryFull:
            pattern = L"%1 could not be created because the directory is full.";
            break;
        case badSeek:
            pattern = L"Seeking in %1 failed.";
            break;
        case hardIO:
            pattern = L"A hardware error occurred while accessing %1.";
            break;
        case sharingViolation:
            pattern = L"%1 is in use by another program and could not be accessed.";
            break;
        case lockViolation:
            pattern = L"%1 could not be accessed because part of it is locked.";
            break;
        case diskFull:
            pattern = L"The disk is full while accessing %1.";
            break;
        case endOfFile:
            pattern = L"An attempt was made to read past the end of %1.";
            break;
    }
    std::wstring text = pattern;
    const auto at = text.find(L"%1");
    // Only the first %1 is replaced, so a file name that itself contains %1 comes through
    // unchanged. With fileNotFound and no name the text becomes "an unnamed file was not found.".
    if (at != std::wstring::npos) {
        text.replace(at, 2,
                     m_strFileName.empty() ? std::wstring(L"an unnamed file") : m_strFileName);
    }
    return text;
}

}  // namespace fw
