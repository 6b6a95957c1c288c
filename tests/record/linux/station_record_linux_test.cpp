// The station record's Linux-only cases: a FIFO, a file made immutable, a second name (a link).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "record/station_record.h"
#include "tests/record/record_fixture.h"

namespace vantor::record {
namespace {

TEST_F(StationRecordTest, RefusesAFifoWithoutOpeningIt) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    Error error;
    EXPECT_FALSE(StationRecord::Open(path_, {}, error));  // an open would wait for a writer
    EXPECT_EQ(error.failure, Failure::kIo) << error.message;
}

TEST_F(StationRecordTest, RefusesAFileItCantWrite) {
    // The returned record is dropped at once, which closes it; only the file it created is needed
    // here.
    OpenRecord();
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    // root writes through file modes: make the file immutable instead, where allowed.
    bool immutable = false;
    // For root, access reports the file writable in spite of mode 0444.
    if (access(path_.c_str(), W_OK) == 0) {
        const int fd = open(path_.c_str(), O_RDONLY);
        int flags = 0;
        // FS_IOC_SETFLAGS replaces the whole set of flags, so the present ones are read first and
        // the immutable bit is added to them. The comma expression yields the second ioctl's
        // result; a file system without these flags, or a user without the privilege, leaves
        // immutable false and the test is skipped.
        immutable = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        close(fd);
        if (!immutable) {
            GTEST_SKIP() << "this user can write a read-only file";
        }
    }
    Error error;
    // These checks are EXPECT rather than ASSERT so that a failure still reaches the step that
    // clears the flag.
    EXPECT_FALSE(StationRecord::Open(path_, {}, error));
    EXPECT_EQ(error.failure, Failure::kReadOnly) << error.message;
    // Not even root can delete an immutable file, so the flag has to go before the scratch folder
    // can be removed.
    if (immutable) {
        const int fd = open(path_.c_str(), O_RDONLY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
    }
}

TEST_F(StationRecordTest, ARecordNamedThroughALinkSharesTheSameSessions) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    ASSERT_TRUE(record->BeginUnit(Start("1-1.2"), error));
    std::filesystem::create_symlink(path_, Name("link.db"));
    auto linked = StationRecord::Open(Name("link.db"), {}, error);
    ASSERT_TRUE(linked) << error.message;
    // The unit was begun under the other name by this very process. Recovery through the link must
    // find that session alive, count 0 units and leave the row in progress.
    EXPECT_EQ(linked->RecoverInterrupted(error), 0) << "the unit's program is alive";
    const auto units = linked->LatestUnits(1, error);
    ASSERT_TRUE(units && units->size() == 1u);
    EXPECT_EQ(units->front().state, "in-progress");
}

}  // namespace
}  // namespace vantor::record
