// vantor-cli's --report as operators meet it across runs and stations: a row cut short by a file
// size limit (as a full disk cuts it), the run after it, and several programs starting on one new
// file at once. Each run is a process of its own with the built-in simulated loader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frame/image_file.h"
#include "line/report.h"
#include "tests/support/csv_reader.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Runs the program with standard output and error on pipes (a file size limit would cut files),
// optionally under a file size limit; Wait gives its exit code. What a run prints is a few
// kilobytes, well within what a pipe holds, so it is read once the program has ended.
class Station {
public:
    explicit Station(std::vector<std::string> args,
                     std::optional<rlim_t> fileSizeLimit = std::nullopt) {
        args.insert(args.begin(), VANTOR_CLI_EXE);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int outPipe[2], errPipe[2];
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errPipe[1], STDERR_FILENO);
            if (fileSizeLimit) {
                const rlimit r{*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &r);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    int Wait() {
        out = Drain(out_);
        err = Drain(err_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    nlohmann::json Result() const {
        std::istringstream in(out);
        std::string line, last;
        while (std::getline(in, line)) {
            last = line.empty() ? last : line;
        }
        return nlohmann::json::parse(last);
    }

    std::string out, err;

private:
    static std::string Drain(int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return text;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

class ReportProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("vantor-report-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const auto bytes = cli::MakeSampleImage(3000, 7);
        std::ofstream(image_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> Flash(const std::string& report) const {
        // No station record: the file size limit these tests set would stop it first.
        return {"flash",  image_.string(), "--all", "--simulate",
                "--json", "--report",      report,  "--no-record"};
    }

    fs::path folder_;
    fs::path image_ =
        fs::temp_directory_path() / ("vantor-report-image-" + std::to_string(::getpid()) + ".rom");
};

// A row the disk could take only part of: the run says so and exits 8, each loader keeps its own
// code, a loader's failure still outweighs the lost row, and the next run closes the cut row.
TEST_F(ReportProcessTest, RowCutShortIsToldAndClosedByTheNextRun) {
    const std::string report = (folder_ / "line.csv").string();
    const std::string header = std::string(line::kReportHeader) + "\r\n";
    std::ofstream(report, std::ios::binary) << header;
    const rlim_t limit = header.size() + 40;  // the first row is cut inside its third cell

    Station cut(Flash(report), limit);
    ASSERT_EQ(cut.Wait(), 8) << cut.err;
    auto result = cut.Result();
    EXPECT_EQ(result["rows_not_written"], 1);
    EXPECT_EQ(result["message"],
              "1 loader flashed and confirmed, but 1 row could not be written to the report.");
    const auto& loader = result["loaders"][0];
    EXPECT_EQ(loader["exit"], 0);
    EXPECT_EQ(loader["burn_delivered"], true);
    EXPECT_EQ(loader["signature_answers"], 1);

    auto args = Flash(report);
    args.insert(args.end(), {"--sim-fault", "no-signature"});
    Station failing(args, limit);
    ASSERT_EQ(failing.Wait(), 1) << failing.err;
    result = failing.Result();
    EXPECT_EQ(result["loaders"][0]["exit"], 1);
    EXPECT_EQ(result["rows_not_written"], 1);
    EXPECT_NE(result["message"].get<std::string>().find("1 row could not be written"),
              std::string::npos)
        << result["message"];

    Station room(Flash(report));
    ASSERT_EQ(room.Wait(), 0) << room.err;
    if (const auto records = testing::ReadCsv(report)) {
        ASSERT_EQ(records->size(), 3u);
        EXPECT_EQ((*records)[0][0], "time");
        EXPECT_LT((*records)[1].size(), 11u);
        ASSERT_EQ((*records)[2].size(), 11u);
        EXPECT_EQ((*records)[2][1], "sim:loader");
        EXPECT_EQ((*records)[2][7], "0");
    }
}

// Six stations starting on one new file at once: one header, six whole rows. Repeated, since
// the header was written twice only when two checks of the new file's size met.
TEST_F(ReportProcessTest, SixStationsStartingOnANewFileLeaveOneHeader) {
    for (int round = 0; round < 5; ++round) {
        const std::string report = (folder_ / ("shared" + std::to_string(round) + ".csv")).string();
        std::vector<std::unique_ptr<Station>> runs;
        for (int i = 0; i < 6; ++i) {
            runs.push_back(std::make_unique<Station>(Flash(report)));
        }
        for (auto& run : runs) {
            EXPECT_EQ(run->Wait(), 0) << run->err;
        }
        const auto records = testing::ReadCsv(report);
        if (!records) {
            return;
        }
        ASSERT_EQ(records->size(), 7u) << "round " << round;
        EXPECT_EQ((*records)[0][0], "time");
        for (std::size_t i = 1; i < records->size(); ++i) {
            ASSERT_EQ((*records)[i].size(), 11u) << "round " << round;
            EXPECT_EQ((*records)[i][1], "sim:loader") << "round " << round;
        }
    }
}

}  // namespace
}  // namespace vantor
