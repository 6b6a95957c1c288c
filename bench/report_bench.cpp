// Opening the production line's report: a 1 GiB report against one that holds only its header.
// Opening reads the header and the last line, so the size must not show: the target is a ratio of
// at most 1.0 (reading the whole file to learn how it ends took seconds at this size). The large
// file is sparse, a header, a hole and then rows, so making it costs neither time nor disk; a
// reading of the whole would still go through every byte of the hole.
// Ends with one line per figure, "name: value unit", as the other benchmarks do.
//
//   report_bench [RUNS]   (default 21; the median of each counts)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line/report.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLarge = std::uint64_t{1} << 30;

vantor::line::ReportRow Row(int i) {
    vantor::line::ReportRow row;
    row.time = "2026-01-05T09:04:03+01:00";
    row.port = "1-1." + std::to_string(i % 4 + 1);
    row.ids = "0547:6686";
    row.firmwareBefore = "1.0";
    row.image = "fw.rom";
    row.imageSha256 = std::string(64, 'a');
    row.result = "ok";
    row.seconds = 2.5;
    row.bytesWritten = 1200;
    return row;
}

// The header, a hole up to near 1 GiB, and a few hundred rows after it.
bool MakeLarge(const std::string& name) {
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << vantor::line::kReportHeader << "\r\n";
        if (!out) {
            return false;
        }
    }
    std::string rows;
    for (int i = 0; i < 400; ++i) {
        rows += vantor::line::CsvRow(Row(i));
    }
    std::error_code error;
    fs::resize_file(name, kLarge - rows.size(), error);
    if (error) {
        return false;
    }
    std::ofstream out(name, std::ios::binary | std::ios::app);
    out << rows;
    return static_cast<bool>(out);
}

// Milliseconds to open the report, or a negative figure when it could not be opened.
double OpenOnce(const std::string& name) {
    std::string error;
    const auto start = Clock::now();
    const bool ok = vantor::line::ReportFile::Open(name, error) != nullptr;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "report_bench: %s: %s\n", name.c_str(), error.c_str());
        return -1;
    }
    return ms;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const fs::path dir =
        fs::temp_directory_path() / ("vantor-report-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string empty = (dir / "empty.csv").string();
    const std::string large = (dir / "large.csv").string();
    std::ofstream(empty, std::ios::binary) << vantor::line::kReportHeader << "\r\n";
    int rc = 0;
    if (!MakeLarge(large) || fs::file_size(large) != kLarge) {
        std::fprintf(stderr, "report_bench: could not make the 1 GiB report in %s\n",
                     dir.string().c_str());
        rc = 1;
    }
    std::vector<double> emptyMs, largeMs;
    // Once each first, so that both read from the system's cache alike.
    for (int i = -1; rc == 0 && i < runs; ++i) {
        // Alternated, so a busy moment of the machine falls on both alike.
        const double a = OpenOnce(empty);
        const double b = OpenOnce(large);
        if (a < 0 || b < 0) {
            rc = 1;
        } else if (i >= 0) {
            emptyMs.push_back(a);
            largeMs.push_back(b);
        }
    }
    if (rc == 0) {
        const double e = Median(emptyMs);
        const double l = Median(largeMs);
        std::printf("report_open_empty_ms: %.4f ms\n", e);
        std::printf("report_open_1gib_ms: %.4f ms\n", l);
        std::printf("report_open_ratio_1gib_to_empty: %.3f x (target 1.0)\n", l / e);
    }
    fs::remove_all(dir);
    return rc;
}
