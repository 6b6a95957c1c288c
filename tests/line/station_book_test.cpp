// The line with the station's record: every unit a row, its own serial in its own image, the
// unit limit, and a record that stops taking rows.

#include "line/station_book.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <set>

#include "image/patched_blocks.h"
#include "image/sha256.h"
#include "line/production_line.h"
#include "sim/sim_host.h"
#include "tests/support/scratch_folder.h"

namespace vantor::line {
namespace {

using namespace std::chrono_literals;

// The test's own look at the file.
class Raw {
public:
    explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    bool Exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Each row's columns joined by '|'.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                if (c > 0) {
                    row += '|';
                }
                if (text) {
                    row += reinterpret_cast<const char*>(text);
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }
    std::string Value(const std::string& sql) {
        const auto rows = Rows(sql);
        return rows.empty() ? std::string() : rows.front();
    }

private:
    sqlite3* db_ = nullptr;
};

constexpr std::uint64_t kSerialAt = 0x1F0;  // in the image's erased fourth block

class StationBookTest : public vantor::testing::ScratchFolderTest {
protected:
    StationBookTest() {
        image_.assign(60 * 30 + 7, kErasedByte);
        std::mt19937 random(3);
        for (std::size_t i = 0; i < image_.size(); ++i) {
            if (i / kBlockSize != kSerialAt / kBlockSize) {
                image_[i] = static_cast<std::uint8_t>(random() % 255);
            }
        }
        settings_.rescanInterval = 5ms;
    }

    std::shared_ptr<sim::SimLoader> Plug(const std::string& port) {
        auto loader = host_.AddLoader(0x0547, 0x6686, port);
        loader->SetLogging(false);
        return loader;
    }
    static Target TargetAt(const std::string& port) {
        return Target{port, port, {0x0547, 0x6686, 0}, true, {}};
    }
    std::unique_ptr<record::StationRecord> Open(record::Settings settings = {}) {
        record::Error error;
        auto opened = record::StationRecord::Open(Name("station.db"), settings, error);
        EXPECT_TRUE(opened) << error.message;
        return opened;
    }
    BookSettings Book(const std::string& serial) {
        BookSettings book;
        book.station = "bench-1";
        book.imageName = "fw.rom";
        book.imageSha256 = Sha256Hex(image_);
        book.toolVersion = "test";
        book.job = "job-1";
        if (!serial.empty()) {
            std::string why;
            book.placement = record::ParseSerialPlacement(serial, why);
            EXPECT_TRUE(book.placement) << why;
            book.scheme = record::SerialScheme::Counter(book.placement->start, book.placement->step,
                                                        book.placement->format.MaxValue());
        }
        return book;
    }
    // The image as a unit with this u32le serial receives it.
    std::vector<std::uint8_t> WithSerial(std::uint32_t serial) const {
        std::vector<std::uint8_t> copy = image_;
        for (int i = 0; i < 4; ++i) {
            copy[kSerialAt + i] = static_cast<std::uint8_t>(serial >> (8 * i));
        }
        return copy;
    }

    sim::SimHost host_;
    std::vector<std::uint8_t> image_;
    LineSettings settings_;
};

// Four loaders swapped after each burn, one of them never confirming: the line ends at 40
// confirmed units, each with a serial of its own in its flash and on record, and the failed
// units' serials voided, never given again.
TEST_F(StationBookTest, FortyUnitsEachWithItsOwnSerialAndTheFailedOnesVoided) {
    std::vector<std::shared_ptr<sim::SimLoader>> loaders;
    for (const char* port : {"1-1.1", "1-1.2", "1-1.3", "1-1.4"}) {
        loaders.push_back(Plug(port));
        loaders.back()->CycleAfterBurn(50ms, 2ms);
    }
    loaders[1]->SignatureAfterPolls(0);  // burns, never confirms
    auto record = Open();
    ASSERT_TRUE(record);
    StationBook book(*record, image_, Book("0x1F0:u32le,start=1000"));
    settings_.book = &book;
    settings_.unitLimit = 40;
    std::vector<PortResult> results;
    {
        ProductionLine line(host_, image_, settings_);
        line.Watch();
        line.Wait();
        results = line.Results();
        EXPECT_EQ(line.Confirmed(), 40u);
        EXPECT_NE(line.ExitCode(), kExitOk);
        EXPECT_FALSE(line.RecordFailure());
    }
    std::map<std::string, std::uint64_t> last;  // by port: the serial of its last unit written
    std::set<std::uint64_t> serials;
    unsigned ok = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r.serial) << r.message;
        EXPECT_TRUE(serials.insert(*r.serial).second) << "serial " << *r.serial << " twice";
        ok += r.code == kExitOk ? 1 : 0;
        if (r.bytesWritten > 0) {
            last[r.target.port] = *r.serial;
        }
    }
    EXPECT_EQ(ok, 40u);
    EXPECT_GT(results.size(), 40u);
    // The last unit on each port left its own serial in the loader's flash.
    for (std::size_t i = 0; i < loaders.size(); ++i) {
        const std::string port = "1-1." + std::to_string(i + 1);
        ASSERT_TRUE(last.contains(port));
        EXPECT_EQ(loaders[i]->Flash(0, image_.size()),
                  WithSerial(static_cast<std::uint32_t>(last[port])))
            << port;
    }
    record.reset();

    Raw raw(Name("station.db"));
    EXPECT_EQ(raw.Value("SELECT count(*) FROM units"), std::to_string(results.size()));
    EXPECT_EQ(raw.Value("SELECT count(*), count(DISTINCT serial) FROM units WHERE result = 'ok'"),
              "40|40");
    // Every unit's serial: committed with the confirmed ones, voided with the others.
    EXPECT_EQ(raw.Value("SELECT count(*) FROM units u JOIN serials s ON s.unit_id = u.id WHERE "
                        "(u.result = 'ok') != (s.state = 'committed') OR s.value != u.serial"),
              "0");
    EXPECT_EQ(raw.Value("SELECT count(*) FROM serials WHERE state = 'committed'"), "40");
    // What was written to each unit is its own image: its digest is that of the image with its
    // serial.
    for (const std::string& row : raw.Rows("SELECT serial, image_sha256 FROM units")) {
        const std::uint64_t serial = std::stoull(row.substr(0, row.find('|')));
        EXPECT_EQ(row.substr(row.find('|') + 1),
                  Sha256Hex(WithSerial(static_cast<std::uint32_t>(serial))));
    }
    EXPECT_EQ(raw.Value("SELECT DISTINCT station || ' ' || job || ' ' || vid_pid FROM units"),
              "bench-1 job-1 0547:6686");
}

// A list of serials that runs out: the unit that finds none is refused before anything is written
// to it, and the line starts no more.
TEST_F(StationBookTest, AUnitWithoutASerialIsNeverWritten) {
    std::vector<std::shared_ptr<sim::SimLoader>> loaders;
    for (const char* port : {"1-1.1", "1-1.2", "1-1.3"}) {
        loaders.push_back(Plug(port));
    }
    record::Settings one;
    one.serialLease = 1;
    auto record = Open(one);
    ASSERT_TRUE(record);
    BookSettings settings = Book("0x1F0:u32le");
    settings.scheme = record::SerialScheme::List({7, 9});
    StationBook book(*record, image_, settings);
    settings_.book = &book;
    ProductionLine line(host_, image_, settings_);
    for (const char* port : {"1-1.1", "1-1.2", "1-1.3"}) {
        line.Start(TargetAt(port));
    }
    line.Wait();
    const auto results = line.Results();
    ASSERT_EQ(results.size(), 3u);
    unsigned refused = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (r.code == kExitNoSerial) {
            ++refused;
            EXPECT_FALSE(r.serial);
            EXPECT_FALSE(r.jobRan);
            EXPECT_NE(r.message.find("nothing was written"), std::string::npos) << r.message;
        } else {
            EXPECT_EQ(r.code, kExitOk) << r.message;
        }
    }
    EXPECT_EQ(refused, 1u);
    for (const auto& loader : loaders) {
        const auto flash = loader->Flash(0, image_.size());
        const bool erased =
            std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
        EXPECT_TRUE(erased || flash == WithSerial(7) || flash == WithSerial(9));
    }
    EXPECT_EQ(line.ExitCode(), kExitNoSerial);
    EXPECT_TRUE(line.RecordFailure());
}

// Another program holds the record past the busy timeout: no unit is begun, nothing is written,
// and a watching line ends by itself with the record's code.
TEST_F(StationBookTest, ARowThatCantBeWrittenStopsTheLineWithNothingWritten) {
    auto loader = Plug("1-1.1");
    record::Settings quick;
    quick.busyTimeout = 50ms;
    auto record = Open(quick);
    ASSERT_TRUE(record);
    StationBook book(*record, image_, Book(""));
    settings_.book = &book;
    Raw holder(Name("station.db"));
    ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE"));
    ProductionLine line(host_, image_, settings_);
    line.Watch();
    line.Wait();  // returns: the record closed the line
    const auto results = line.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, kExitRecord);
    EXPECT_FALSE(results[0].jobRan);
    EXPECT_EQ(loader->Flash(0, 60), std::vector<std::uint8_t>(60, 0xFF));
    EXPECT_EQ(line.ExitCode(), kExitRecord);
    ASSERT_TRUE(line.RecordFailure());
    holder.Exec("ROLLBACK");
}

}  // namespace
}  // namespace vantor::line
