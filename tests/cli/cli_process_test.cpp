// vantor-cli as a process of its own, as a shell starts it: real signals, a stdout pipe whose
// reader goes away, a full device as stdout, a log over the file size limit. The built-in simulated
// loader runs inside the child, so what happened to the device is read back from the child's
// --log: its reports are replayed into a model of the loader's flash.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/frame/image_file.h"
#include "device/loader_report.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Spawn {
    std::vector<std::string> args;
    std::string stdoutPath;             // empty: a pipe
    bool closeStdoutAfterLine = false;  // the reader goes away after the first line, as head -1
    std::optional<rlim_t> fileSizeLimit;
};

// One run of the program, its stdout and stderr read as they come so it never blocks on them.
class Program {
public:
    explicit Program(const Spawn& spawn) {
        std::vector<std::string> argv = {VANTOR_CLI_EXE};
        argv.insert(argv.end(), spawn.args.begin(), spawn.args.end());
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        int out[2] = {-1, -1}, err[2];
        if (spawn.stdoutPath.empty()) {
            EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        } else {
            out[1] = open(spawn.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(out[1], 0);
        }
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        const std::optional<rlim_t> limit = spawn.fileSizeLimit;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (limit) {
                const rlimit r{*limit, *limit};
                setrlimit(RLIMIT_FSIZE, &r);
            }
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (out[0] >= 0) {
            outReader_ = std::thread(
                [this, fd = out[0], once = spawn.closeStdoutAfterLine] { Drain(fd, out_, once); });
        }
        errReader_ = std::thread([this, fd = err[0]] { Drain(fd, err_, false); });
    }

    ~Program() {
        if (!status_) {
            kill(pid_, SIGKILL);
            Wait(10s);
        }
        JoinReaders();
    }

    void Signal(int signal) const { kill(pid_, signal); }
    // Waits (bounded) until a signal sent to the program has been taken by one of its threads:
    // it is no longer among the process's pending signals (ShdPnd in /proc/PID/status).
    bool Taken(int signal, std::chrono::seconds limit = 60s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("ShdPnd:", 0) == 0 &&
                    ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) == 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The wait status, or none if the program did not end within limit. Once it has ended, its
    // stdout and stderr have been read to their end: the readers may still be draining the pipes
    // when the exit is seen, and a test that read err() then would find it short.
    std::optional<int> Wait(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        if (status_) {
            JoinReaders();
        }
        return status_;
    }

    void JoinReaders() {
        if (outReader_.joinable()) {
            outReader_.join();
        }
        if (errReader_.joinable()) {
            errReader_.join();
        }
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

private:
    void Drain(int fd, std::string& into, bool closeAfterLine) {
        char buffer[4096];
        while (true) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            std::lock_guard lock(mutex_);
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            if (closeAfterLine && got.find('\n') != std::string_view::npos) {
                into.append(got.substr(0, got.find('\n') + 1));
                break;
            }
            into.append(got);
        }
        close(fd);
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

// The device's side of a --log: the reports the loader accepted, replayed into its flash.
struct Replay {
    unsigned versionQueries = 0;
    unsigned blockWrites = 0;
    unsigned setAddresses = 0;
    bool burned = false;  // a burn command was delivered
    std::vector<std::uint8_t> flash;

    bool Holds(const std::vector<std::uint8_t>& image) const {
        return flash.size() >= image.size() &&
               std::equal(image.begin(), image.end(), flash.begin());
    }
};

Replay ReplayLog(const std::string& path, std::size_t length) {
    Replay r;
    const std::size_t size = (length + kBlockSize - 1) / kBlockSize * kBlockSize;
    r.flash.assign(size, kErasedByte);
    std::vector<std::uint8_t> staging(size, kErasedByte);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, device, direction, result;
        fields >> time >> device >> direction >> result;
        if (direction != "OUT" || result != "ok") {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        for (std::string hex; fields >> hex;) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
        if (bytes.size() != kReportSize) {
            continue;
        }
        const std::size_t address = (std::size_t{bytes[2]} << 16) | (bytes[3] << 8) | bytes[4];
        switch (bytes[1]) {
            case CMD_READ_VERSION:
                ++r.versionQueries;
                break;
            case CMD_SET_ADDRESS:
                ++r.setAddresses;
                break;
            case CMD_WRITE_BLOCK:
                ++r.blockWrites;
                if (address + kBlockSize <= size) {
                    std::copy_n(bytes.begin() + 5, kBlockSize, staging.begin() + address);
                }
                break;
            case CMD_BURN:
                r.burned = true;
                r.flash = staging;
                break;
            default:
                break;
        }
    }
    return r;
}

std::size_t CountInFile(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        n += line.find(needle) != std::string::npos;
    }
    return n;
}

bool WaitForLog(const std::string& path, const std::string& needle, std::size_t count,
                std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CountInFile(path, needle) < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class CliProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("vantor-cli-process-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Image(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }

    fs::path dir_;
};

const char* const kWriteLine = " OUT ok     00 0b";
const char* const kBurnLine = " OUT ok     00 0d";
const char* const kVersionLine = " OUT ok     00 11";

// SIGINT, SIGTERM and SIGHUP end the job at its next checkpoint, and stderr says whether the burn
// command went out; the loader is left as the table says.
TEST_F(CliProcessTest, SignalsEndTheJobAtItsNextCheckpoint) {
    struct Case {
        const char* name;
        int signal;
        std::size_t imageSize;
        const char* latencyUs;
        std::string faults;
        const char* waitFor;  // a log line, before the signal is sent
        std::size_t count;
        const char* said;
        bool anyBlock;
        bool burned;
    };
    const Case cases[] = {
        {"SIGINT while writing", SIGINT, 60000, "2000", "", kWriteLine, 10,
         "Cancelled. The burn command was not sent (", true, false},
        {"SIGTERM while writing", SIGTERM, 60000, "2000", "", kWriteLine, 10,
         "Cancelled. The burn command was not sent (", true, false},
        {"SIGHUP while writing", SIGHUP, 60000, "2000", "", kWriteLine, 10,
         "Cancelled. The burn command was not sent (", true, false},
        {"SIGTERM while the signature is polled", SIGTERM, 300, "400000", ",no-signature",
         kBurnLine, 1, "Cancelled. The burn command had been sent; ", true, true},
        {"SIGINT during the version query", SIGINT, 60000, "2000000", "", kVersionLine, 1,
         "Cancelled before the job began: nothing was written to the loader.", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = cli::MakeSampleImage(c.imageSize, 5);
        const auto image = Image(std::string(c.name) + ".rom", bytes);
        const auto log = Path(std::string(c.name) + ".log");
        Program program({{"flash", image, "--simulate", "--sim-fault",
                          std::string("latency-us=") + c.latencyUs + c.faults, "--log", log},
                         "",
                         false,
                         std::nullopt});
        ASSERT_TRUE(WaitForLog(log, c.waitFor, c.count)) << program.err();
        program.Signal(c.signal);
        const auto status = program.Wait(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status)) << "not killed by the signal";
        EXPECT_EQ(WEXITSTATUS(*status), 7) << program.err();
        EXPECT_NE(program.err().find(c.said), std::string::npos) << program.err();
        const auto replay = ReplayLog(log, bytes.size());
        EXPECT_EQ(replay.blockWrites > 0, c.anyBlock);
        EXPECT_EQ(replay.burned, c.burned);
        EXPECT_EQ(replay.Holds(bytes), c.burned);
        if (!c.burned) {
            EXPECT_LT(replay.blockWrites, bytes.size() / kBlockSize) << "ended before the end";
        }
    }
}

TEST_F(CliProcessTest, ASecondSignalQuitsAtOnce) {
    for (const int second : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(second);
        const auto image = Image("i.rom", cli::MakeSampleImage(600, 5));
        const auto log = Path("second-" + std::to_string(second) + ".log");
        // Each report takes 5 s: the first signal's checkpoint, after the version query's answer,
        // is seconds away. An end there would be exit 7; the second signal's own end is death by
        // that signal, which the parent sees.
        Program program(
            {{"flash", image, "--simulate", "--sim-fault", "latency-us=5000000", "--log", log},
             "",
             false,
             std::nullopt});
        ASSERT_TRUE(WaitForLog(log, kVersionLine, 1)) << program.err();
        program.Signal(SIGHUP);
        ASSERT_TRUE(program.Taken(SIGHUP));  // the first one's handler has it
        program.Signal(second);
        const auto status = program.Wait(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), second);
    }
}

// Output that can't be written never kills the job: a reader that went away only stops the
// output (the exit code still tells what happened to the device); any other failure is an error.
TEST_F(CliProcessTest, StdoutAndTheLogThatFailLeaveTheJobToItsEnd) {
    struct Case {
        const char* name;
        Spawn spawn;
        int exit;
        std::vector<std::string> said;
        bool replayable;  // the log is whole
    };
    const auto bytes = cli::MakeSampleImage(30000, 5);
    const auto image = Image("i.rom", bytes);
    const auto log = Path("i.log");
    const std::vector<std::string> flash = {"flash",          image,   "--simulate", "--sim-fault",
                                            "latency-us=500", "--log", log};
    const auto with = [&](std::vector<std::string> more) {
        auto args = flash;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"stdout closed after its first line (| head -1)",
         {flash, "", true, std::nullopt},
         0,
         {"vantor-cli: standard output was closed; the command went on to its end.\nDone: "},
         true},
        {"JSON, stdout closed after its first line",
         {with({"--json"}), "", true, std::nullopt},
         0,
         {"standard output was closed", "Done: "},
         true},
        {"stdout is /dev/full",
         {flash, "/dev/full", false, std::nullopt},
         8,
         {"vantor-cli: can't write to standard output (No space left on device).\nDone: "},
         true},
        {"JSON, stdout is /dev/full",
         {with({"--json"}), "/dev/full", false, std::nullopt},
         8,
         {"can't write to standard output (No space left on device)", "Done: "},
         true},
        {"the log over the file size limit",
         {flash, "", false, rlim_t{8192}},
         8,
         {"Done: ",
          "i.log: the report log could not be written (File too large); it is "
          "incomplete."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.spawn);
        const auto status = program.Wait(120s);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), c.exit) << program.err();
        for (const auto& s : c.said) {
            EXPECT_NE(program.err().find(s), std::string::npos) << program.err();
        }
        if (c.replayable) {
            const auto replay = ReplayLog(log, bytes.size());
            EXPECT_TRUE(replay.burned);
            EXPECT_TRUE(replay.Holds(bytes)) << "the job ran to its end";
        } else {
            EXPECT_LE(fs::file_size(log), 8192u);
        }
    }
    // A log that can't take even its first line: refused before the loader is looked at.
    {
        Program program({flash, "", false, rlim_t{64}});
        const auto status = program.Wait(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(WEXITSTATUS(*status), 8);
        EXPECT_NE(program.err().find("i.log: can't be written (File too large)"), std::string::npos)
            << program.err();
        EXPECT_EQ(program.out(), "") << "no loader looked at";
    }
    // The same for help, which has no device to report.
    Program help({{"--help"}, "/dev/full", false, std::nullopt});
    const auto status = help.Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 8);
}

}  // namespace
}  // namespace vantor
