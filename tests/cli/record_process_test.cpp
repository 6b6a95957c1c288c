// vantor-cli's station record as a line meets it across processes: a watch that stops at its unit
// count and the next one that goes on with the job, a program killed with a unit on the loader,
// and four programs sharing one record at once. Each run is the real program with its built-in
// simulated loaders; the record is read back with SQLite directly, as any client of the file
// would, not through the record library.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image/sha256.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vantor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Far beyond what any run here needs: only a hang reaches it.
constexpr auto kRunLimit = std::chrono::minutes(10);

constexpr std::uint32_t kSerialAddress = 0x1F0;
constexpr const char* kSerialAt = "0x1F0:u32le";

std::int64_t OwnProcessId() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(getpid());
#endif
}

#ifdef _WIN32
std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The build tree names the program by its Unix path when the Windows tree is cross-built and run
// under Wine; Wine tells the Windows name it goes by.
std::wstring ProgramName() {
    const std::wstring name = Wide(VANTOR_CLI_EXE);
    using ToDos = wchar_t*(CDECL*)(const char*);
    const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (name.empty() || name[0] != L'/' || !toDos) {
        return name;
    }
    wchar_t* dos = toDos(VANTOR_CLI_EXE);
    if (!dos) {
        return name;
    }
    std::wstring converted(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    return converted;
}

// One argument as the C runtime's parser reads it back: quoted, the backslashes before a quote
// doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) {
        line += L' ';
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}
#endif

std::string Utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One run of the program, its standard output and error each going to a file of its own
// (NAME.out, NAME.err), so that it never waits on a reader; they are read once the run has ended.
// Apart, so that what Wine itself prints on the error stream stays out of the JSON.
class Program {
public:
    Program(const std::vector<std::string>& args, const fs::path& name)
        : out_(fs::path(name) += ".out"), err_(fs::path(name) += ".err") {
#ifdef _WIN32
        const std::wstring program = ProgramName();
        std::wstring line;
        AppendQuoted(line, program);
        for (const auto& arg : args) {
            AppendQuoted(line, Wide(arg));
        }
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const auto create = [&inherit](const fs::path& path) {
            const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
            return file;
        };
        const HANDLE out = create(out_);
        const HANDLE err = create(err_);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION info{};
        // Started one at a time from this thread, and the files closed here at once: no later
        // child inherits an earlier one's output.
        const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &info);
        CloseHandle(out);
        CloseHandle(err);
        EXPECT_TRUE(started) << "CreateProcessW failed: " << GetLastError();
        if (started) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
        }
#else
        std::vector<std::string> argv = {VANTOR_CLI_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "posix_spawn failed";
        if (rc != 0) {
            pid_ = -1;
        }
#endif
    }

    ~Program() {
        if (!code_ && Started()) {
            Kill();
            Wait();
        }
#ifdef _WIN32
        if (process_) {
            CloseHandle(process_);
        }
#endif
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

    // Ends it at once, as a power cut or a crash would: SIGKILL, TerminateProcess.
    void Kill() {
#ifdef _WIN32
        TerminateProcess(process_, 137);
#else
        kill(pid_, SIGKILL);
#endif
    }

    // The exit code (128 + the signal for one ended by a signal); none when it did not end within
    // the limit, or never started.
    std::optional<int> Wait(std::chrono::milliseconds limit = kRunLimit) {
        if (code_ || !Started()) {
            return code_;
        }
#ifdef _WIN32
        DWORD code = 0;
        if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process_, &code)) {
            code_ = static_cast<int>(code);
        }
#else
        // Polled rather than blocked on, so that a hung program fails the test instead of holding
        // it to ctest's limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (done < 0 && errno != EINTR) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
#endif
        return code_;
    }

    // What it printed so far, for a failure's message.
    std::string Output() const {
        return "standard output:\n" + ReadAll(out_) + "standard error:\n" + ReadAll(err_);
    }

    // A --json run's result object (null when there is none). Looked for by its event rather than
    // taken from the last line: a watch's line may still tell of a loader unplugged after it.
    nlohmann::json Result() const {
        std::istringstream in(ReadAll(out_));
        nlohmann::json result;
        for (std::string line; std::getline(in, line);) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "result") {
                result = std::move(event);
            }
        }
        return result;
    }

private:
    static std::string ReadAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path out_, err_;
    std::optional<int> code_;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

// The record as any SQLite client sees it: read only, so that nothing of the test's own touches
// the file the programs share.
class Record {
public:
    explicit Record(const fs::path& path) {
        if (sqlite3_open_v2(Utf8(path).c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 60000);
    }
    ~Record() { sqlite3_close(db_); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    bool Open() const { return db_ != nullptr; }

    // Every row, each column as text ("NULL" for none); none at all when the query fails, as it
    // does on a record that has no tables yet.
    std::optional<std::vector<std::vector<std::string>>> Rows(const std::string& sql) const {
        if (!db_) {
            return std::nullopt;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            return std::nullopt;
        }
        std::vector<std::vector<std::string>> rows;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            return std::nullopt;
        }
        return rows;
    }

    // The first column of the first row as a number; -1 when the query fails or has no row.
    std::int64_t Number(const std::string& sql) const {
        const auto rows = Rows(sql);
        EXPECT_TRUE(rows && !rows->empty()) << sql << ": " << (db_ ? sqlite3_errmsg(db_) : "");
        return rows && !rows->empty() ? std::stoll((*rows)[0][0]) : -1;
    }

private:
    sqlite3* db_ = nullptr;
};

// The rows a query finds that it should not: each printed, so that a failure names them.
void ExpectNone(const Record& record, const std::string& what, const std::string& sql) {
    const auto rows = record.Rows(sql);
    ASSERT_TRUE(rows) << what << ": " << sql;
    std::string found;
    for (std::size_t i = 0; i < rows->size() && i < 10; ++i) {
        for (const auto& cell : (*rows)[i]) {
            found += cell + " ";
        }
        found += "\n";
    }
    EXPECT_TRUE(rows->empty()) << what << ": " << rows->size() << " rows, the first:\n" << found;
}

// What every record must hold once its programs have ended, whatever they did: no unit still in
// progress, no serial in two units' rows, every serial committed (with an ok unit that names it)
// or voided, every failed unit's serial voided with it, no serial left leased.
void ExpectSettled(const Record& record) {
    ExpectNone(record, "units still in progress",
               "SELECT id, port, job FROM units WHERE state = 'in-progress'");
    ExpectNone(record, "a serial in two units' rows",
               "SELECT serial, COUNT(*) FROM units WHERE serial IS NOT NULL GROUP BY serial "
               "HAVING COUNT(*) > 1");
    ExpectNone(record, "a value twice among the serials",
               "SELECT value, COUNT(*) FROM serials GROUP BY value HAVING COUNT(*) > 1");
    ExpectNone(record, "a serial neither committed to an ok unit nor voided",
               "SELECT s.value, s.state, s.unit_id, u.result, u.serial FROM serials s "
               "LEFT JOIN units u ON u.id = s.unit_id "
               "WHERE NOT (s.state = 'voided' OR (s.state = 'committed' AND u.result = 'ok' AND "
               "u.serial = s.value))");
    ExpectNone(record, "an ok unit whose serial is not committed to it",
               "SELECT u.id, u.serial, s.state, s.unit_id FROM units u "
               "LEFT JOIN serials s ON s.value = u.serial "
               "WHERE u.result = 'ok' AND (s.state IS NOT 'committed' OR s.unit_id IS NOT u.id)");
    ExpectNone(record, "a failed unit whose serial is not voided with it",
               "SELECT u.id, u.result, u.serial, s.state, s.unit_id FROM units u "
               "LEFT JOIN serials s ON s.value = u.serial "
               "WHERE u.result IS NOT 'ok' AND (s.state IS NOT 'voided' OR s.unit_id IS NOT u.id)");
}

class RecordProcessTest : public ::testing::Test {
protected:
    // A folder named with this program's process id: the same test may run at once in another
    // build tree.
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("vantor-record-process-" + std::to_string(OwnProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        image_ = folder_ / "fw.rom";
        record_ = folder_ / "station.db";
        Program sample({"make-sample", Utf8(image_), "--size", "4096"}, folder_ / "sample");
        ASSERT_EQ(sample.Wait(), 0) << sample.Output();
        std::ifstream in(image_, std::ios::binary);
        imageBytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(imageBytes_.size(), kSerialAddress + 4);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::unique_ptr<Program> Start(std::vector<std::string> args) {
        args.insert(args.begin(), {"watch", Utf8(image_), "--record", Utf8(record_)});
        return std::make_unique<Program>(args, folder_ / ("run" + std::to_string(++runs_)));
    }

    // The SHA-256 of the image as written to a unit that got serial.
    std::string ImageWithSerial(std::uint32_t serial) const {
        auto bytes = imageBytes_;
        for (int i = 0; i < 4; ++i) {
            bytes[kSerialAddress + i] = static_cast<std::uint8_t>(serial >> (8 * i));
        }
        return Sha256Hex(bytes);
    }

    fs::path folder_, image_, record_;
    std::vector<std::uint8_t> imageBytes_;
    int runs_ = 0;
};

// A loader that never confirmed (1) or went before it was done (6).
bool LoaderFailed(const std::optional<int>& code) {
    return code == 1 || code == 6;
}

// A watch that stops at its unit count with one loader that never confirms, then the next watch
// of the same job: the count goes on from the record, and no serial of the first run is ever
// handed out again, voided ones included.
TEST_F(RecordProcessTest, UnitCountAndSerialsGoOnAcrossRunsOfAJob) {
    const std::vector<std::string> job = {"--simulate",  "4",
                                          "--sim-fault", "replug=5",
                                          "--sim-fault", "2:no-signature",
                                          "--serial",    std::string(kSerialAt) + ",start=1000"};
    auto args = job;
    args.insert(args.end(), {"--units", "40"});
    auto first = Start(args);
    const auto firstCode = first->Wait();
    ASSERT_TRUE(LoaderFailed(firstCode)) << "exit " << firstCode.value_or(-1) << "\n"
                                         << first->Output();

    std::map<std::string, std::vector<std::string>> firstSerials;  // value: state, unit
    std::int64_t firstLastUnit = 0;
    {
        Record record(record_);
        ASSERT_TRUE(record.Open());
        EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units WHERE result = 'ok'"), 40);
        EXPECT_EQ(record.Number("SELECT COUNT(DISTINCT serial) FROM units WHERE result = 'ok'"),
                  40);
        EXPECT_GT(record.Number("SELECT COUNT(*) FROM units WHERE result != 'ok'"), 0)
            << "loader 2 never confirms: some unit must have failed";
        ExpectSettled(record);
        // The serial on record is the one in the unit's image.
        const auto units = record.Rows("SELECT id, serial, image_sha256 FROM units");
        ASSERT_TRUE(units);
        for (const auto& unit : *units) {
            ASSERT_NE(unit[1], "NULL") << "unit " << unit[0];
            EXPECT_EQ(unit[2], ImageWithSerial(static_cast<std::uint32_t>(std::stoul(unit[1]))))
                << "unit " << unit[0] << ", serial " << unit[1];
        }
        const auto serials = record.Rows("SELECT value, state, unit_id FROM serials");
        ASSERT_TRUE(serials);
        for (const auto& s : *serials) {
            firstSerials[s[0]] = {s[1], s[2]};
        }
        firstLastUnit = record.Number("SELECT MAX(id) FROM units");
    }

    args = job;
    args.insert(args.end(), {"--units", "50"});
    auto second = Start(args);
    const auto secondCode = second->Wait();
    ASSERT_TRUE(LoaderFailed(secondCode)) << "exit " << secondCode.value_or(-1) << "\n"
                                          << second->Output();
    Record record(record_);
    ASSERT_TRUE(record.Open());
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units WHERE result = 'ok'"), 50);
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units WHERE result = 'ok' AND id > " +
                            std::to_string(firstLastUnit)),
              10);
    ExpectSettled(record);
    // The first run's serials as it left them, and none of them in a unit of the second.
    const auto serials = record.Rows("SELECT value, state, unit_id FROM serials");
    ASSERT_TRUE(serials);
    std::size_t kept = 0;
    for (const auto& s : *serials) {
        if (const auto was = firstSerials.find(s[0]); was != firstSerials.end()) {
            ++kept;
            EXPECT_EQ(was->second, (std::vector<std::string>{s[1], s[2]})) << "serial " << s[0];
        }
    }
    EXPECT_EQ(kept, firstSerials.size());
    const auto again =
        record.Rows("SELECT id, serial FROM units WHERE id > " + std::to_string(firstLastUnit));
    ASSERT_TRUE(again);
    for (const auto& unit : *again) {
        EXPECT_EQ(firstSerials.count(unit[1]), 0u)
            << "unit " << unit[0] << " got serial " << unit[1] << " of the first run";
    }
}

// A program killed while its units are on the loaders, each with its serial: the next program
// that opens the record finds each such unit interrupted and its serial voided with it, and hands
// out none of the dead program's serials again.
TEST_F(RecordProcessTest, KilledProgramsUnitsAreInterruptedWithTheirSerialsVoided) {
    // Each report takes 50 ms: a unit stays on its loader for seconds.
    auto slow = Start({"--simulate", "4", "--sim-fault", "latency-us=50000", "--serial",
                       std::string(kSerialAt) + ",start=1000", "--job", "slow"});
    std::optional<std::vector<std::string>> seen;  // id, serial
    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    while (!seen && std::chrono::steady_clock::now() < end) {
        // The file may not be there yet, nor its tables: a fresh look each time.
        Record record(record_);
        const auto rows = record.Rows(
            "SELECT id, serial FROM units WHERE state = 'in-progress' AND serial IS NOT NULL "
            "LIMIT 1");
        if (rows && !rows->empty()) {
            seen = rows->front();
            break;
        }
        ASSERT_FALSE(slow->Wait(0ms)) << "it ended before any unit began:\n" << slow->Output();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen) << slow->Output();
    slow->Kill();
    ASSERT_TRUE(slow->Wait());

    // What the kill left: the units it caught on their loaders, each with its serial still leased.
    std::vector<std::vector<std::string>> caught;
    {
        Record record(record_);
        ASSERT_TRUE(record.Open());
        const auto rows = record.Rows(
            "SELECT u.id, u.serial, s.state, s.unit_id FROM units u "
            "LEFT JOIN serials s ON s.value = u.serial WHERE u.state = 'in-progress'");
        ASSERT_TRUE(rows);
        caught = *rows;
    }
    ASSERT_FALSE(caught.empty());
    bool seenCaught = false;
    for (const auto& unit : caught) {
        seenCaught = seenCaught || unit[0] == (*seen)[0];
        EXPECT_EQ(unit[2], "leased") << "unit " << unit[0];
        EXPECT_EQ(unit[3], unit[0]) << "unit " << unit[0];
    }
    EXPECT_TRUE(seenCaught) << "unit " << (*seen)[0] << " ended before the kill";

    // The next program, on the same record: one unit of another job, quickly.
    auto next = Start({"--simulate", "1", "--serial", std::string(kSerialAt) + ",start=1000",
                       "--units", "1", "--job", "after"});
    ASSERT_EQ(next->Wait(), 0) << next->Output();

    Record record(record_);
    ASSERT_TRUE(record.Open());
    for (const auto& unit : caught) {
        const auto rows = record.Rows(
            "SELECT u.state, s.state, s.unit_id FROM units u "
            "JOIN serials s ON s.value = u.serial WHERE u.id = " +
            unit[0]);
        ASSERT_TRUE(rows && rows->size() == 1u) << "unit " << unit[0];
        EXPECT_EQ(rows->front(), (std::vector<std::string>{"interrupted", "voided", unit[0]}))
            << "unit " << unit[0] << ", serial " << unit[1];
    }
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM sessions WHERE end_state = 'died'"), 1);
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units WHERE job = 'after' AND result = 'ok'"), 1);
    // The new unit's serial is its own, committed: none of the dead program's lease went to it.
    ExpectSettled(record);
}

// Four programs of four loaders each on one record, each with a job of its own and all drawing
// on one counter: no serial twice, every serial committed to an ok unit or voided, and a row for
// every attempt any of them made.
TEST_F(RecordProcessTest, FourProgramsSharingARecordNeverGiveASerialTwice) {
    constexpr int kPrograms = 4;
    constexpr int each = 500;  // 2,000 units in all
    std::vector<std::unique_ptr<Program>> programs;
    for (int k = 0; k < kPrograms; ++k) {
        programs.push_back(Start({"--simulate", "4", "--sim-fault", "replug=5", "--units",
                                  std::to_string(each), "--job", "job" + std::to_string(k),
                                  "--serial", std::string(kSerialAt) + ",start=1", "--json"}));
    }
    std::int64_t attempts = 0;
    for (int k = 0; k < kPrograms; ++k) {
        // A loader that goes 5 ms after its burn may go before its signature is read on a busy
        // machine: that attempt fails (6), and its serial must be voided like any other.
        const auto code = programs[k]->Wait();
        ASSERT_TRUE(code == 0 || code == 6) << "job" << k << ": exit " << code.value_or(-1) << "\n"
                                            << programs[k]->Output();
        const auto result = programs[k]->Result();
        ASSERT_TRUE(result.is_object() && result["done"].is_number()) << programs[k]->Output();
        EXPECT_EQ(result["done"], each) << "job" << k;
        attempts += result["done"].get<std::int64_t>() + result["failed"].get<std::int64_t>();
    }

    Record record(record_);
    ASSERT_TRUE(record.Open());
    ExpectSettled(record);
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units"), attempts);
    for (int k = 0; k < kPrograms; ++k) {
        EXPECT_EQ(record.Number("SELECT COUNT(*) FROM units WHERE result = 'ok' AND job = 'job" +
                                std::to_string(k) + "'"),
                  each);
    }
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM serials WHERE state = 'committed'"),
              kPrograms * each);
    EXPECT_EQ(record.Number("SELECT COUNT(*) FROM sessions WHERE end_state = 'closed'"), kPrograms);
}

}  // namespace
}  // namespace vantor
