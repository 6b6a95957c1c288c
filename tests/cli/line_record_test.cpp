// flash --all and watch with the station's record: what they refuse before any loader is written,
// and what a run leaves on record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "record/station_record.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

using testing::CliRig;
using ::testing::HasSubstr;

struct RecordRig : CliRig {
    RecordRig() { context.makeSystemHost = nullptr; }  // --simulate only
    std::vector<std::uint8_t> image = cli::MakeSampleImage(3000, 7);
    std::string imagePath = WriteFile("fw.rom", image);
    std::string record = Scratch("station.db");

    std::vector<record::Unit> Units() const {
        record::Error error;
        auto opened = record::StationRecord::Open(record, {}, error);
        EXPECT_TRUE(opened) << error.message;
        auto units = opened ? opened->LatestUnits(1000, error) : std::nullopt;
        return units ? *units : std::vector<record::Unit>{};
    }
};

// Whatever stands in the record's or the serial's way is told before any loader is touched: the
// simulated loaders' flash stays erased (make-sample images start with data, so a write shows).
TEST(LineRecordTest, RefusesBeforeAnyLoaderIsWritten) {
    RecordRig rig;
    std::filesystem::create_directories(rig.Scratch("folder.db"));
    rig.WriteFile("not-a-db", std::vector<std::uint8_t>(4096, 'x'));
    rig.WriteFile("serials.txt", {'1', '\n', '1', '\n'});
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--record", rig.Scratch("folder.db")}, cli::kExitRecord, "that is a folder"},
        {{"--record", rig.Scratch("not-a-db")}, cli::kExitRecord, "no SQLite database"},
        {{"--record", rig.record, "--serial", "0x1F0:u24le"}, cli::kExitUsage, "--serial"},
        {{"--record", rig.record, "--serial", "2998:u32le"}, cli::kExitUsage, "outside the image"},
        {{"--record", rig.record, "--serial", "0:dec2,start=100"}, cli::kExitUsage, "does not fit"},
        {{"--record", rig.record, "--serial", "0:u32le,list=" + rig.Scratch("serials.txt")},
         cli::kExitUsage,
         "serials.txt"},
        {{"--record", rig.record, "--serial", "0:u32le,list=" + rig.Scratch("none.txt")},
         cli::kExitUsage,
         "can't be read"},
        {{"--no-record", "--serial", "0:u32le"}, cli::kExitUsage, "--no-record"},
        {{"--serial", "0:u32le"}, cli::kExitUsage, "need --record"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flash", "--all", "--simulate", "2", rig.imagePath};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(rig.Run(args), c.code) << args.back() << "\n" << rig.err();
        EXPECT_THAT(rig.err(), HasSubstr(c.says)) << args.back();
        EXPECT_THAT(rig.out(), ::testing::Not(HasSubstr("flashing the loader"))) << args.back();
    }
    // A file that is not a record is left as it was.
    EXPECT_EQ(std::filesystem::file_size(rig.Scratch("not-a-db")), 4096u);
}

// flash --all writes a row per loader, with its serial; watch --units then counts the job's
// confirmed units already on record and stops at once when they are enough.
TEST(LineRecordTest, EveryLoaderARowWithItsSerialAndTheJobCountedOnRecord) {
    RecordRig rig;
    ASSERT_EQ(rig.Run({"flash", "--all", "--simulate", "3", rig.imagePath, "--record", rig.record,
                       "--serial", "0x10:dec6,start=500,step=5", "--station", "bench-7", "--json"}),
              cli::kExitOk)
        << rig.err();
    const auto units = rig.Units();
    ASSERT_EQ(units.size(), 3u);
    std::set<std::int64_t> serials;
    for (const auto& u : units) {
        EXPECT_EQ(u.state, "done");
        EXPECT_EQ(u.result, "ok");
        EXPECT_EQ(u.station, "bench-7");
        ASSERT_TRUE(u.serial);
        serials.insert(*u.serial);
    }
    EXPECT_EQ(serials, (std::set<std::int64_t>{500, 505, 510}));
    EXPECT_THAT(rig.out(), HasSubstr("\"serial\":50"));

    const std::string job = units.front().job;
    EXPECT_EQ(rig.Run({"watch", "--simulate", "1", rig.imagePath, "--record", rig.record, "--job",
                       job, "--units", "3"}),
              cli::kExitOk)
        << rig.err();
    EXPECT_THAT(rig.out(), HasSubstr("already has 3 confirmed units"));
    EXPECT_EQ(rig.Units().size(), 3u);
}

}  // namespace
}  // namespace vantor
