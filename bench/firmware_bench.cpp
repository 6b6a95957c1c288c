// Reading firmware files: a 16 MiB image written by GNU objcopy as Intel HEX (about 46 MB of text)
// and as S-record, read by our loader (the file read and decoded into the raw image, as flash does)
// against objcopy converting the same files to binary, in the same run. Each side runs as a
// process of its own, so that its time and its peak memory are its own. Targets: a ratio of at most
// 1.0 to objcopy's time, and a peak of at most the file's size plus twice the image's.
// Ends with one line per figure, "name: value unit", as the other benchmarks do.
//
//   firmware_bench [RUNS]   (default 3; the fastest run of each counts, and the largest peak)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/frame/image_file.h"
#include "device/loader_report.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measure {
    double seconds = 0;
    double peakMb = 0;
    bool ok = false;
};

// Runs a program to its end: its wall time and its peak resident memory.
Measure RunProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Measure m;
    if (pid < 0) {
        return m;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return m;
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// The child's side: read one file as flash does.
int ReadOnce(const std::string& name, std::size_t expected) {
    const auto image = vantor::cli::LoadImage(name);
    if (!image.ok || image.bytes.size() != expected) {
        std::fprintf(stderr, "firmware_bench: %s\n",
                     image.ok ? "wrong length" : image.error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--read") {
        return ReadOnce(argv[2], static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)));
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir =
        fs::temp_directory_path() / ("vantor-firmware-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The largest image the device takes, all data: the longest HEX file of a valid image.
    const std::size_t length = vantor::kAddressSpace / vantor::kBlockSize * vantor::kBlockSize;
    {
        std::vector<char> image(length);
        std::mt19937 random(5);
        for (auto& b : image) {
            b = static_cast<char>(random() % 255);
        }
        std::ofstream((dir / "image.bin").string(), std::ios::binary)
            .write(image.data(), image.size());
    }
    int rc = 0;
    for (const char* format : {"ihex", "srec"}) {
        const std::string file = (dir / (std::string("image.") + format)).string();
        const std::string raw = (dir / "image.bin").string();
        if (!RunProcess({"objcopy", "-I", "binary", "-O", format, raw, file}).ok) {
            std::fprintf(stderr, "firmware_bench: objcopy is needed (Debian package binutils)\n");
            fs::remove_all(dir);
            return 1;
        }
        const double fileMb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
        const double imageMb = static_cast<double>(length) / (1024.0 * 1024.0);
        Measure ours{1e9, 0, true};
        Measure theirs{1e9, 0, true};
        for (int i = 0; i < runs; ++i) {
            // Alternated, so a busy moment of the machine falls on both alike.
            const Measure a = RunProcess({argv[0], "--read", file, std::to_string(length)});
            const Measure b = RunProcess(
                {"objcopy", "-I", format, "-O", "binary", file, (dir / "out.bin").string()});
            if (!a.ok || !b.ok) {
                std::fprintf(stderr, "firmware_bench: reading %s failed\n", file.c_str());
                rc = 1;
                break;
            }
            ours.seconds = std::min(ours.seconds, a.seconds);
            theirs.seconds = std::min(theirs.seconds, b.seconds);
            ours.peakMb = std::max(ours.peakMb, a.peakMb);
            theirs.peakMb = std::max(theirs.peakMb, b.peakMb);
        }
        if (rc) {
            break;
        }
        const std::string name = format == std::string("ihex") ? "hex" : "srec";
        std::printf("firmware_%s_file: %.1f MiB\n", name.c_str(), fileMb);
        std::printf("firmware_read_%s: %.3f s\n", name.c_str(), ours.seconds);
        std::printf("firmware_objcopy_%s: %.3f s\n", name.c_str(), theirs.seconds);
        std::printf("firmware_ratio_%s_to_objcopy: %.3f x (target 1.0)\n", name.c_str(),
                    ours.seconds / theirs.seconds);
        std::printf("firmware_peak_%s: %.1f MiB (target %.1f: the file plus twice the image)\n",
                    name.c_str(), ours.peakMb, fileMb + 2 * imageMb);
        std::printf("firmware_objcopy_peak_%s: %.1f MiB\n", name.c_str(), theirs.peakMb);
    }
    fs::remove_all(dir);
    return rc;
}
