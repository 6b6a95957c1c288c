#include "line/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace vantor::line {
namespace {

namespace fs = std::filesystem;

TEST(ReportTest, TextCellsAreQuotedAndFormulasNeutralised) {
    const struct {
        const char* text;
        const char* cell;
    } cases[] = {
        {"1-1.3", "\"1-1.3\""},
        {"", "\"\""},
        {"say \"hi\", then go", "\"say \"\"hi\"\", then go\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\t=1", "\"'\t=1\""},
        {"a=1", "\"a=1\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CsvText(c.text), c.cell) << c.text;
    }
}

TEST(ReportTest, RowQuotesTextAndLeavesNumbersBare) {
    ReportRow row;
    row.time = "2026-12-15T14:03:07+01:00";
    row.port = "1-1.3";
    row.ids = "0547:6686";
    row.image = "=cmd.rom";
    row.imageSha256 = "ab";
    row.result = "ok";
    row.exitCode = 0;
    row.seconds = 2.5;
    row.bytesWritten = 1200;
    row.bytesSkipped = 60;
    // No answer to the version query: an empty cell, which no version text can produce.
    EXPECT_EQ(CsvRow(row),
              "\"2026-12-15T14:03:07+01:00\",\"1-1.3\",\"0547:6686\",,\"'=cmd.rom\",\"ab\","
              "\"ok\",0,2.500,1200,60\r\n");
    row.firmwareBefore = "";
    EXPECT_NE(CsvRow(row).find("\"0547:6686\",\"\","), std::string::npos);
}

TEST(ReportTest, IsoTimeCarriesTheZoneOffset) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 4;
    t.tm_sec = 3;
    EXPECT_EQ(FormatIsoTime(t, 3600), "2026-01-05T09:04:03+01:00");
    EXPECT_EQ(FormatIsoTime(t, -(5 * 3600 + 30 * 60)), "2026-01-05T09:04:03-05:30");
    EXPECT_EQ(FormatIsoTime(t, 0), "2026-01-05T09:04:03+00:00");
    EXPECT_TRUE(std::regex_match(IsoTime(std::chrono::system_clock::now()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

class ReportFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() /
            ("vantor-line-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Name(const char* file) const { return (folder_ / file).string(); }
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static ReportRow Row(const char* port) {
        ReportRow row;
        row.port = port;
        return row;
    }

    fs::path folder_;
};

TEST_F(ReportFileTest, HeaderOnceAndRowsAppendedAcrossRuns) {
    const std::string name = Name("line.csv");
    std::string error;
    for (const char* port : {"1-1", "1-2"}) {
        auto file = ReportFile::Open(name, error);
        ASSERT_TRUE(file) << error;
        ASSERT_TRUE(file->Append(Row(port), error)) << error;
        // On disk at once, not when the file closes.
        EXPECT_NE(Read(name).find(port), std::string::npos);
    }
    const std::string header = std::string(kReportHeader) + "\r\n";
    EXPECT_EQ(Read(name), header + CsvRow(Row("1-1")) + CsvRow(Row("1-2")));
}

TEST_F(ReportFileTest, RowAfterACutShortRowStartsOnALineOfItsOwn) {
    const std::string name = Name("cut.csv");
    const std::string before = std::string(kReportHeader) + "\r\n\"2026-01-0";
    std::ofstream(name, std::ios::binary) << before;
    std::string error;
    auto file = ReportFile::Open(name, error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append(Row("1-4"), error));
    EXPECT_EQ(Read(name), before + "\r\n" + CsvRow(Row("1-4")));
}

TEST_F(ReportFileTest, RefusesWhatIsNoReport) {
    const std::string other = Name("notes.txt");
    std::ofstream(other, std::ios::binary) << "shopping list\n";
    std::string error;
    EXPECT_FALSE(ReportFile::Open(other, error));
    EXPECT_NE(error.find("not a report"), std::string::npos) << error;
    EXPECT_EQ(Read(other), "shopping list\n");

    error.clear();
    EXPECT_FALSE(ReportFile::Open(folder_.string(), error));
    EXPECT_FALSE(error.empty());
#if !defined(_WIN32)
    // A FIFO with no reader: refused at once instead of waiting for one.
    const std::string fifo = Name("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    error.clear();
    EXPECT_FALSE(ReportFile::Open(fifo, error));
    EXPECT_EQ(error, "not a regular file");
#endif
}

}  // namespace
}  // namespace vantor::line
