// CFile, CFileStatus and CTime against real files in a temporary folder. Run with
// TZ=Asia/Kolkata (UTC+5:30, no daylight saving): a half-hour offset shows a UTC/local mix-up.

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "framework/file.h"
#include "tests/support/temp_folder.h"

namespace {

using fw::CFile;
using fw::CFileException;
using vantor::testing::SetModified;
using vantor::testing::TempFolder;
using vantor::testing::UtcFileTime;

// The framework builds a new fixture for each test, so every test starts with its own folder
// object.
class FileTest : public ::testing::Test {
protected:
    TempFolder folder;
};

// Opens the file directly through Windows with a chosen sharing mode, playing the other program. A
// refused open is kept as INVALID_HANDLE_VALUE, because some tests expect just that.
struct ForeignHandle {
    HANDLE handle;
    explicit ForeignHandle(const std::wstring& path, DWORD share)
        : handle(
              CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~ForeignHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

TEST_F(FileTest, CompatibilitySharingExcludesEveryOtherHandle) {
    const std::wstring path = folder.Write(L"held.rom", {1, 2, 3});
    // Whatever another program allows, a file it holds open can't be opened.
    for (const DWORD share :
         {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(share);
        // Closed at the end of each round, so every sharing mode is tried alone. In the last round
        // this handle lets others read and write, so the refusal can only come from shareCompat,
        // which won't share the file with the reader already there.
        ForeignHandle other(path, share);
        ASSERT_NE(other.handle, INVALID_HANDLE_VALUE);
        CFile file;
        // Starts with no cause, no system code and no name, so the values checked below must have
        // been filled in by Open.
        CFileException error(CFileException::none, 0, L"");
        EXPECT_FALSE(file.Open(path, CFile::modeRead | CFile::shareCompat, &error));
        EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
        EXPECT_EQ(error.m_lOsError, ERROR_SHARING_VIOLATION);
        EXPECT_EQ(error.m_strFileName, path);
        EXPECT_EQ(file.m_hFile.get(), INVALID_HANDLE_VALUE);
    }
    // And while we hold it, nobody else gets it.
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeRead | CFile::shareCompat));
    // Asks for the most generous sharing of the three, and is still refused because the first
    // handle shares nothing.
    ForeignHandle other(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(other.handle, INVALID_HANDLE_VALUE);
    file.Close();
    // Shows that Close really released the file.
    ForeignHandle after(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(after.handle, INVALID_HANDLE_VALUE);
}

TEST_F(FileTest, OpenFailuresNameTheFile) {
    // Windows tells a missing file in an existing folder from a missing folder, and the two must
    // stay separate causes.
    struct Case {
        const char* name;
        std::wstring path;
        CFileException::Cause cause;
    };
    const Case cases[] = {
        {"missing file", folder.File(L"missing.rom"), CFileException::fileNotFound},
        {"missing folder", folder.File(L"none\\x.rom"), CFileException::badPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFile file;
        CFileException error(CFileException::none, 0, L"");
        EXPECT_FALSE(file.Open(c.path, CFile::modeRead, &error));
        EXPECT_EQ(error.m_cause, c.cause);
        EXPECT_NE(error.GetErrorMessage().find(c.path), std::wstring::npos);
    }
    // The empty path of a tool that has no file yet fails too (no error record asked for).
    CFile file;
    EXPECT_FALSE(file.Open(L"", CFile::modeRead));
}

TEST_F(FileTest, ReadsWholeFileAndStopsAtItsEnd) {
    std::vector<std::uint8_t> bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The values wrap at 256: index 37 gives 259, stored as 3. The pattern repeats only every
        // 256 bytes, so data shifted by a smaller distance would not match.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::wstring path = folder.Write(L"image.rom", bytes);
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeRead | CFile::shareCompat));
    EXPECT_EQ(file.GetFilePath(), path);
    EXPECT_EQ(file.GetLength(), bytes.size());
    // Ten bytes more than the file holds, so Read must return 100000 and not the 100010 asked for.
    // A short count is no error.
    std::vector<std::uint8_t> got(bytes.size() + 10);
    EXPECT_EQ(file.Read(got.data(), static_cast<UINT>(got.size())), bytes.size());
    got.resize(bytes.size());
    EXPECT_EQ(got, bytes);
    // At the end of the file Read returns 0 and doesn't throw.
    EXPECT_EQ(file.Read(got.data(), 1), 0u);
}

TEST_F(FileTest, RelativePathIsKeptInFull) {
    const std::wstring path = folder.Write(L"rel.rom", {1});
    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
    CFile file;
    // The result is kept and checked only after the old directory is restored. A failed ASSERT
    // leaves the test at once and would otherwise strand later tests in the temporary folder.
    const BOOL opened = file.Open(L"rel.rom", CFile::modeRead);
    SetCurrentDirectoryW(previous);
    ASSERT_TRUE(opened);
    // The current directory has changed back by now, so the full path must have been worked out
    // while opening.
    EXPECT_EQ(file.GetFilePath(), path);
}

TEST_F(FileTest, ReadAndLengthErrorsThrowWithTheFullPath) {
    const std::wstring path = folder.Write(L"closed.rom", {1, 2});
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeRead));
    // Closing makes the calls below fail, yet the file must still know its path so that the
    // exception can name it.
    file.Close();
    std::uint8_t byte = 0;
    try {
        file.Read(&byte, 1);
        FAIL() << "Read on a closed file must throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_strFileName, path);
        EXPECT_NE(e.GetErrorMessage().find(path), std::wstring::npos);
    }
    EXPECT_THROW(file.GetLength(), CFileException);
}

TEST_F(FileTest, TitleIsTheNameAsTheShellShowsIt) {
    const std::wstring path = folder.Write(L"fw v1.2.rom", {1});
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeRead));
    // Only the final extension may go. Cutting at the first dot would leave "fw v1", which neither
    // accepted title matches.
    const std::wstring title = file.GetFileTitle();
    // The shell decides whether known extensions show.
    EXPECT_TRUE(title == L"fw v1.2.rom" || title == L"fw v1.2")
        << std::string(title.begin(), title.end());
}

TEST_F(FileTest, TitleFallsBackToTheLastComponentWhenTheServiceFails) {
    CFile file;
    // A name with a wildcard is one the file-title service refuses.
    file.SetFilePath(L"C:\\images\\new*.rom");
    // No file needs to exist here: the path is set as plain text, and the title is what follows
    // the last backslash.
    EXPECT_EQ(file.GetFileTitle(), L"new*.rom");
    // The last component has 305 characters, 300 letters and "*.rom", and the expected title is
    // its first 255.
    file.SetFilePath(L"C:\\images\\" + std::wstring(300, L'a') + L"*.rom");
    EXPECT_EQ(file.GetFileTitle(), std::wstring(255, L'a'));
}

TEST_F(FileTest, StatusGivesTheModificationTimeInLocalTime) {
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    // Bias is UTC minus local time in minutes, so UTC+5:30 gives -330. The expected texts hold
    // only in this zone.
    ASSERT_EQ(zone.Bias, -330) << "run with TZ=Asia/Kolkata (the ctest entry sets it)";

    struct Case {
        const char* name;
        FILETIME utc;
        // Local time is UTC plus 5:30. For the new year case, 18:30:00 becomes 24:00:00, which
        // rolls the day, month and year over to 20000101 000000.
        const wchar_t* shown;
    };
    const Case cases[] = {
        // 02:05:07 the next morning: date change, and every field keeps its leading zero.
        {"early morning", UtcFileTime(2024, 3, 4, 20, 35, 7), L" 20240305 020507"},
        {"midnight, new year", UtcFileTime(1999, 12, 31, 18, 30, 0), L" 20000101 000000"},
        {"afternoon", UtcFileTime(2023, 11, 20, 9, 59, 59), L" 20231120 152959"},
    };
    const std::wstring path = folder.Write(L"dated.rom", {1, 2, 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetModified(path, c.utc));
        fw::CFileStatus status;
        ASSERT_TRUE(CFile::GetStatus(path, status));
        EXPECT_EQ(status.m_mtime.Format(L" %Y%m%d %H%M%S"), c.shown);
        // Compares the time value itself, apart from how Format shows it.
        EXPECT_EQ(status.m_mtime, fw::CTime::FromFileTime(c.utc));
        EXPECT_EQ(status.m_size, 3u);
        EXPECT_EQ(status.m_szFullName, path);
    }
}

TEST_F(FileTest, StatusIsReadableWhileTheFileIsHeldExclusively) {
    const std::wstring path = folder.Write(L"mine.rom", {1});
    CFile file;
    ASSERT_TRUE(file.Open(path, CFile::modeRead | CFile::shareCompat));
    fw::CFileStatus status;
    // The open handle shares nothing, so a status that needed read access to the file would fail
    // here.
    EXPECT_TRUE(CFile::GetStatus(path, status));
    // A missing file and an empty path both give a false result, with no exception to catch.
    EXPECT_FALSE(CFile::GetStatus(folder.File(L"missing.rom"), status));
    EXPECT_FALSE(CFile::GetStatus(L"", status));
}

TEST(TimeTest, FormatsAnyPatternAndRefusesTimesBefore1601) {
    const fw::CTime time(0);  // 1970-01-01 05:30:00 in Kolkata
    EXPECT_EQ(time.Format(L"%Y-%m-%d %H:%M:%S"), L"1970-01-01 05:30:00");
    EXPECT_EQ(time.Format(L""), L"");
    // Windows file times count from the start of 1601 UTC, 11,644,473,600 seconds before 1970. One
    // second earlier is the first time out of range, and it formats as empty text.
    EXPECT_EQ(fw::CTime(-11'644'473'601).Format(L"%Y"), L"");
}

}  // namespace
