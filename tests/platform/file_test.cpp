#include "platform/file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system_error.h"
#include "tests/support/scratch_folder.h"

namespace vantor::platform {
namespace {

using FileTest = testing::ScratchFolderTest;

// Reading at an offset moves nothing a write goes by: every write lands at the end, from either of
// two opens.
TEST_F(FileTest, AppendGoesToTheEndWhereverAReadWas) {
    const std::string name = Name("log.csv");
    std::ofstream(name, std::ios::binary) << "abc";
    std::error_code error;
    File first = File::OpenForAppend(name, error);
    File second = File::OpenForAppend(name, error);
    ASSERT_TRUE(first.isOpen() && second.isOpen()) << SystemErrorText(error);

    char buffer[8];
    std::size_t got = 0;
    ASSERT_TRUE(first.ReadAt(1, buffer, got, error)) << SystemErrorText(error);
    EXPECT_EQ(std::string(buffer, got), "bc");
    std::size_t written = 0;
    ASSERT_TRUE(first.WriteAll("de", written, error) && first.Sync(error));
    EXPECT_EQ(written, 2u);
    ASSERT_TRUE(second.ReadAt(0, std::span(buffer, 1), got, error));
    ASSERT_TRUE(second.WriteAll("f", written, error));
    EXPECT_EQ(Read(name), "abcdef");

    std::uint64_t size = 0;
    ASSERT_TRUE(first.Size(size, error));
    EXPECT_EQ(size, 6u);
    for (const std::uint64_t past : {std::uint64_t{6}, std::uint64_t{1} << 33}) {
        got = 99;
        ASSERT_TRUE(first.ReadAt(past, buffer, got, error)) << past;
        EXPECT_EQ(got, 0u) << past;
    }
}

// The lock belongs to the open: a second open in the same process waits its turn as another
// process would.
TEST_F(FileTest, LockExcludesEveryOtherOpen) {
    const std::string name = Name("shared.csv");
    std::error_code error;
    File first = File::OpenForAppend(name, error);
    File second = File::OpenForAppend(name, error);
    ASSERT_TRUE(first.isOpen() && second.isOpen()) << SystemErrorText(error);
    bool busy = false;
    ASSERT_TRUE(first.TryLock(busy, error)) << SystemErrorText(error);
    EXPECT_FALSE(second.TryLock(busy, error));
    EXPECT_TRUE(busy) << SystemErrorText(error);
    // Held, the lock keeps no one from appending.
    std::size_t written = 0;
    EXPECT_TRUE(second.WriteAll("row\n", written, error)) << SystemErrorText(error);
    first.Unlock();
    busy = false;
    EXPECT_TRUE(second.TryLock(busy, error)) << SystemErrorText(error);
    second.Unlock();
    EXPECT_EQ(Read(name), "row\n");
}

TEST_F(FileTest, AppendTakesOnlyARegularFile) {
    std::vector<std::string> refused = {folder_.string()};
#if defined(_WIN32)
    // The names of devices, in any folder and with any extension.
    for (const char* device : {"nul", "COM1.csv", "con .txt", "\\\\.\\PhysicalDrive0"}) {
        refused.push_back(device[0] == '\\' ? device : Name(device));
    }
#else
    refused.push_back("/dev/null");
#endif
    for (const auto& name : refused) {
        std::error_code error;
        EXPECT_FALSE(File::OpenForAppend(name, error).isOpen()) << name;
        EXPECT_EQ(SystemErrorText(error), "not a regular file") << name;
    }
    std::error_code error;
    EXPECT_FALSE(File::OpenForAppend(Name("missing/log.csv"), error).isOpen());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << SystemErrorText(error);
}

}  // namespace
}  // namespace vantor::platform
