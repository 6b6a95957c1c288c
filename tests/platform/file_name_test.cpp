#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file.h"
#include "platform/system_error.h"
#include "tests/support/scratch_folder.h"

namespace vantor::platform {
namespace {

using FileNameTest = testing::ScratchFolderTest;

// A name with characters no ANSI code page holds all of (Omega, a CJK character, e-acute): the
// path made of it is the file the system's own opens reach by the same UTF-8 name, and it comes
// back as it was given.
TEST_F(FileNameTest, AUtf8NameNamesOneFile) {
    const std::string leaf = "\xCE\xA9-\xE6\x96\x87-\xC3\xA9.rom";
    const std::string name = Utf8FromPath(folder_) + "/" + leaf;
    std::ofstream(PathFromUtf8(name), std::ios::binary) << "x";
    std::error_code error;
    const File file = File::OpenForReading(name, error);
    EXPECT_TRUE(file.isOpen()) << SystemErrorText(error);
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name).filename()), leaf);
}

// Two spellings fold alike exactly where the system takes them for one file.
TEST_F(FileNameTest, CaseIsFoldedWhereTheSystemIgnoresIt) {
    std::ofstream(folder_ / "Report.CSV") << "x";
    const bool ignored = std::filesystem::exists(folder_ / "report.csv");
    EXPECT_EQ(FoldFileNameCase("Report.CSV") == FoldFileNameCase("report.csv"), ignored);
    EXPECT_EQ(FoldFileNameCase("report.csv"), std::filesystem::path("report.csv").native());
}

}  // namespace
}  // namespace vantor::platform
