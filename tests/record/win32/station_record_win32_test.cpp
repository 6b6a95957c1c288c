// The station record's Windows-only cases.
#include <gtest/gtest.h>

#include "record/station_record.h"

namespace vantor::record {
namespace {

// Covers three spellings of a share: backslashes, forward slashes, and the long-path UNC prefix.
// Each open must fail, and with kNetworkShare as the reason rather than some other failure.
TEST(StationRecordOnWindows, RefusesARecordOnAShareByItsName) {
    for (const char* path : {R"(\\server\share\line\station.db)", "//server/share/station.db",
                             R"(\\?\UNC\server\share\station.db)"}) {
        Error error;
        EXPECT_FALSE(StationRecord::Open(path, {}, error)) << path;
        EXPECT_EQ(error.failure, Failure::kNetworkShare) << path << ": " << error.message;
    }
}

}  // namespace
}  // namespace vantor::record
