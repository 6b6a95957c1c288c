#include "line/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/csv_reader.h"
#include "tests/support/scratch_folder.h"

#if !defined(_WIN32)
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantor::line {
namespace {

namespace fs = std::filesystem;

TEST(ReportTest, TextCellsAreQuotedEscapedAndFormulasNeutralised) {
    const struct {
        const char* text;
        const char* cell;
    } cases[] = {
        {"1-1.3", "\"1-1.3\""},
        {"", "\"\""},
        {"say \"hi\", then go", "\"say \"\"hi\"\", then go\""},
        // What a loader's version text may carry: escaped as the console shows it, so neither a
        // terminal showing the file nor a tool reading it line by line takes it as more than text.
        {"two\nlines", "\"two\\x0alines\""},
        {"\x1b]0;owned\x07"
         "1.0",
         "\"\\x1b]0;owned\\x071.0\""},
        {"1.0\xe2\x80\xae"
         "gpj",
         "\"1.0\\u202egpj\""},
        {"\xff\"", "\"\\xff\"\"\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\t=1", "\"\\x09=1\""},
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

class ReportFileTest : public testing::ScratchFolderTest {
protected:
    static ReportRow Row(const std::string& port) {
        ReportRow row;
        row.time = "2026-01-05T09:04:03+01:00";
        row.port = port;
        row.ids = "0547:6686";
        row.firmwareBefore = "1.0";
        row.image = "fw.rom";
        row.imageSha256 = "ab";
        row.result = "ok";
        return row;
    }
    static std::string Header() { return std::string(kReportHeader) + "\r\n"; }
    // The file as a CSV reader other than ours sees it: exactly one header, first, and then the
    // rows whose ports are given, each whole ("*": any port; "": a cut row, shorter).
    static void ExpectRecords(const std::string& name, const std::vector<std::string>& ports) {
        const auto records = testing::ReadCsv(name);
        if (!records) {
            return;
        }
        ASSERT_EQ(records->size(), ports.size() + 1) << Read(name);
        EXPECT_EQ((*records)[0].size(), 11u);
        EXPECT_EQ((*records)[0][0], "time");
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const auto& record = (*records)[i + 1];
            EXPECT_NE(record[0], "time") << "a second header";
            if (ports[i].empty()) {
                EXPECT_LT(record.size(), 11u);
            } else {
                ASSERT_EQ(record.size(), 11u) << Read(name);
                EXPECT_TRUE(ports[i] == "*" || record[1] == ports[i]) << record[1];
            }
        }
    }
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

// A row cut short (a crash, a full disk) is closed before the next row: a CSV reader must not take
// the next row into its open cell or onto its line.
TEST(ReportTest, TailTellsHowToCloseACutRow) {
    const struct {
        const char* text;
        const char* closing;
    } cases[] = {
        {"", ""},
        {"h\r\n", ""},
        {"h\r\n\"2026-01-0", "\"\r\n"},
        {"h\r\n\"a\",\"say \"\"hi", "\"\r\n"},      // inside a doubled quote
        {"h\r\n\"a\",\"say \"\"hi\"\"", "\"\r\n"},  // still inside the cell
        {"h\r\n\"a\",\"two\r\nlines", "\"\r\n"},    // a line break inside an open cell
        {"h\r\n\"a\",", "\r\n"},
        {"h\r\n\"a\"", "\r\n"},
        {"h\r\n\"a\",1", "\r\n"},
        {"h\r\n\"a\",1\r", "\n"},
    };
    for (const auto& c : cases) {
        CsvTail tail;
        tail.Feed(c.text);
        EXPECT_EQ(tail.Closing(), c.closing) << c.text;
    }
    // Fed in pieces as in one go.
    CsvTail pieces;
    for (const char* piece : {"h\r\n\"a", "\"\"", "b\",\"c\r", "\n"}) {
        pieces.Feed(piece);
    }
    EXPECT_EQ(pieces.Closing(), "\"\r\n");
}

TEST_F(ReportFileTest, RefusesWhatIsNoReport) {
    const std::string other = Name("notes.txt");
    std::ofstream(other, std::ios::binary) << "shopping list\n";
    std::string error;
    EXPECT_FALSE(ReportFile::Open(other, error));
    EXPECT_NE(error.find("not a report"), std::string::npos) << error;
    EXPECT_EQ(Read(other), "shopping list\n");
    // Only the header itself, not a line that begins with it or a part of it.
    const std::string header = kReportHeader;
    for (const std::string& text :
         {header + ",more\r\n", header + "\rmore\r\n", header.substr(0, 40) + "\r\n"}) {
        std::ofstream(other, std::ios::binary) << text;
        error.clear();
        EXPECT_FALSE(ReportFile::Open(other, error)) << text;
        EXPECT_NE(error.find("not a report"), std::string::npos) << error;
    }

    error.clear();
    EXPECT_FALSE(ReportFile::Open(folder_.string(), error));
    EXPECT_FALSE(error.empty());
#if !defined(_WIN32)
    // A FIFO or a device node is refused before it is opened: opening one may act on it (a FIFO's
    // waiting reader is let go, a tape rewinds). The system tells of every open of the FIFO.
    const std::string fifo = Name("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    for (const std::string& node : {fifo, std::string("/dev/null")}) {
        error.clear();
        EXPECT_FALSE(ReportFile::Open(node, error));
        EXPECT_EQ(error, "not a regular file");
    }
    char event[sizeof(inotify_event) + 256];
    EXPECT_LT(::read(watch, event, sizeof event), 0) << "the FIFO was opened";
    ::close(watch);
#endif
}

// What an earlier run (or another station) left at the end of the file: the next row starts a
// record of its own, and every whole row before it stays whole.
TEST_F(ReportFileTest, RowAfterACutRowIsARecordOfItsOwn) {
    const std::string row = CsvRow(Row("1-1"));
    // A last row longer than the piece read at a time from the end.
    ReportRow longRow = Row("1-2");
    longRow.image = std::string(ReportFile::kTailChunk + 1000, 'x');
    const std::string wide = CsvRow(longRow);
    const std::size_t inImage = wide.find("xxx") + ReportFile::kTailChunk;
    const std::size_t afterImage = wide.find("\",\"ab\"") + 2;
    const std::string header = kReportHeader;
    const struct {
        const char* what;
        std::string before;
        const char* closing;
        std::vector<std::string> ports;  // in the file afterwards
    } cases[] = {
        {"new file", "", "", {"1-9"}},
        {"whole rows", Header() + row, "", {"1-1", "1-9"}},
        {"cut inside a quoted cell",
         Header() + row + row.substr(0, 40),
         "\"\r\n",
         {"1-1", "", "1-9"}},
        {"cut between cells", Header() + row + row.substr(0, 34), "\r\n", {"1-1", "", "1-9"}},
        {"cut inside a doubled quote",
         Header() + row + "\"a\",\"say \"\"h",
         "\"\r\n",
         {"1-1", "", "1-9"}},
        {"cut before the line feed",
         Header() + row.substr(0, row.size() - 1),
         "\n",
         {"1-1", "1-9"}},
        {"only the header", Header(), "", {"1-9"}},
        {"the header without its line end", header, "\r\n", {"1-9"}},
        {"the header cut before its line feed", header + "\r", "\n", {"1-9"}},
        {"a long row cut inside a quoted cell",
         Header() + row + wide.substr(0, inImage),
         "\"\r\n",
         {"1-1", "", "1-9"}},
        {"a long row cut between cells",
         Header() + row + wide.substr(0, afterImage),
         "\r\n",
         {"1-1", "", "1-9"}},
        {"a long row cut before the line feed",
         Header() + row + wide.substr(0, wide.size() - 1),
         "\n",
         {"1-1", "1-2", "1-9"}},
        {"the header's line feed the only one",
         Header() + wide.substr(0, inImage),
         "\"\r\n",
         {"", "1-9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = Name("cut.csv");
        fs::remove(name);
        if (!c.before.empty()) {
            std::ofstream(name, std::ios::binary) << c.before;
        }
        std::string error;
        auto file = ReportFile::Open(name, error);
        ASSERT_TRUE(file) << error;
        ASSERT_TRUE(file->Append(Row("1-9"), error)) << error;
        const std::string before = c.before.empty() ? Header() : c.before;
        EXPECT_EQ(Read(name), before + c.closing + CsvRow(Row("1-9")));
        ExpectRecords(name, c.ports);
    }
}

// A file on a disk with a given room left: Write takes what fits, as write(2) does on a full disk.
// Its reads are counted, and may be made short or wrong.
class DiskReport : public ReportFile {
public:
    static std::unique_ptr<DiskReport> Make(std::string& error) {
        auto file = std::make_unique<DiskReport>();
        return file->Prepare(error) ? std::move(file) : nullptr;
    }
    using ReportFile::Prepare;

    std::string bytes;
    std::size_t room = std::string::npos;
    std::uint64_t asked = 0;                      // bytes the reads were asked for
    std::size_t mostPerRead = std::string::npos;  // a short read hands back no more
    std::uint64_t sizeExtra = 0;                  // Size tells this much more than there is
    std::size_t gotExtra = 0;                     // a read claims this much more than it gave
    std::string readError;                        // every read fails with it

protected:
    bool TryLock(bool&, std::string&) override { return true; }
    void Unlock() override {}
    bool Size(std::uint64_t& size, std::string&) override {
        size = bytes.size() + sizeExtra;
        return true;
    }
    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::string& error) override {
        asked += buffer.size();
        if (!readError.empty()) {
            error = readError;
            return false;
        }
        got = bytes.copy(buffer.data(), std::min(buffer.size(), mostPerRead),
                         static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes.size())));
        got += got ? gotExtra : 0;
        return true;
    }
    bool Write(std::string_view text, std::size_t& written, std::string& error) override {
        written = std::min(room, text.size());
        bytes.append(text.substr(0, written));
        room -= room == std::string::npos ? 0 : written;
        if (written < text.size()) {
            error = "No space left on device";
            return false;
        }
        return true;
    }
};

TEST_F(ReportFileTest, RowCutByAFullDiskIsClosedOnceThereIsRoomAgain) {
    std::string error;
    auto file = DiskReport::Make(error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append(Row("1-1"), error));
    for (const std::size_t room : {std::size_t{40}, std::size_t{0}}) {
        file->room = room;  // 40: inside the third cell; 0: not a byte
        EXPECT_FALSE(file->Append(Row("1-2"), error));
        EXPECT_EQ(error, "No space left on device");
    }
    EXPECT_EQ(file->RowsNotWritten(), 2u);
    file->room = std::string::npos;
    ASSERT_TRUE(file->Append(Row("1-3"), error)) << error;
    const std::string row = CsvRow(Row("1-2"));
    EXPECT_EQ(file->bytes,
              Header() + CsvRow(Row("1-1")) + row.substr(0, 40) + "\"\r\n" + CsvRow(Row("1-3")));
    const std::string name = Name("full.csv");
    std::ofstream(name, std::ios::binary) << file->bytes;
    ExpectRecords(name, {"1-1", "", "1-3"});
}

// Opening reads the header and the last line, whatever the file's size; a station idle while others
// wrote much reads no more than the end of it; a file cut back is read again from its new end.
TEST_F(ReportFileTest, OpeningReadsTheHeadAndTheTailOnly) {
    const std::string row = CsvRow(Row("1-1"));
    const auto many = [&] {
        std::string rows;
        while (rows.size() < 32 * ReportFile::kTailChunk) {
            rows += row;
        }
        return rows;
    };
    DiskReport file;
    file.bytes = Header() + many() + row.substr(0, 40);
    std::string error;
    ASSERT_TRUE(file.Prepare(error)) << error;
    EXPECT_LE(file.asked, 4096 + ReportFile::kTailChunk);
    ASSERT_TRUE(file.Append(Row("1-2"), error)) << error;
    EXPECT_TRUE(file.bytes.ends_with(row.substr(0, 40) + "\"\r\n" + CsvRow(Row("1-2"))));

    // Another station's rows, the last cut before its line feed.
    file.asked = 0;
    file.bytes += many() + row.substr(0, row.size() - 1);
    ASSERT_TRUE(file.Append(Row("1-3"), error)) << error;
    EXPECT_LE(file.asked, ReportFile::kTailChunk);
    EXPECT_TRUE(file.bytes.ends_with(row + CsvRow(Row("1-3"))));

    file.bytes.resize(Header().size() + 40);
    ASSERT_TRUE(file.Append(Row("1-4"), error)) << error;
    EXPECT_EQ(file.bytes, Header() + row.substr(0, 40) + "\"\r\n" + CsvRow(Row("1-4")));
}

// Whatever follows the header, in whatever pieces the system hands it over: the row goes in after
// what closes the file's last line, learnt from the bytes after its last line feed as a whole
// reading of them would, on opening, after others appended to it, and after it was cut back.
TEST_F(ReportFileTest, AnyBytesAfterTheHeaderEndInTheRightPlace) {
    const auto closing = [](std::string_view text) {
        CsvTail tail;
        tail.Feed(text.substr(text.rfind('\n') + 1));
        return std::string(tail.Closing());
    };
    std::mt19937 random(7);
    const auto noise = [&] {
        // Line feeds from none to many; sizes across the pieces read at a time.
        const unsigned lineFeeds = random() % 4 == 0 ? 0 : 1 + random() % 2000;
        std::string text(random() % (3 * ReportFile::kTailChunk), '\0');
        for (char& c : text) {
            const char kinds[] = {'"', '"', '\r', ',', 'a', '\0', '\xff'};
            c = random() % 100000 < lineFeeds ? '\n' : kinds[random() % sizeof kinds];
        }
        return text;
    };
    const std::size_t pieces[] = {1, 7, 4096, std::string::npos};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DiskReport file;
        file.mostPerRead = pieces[round % 4];
        file.bytes = Header() + noise();
        std::string error;
        ASSERT_TRUE(file.Prepare(error)) << error;
        for (int step = 0; step < 3; ++step) {
            if (step == 1) {
                file.bytes += noise();
            } else if (step == 2) {
                file.bytes.resize(Header().size() +
                                  random() % (file.bytes.size() - Header().size()));
            }
            const std::string before = file.bytes;
            ASSERT_TRUE(file.Append(Row("1-9"), error)) << error;
            ASSERT_EQ(file.bytes, before + closing(before) + CsvRow(Row("1-9"))) << "step " << step;
        }
    }
}

// A read that fails, or a file that holds less than its size, is an error and no row; the next row
// goes in once the reads are right again.
TEST_F(ReportFileTest, ReadsGoneWrongAreErrors) {
    const struct {
        const char* what;
        void (*spoil)(DiskReport&);
        const char* error;
    } cases[] = {
        {"failing", [](DiskReport& f) { f.readError = "Input/output error"; },
         "Input/output error"},
        {"cut while read", [](DiskReport& f) { f.sizeExtra = 100; },
         "the file got shorter while it was read"},
        {"claiming more", [](DiskReport& f) { f.gotExtra = 1; },
         "reading the file gave back more than was asked"},
    };
    const std::string row = CsvRow(Row("1-1"));
    const std::string cut = Header() + row + row.substr(0, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        DiskReport opening;
        opening.bytes = cut;
        c.spoil(opening);
        EXPECT_FALSE(opening.Prepare(error));
        EXPECT_EQ(error, c.error);

        DiskReport open;
        open.bytes = Header();
        ASSERT_TRUE(open.Prepare(error)) << error;
        open.bytes += row + row.substr(0, 40);
        c.spoil(open);
        EXPECT_FALSE(open.Append(Row("1-2"), error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(open.bytes, cut);
        open.readError.clear();
        open.sizeExtra = open.gotExtra = 0;
        ASSERT_TRUE(open.Append(Row("1-3"), error)) << error;
        EXPECT_EQ(open.bytes, cut + "\"\r\n" + CsvRow(Row("1-3")));
        EXPECT_EQ(open.RowsNotWritten(), 1u);
    }
}

// Stations sharing one file: however many start on a new file at once, it gets one header. Each
// station opens the file on its own, as separate processes do (the lock belongs to the open).
TEST_F(ReportFileTest, StationsStartingOnANewFileAtOnceWriteOneHeader) {
    constexpr int kStations = 6;
    for (int round = 0; round < 30; ++round) {
        const std::string name = Name(("shared" + std::to_string(round) + ".csv").c_str());
        std::atomic<int> ready{0};
        std::vector<std::thread> stations;
        for (int i = 0; i < kStations; ++i) {
            stations.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kStations) {
                    std::this_thread::yield();
                }
                std::string error;
                auto file = ReportFile::Open(name, error);
                EXPECT_TRUE(file && file->Append(Row("1-" + std::to_string(i)), error)) << error;
            });
        }
        for (auto& s : stations) {
            s.join();
        }
        const std::string text = Read(name);
        ASSERT_EQ(text.rfind(kReportHeader), 0u) << "round " << round << ":\n" << text;
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), kStations + 1)
            << "round " << round << ":\n"
            << text;
    }
    ExpectRecords(Name("shared0.csv"), {"*", "*", "*", "*", "*", "*"});
}

}  // namespace
}  // namespace vantor::line
