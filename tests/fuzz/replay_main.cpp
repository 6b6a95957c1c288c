// Runs the fuzz targets over saved inputs without libFuzzer, so every input once found (a crash,
// a hang, a seed) is replayed in every tree, under whatever checks that tree builds with.
//
//   fuzz_replay TARGET PATH... [TARGET PATH...]
//
// Each PATH is a file or a folder of them; a path that does not exist holds nothing yet (git keeps
// no empty folder). A target given no input at all fails: its inputs were looked for in the wrong
// place. The targets' entries are linked in under names of their own (fuzz_targets.cpp, made by
// tests/fuzz/CMakeLists.txt), so one program serves all: under Wine each start costs seconds.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

struct FuzzTarget {
    const char* name;
    int (*entry)(const std::uint8_t* data, std::size_t size);
};
extern const FuzzTarget kFuzzTargets[];
extern const std::size_t kFuzzTargetCount;

namespace {

const FuzzTarget* Find(std::string_view name) {
    const auto end = kFuzzTargets + kFuzzTargetCount;
    const auto found =
        std::find_if(kFuzzTargets, end, [&](const FuzzTarget& t) { return t.name == name; });
    return found == end ? nullptr : found;
}

std::vector<fs::path> FilesAt(const fs::path& path) {
    std::vector<fs::path> files;
    std::error_code code;
    if (fs::is_directory(path, code)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    } else if (fs::exists(path, code)) {
        files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    const FuzzTarget* target = nullptr;
    std::vector<std::pair<const FuzzTarget*, int>> counts;
    for (int i = 1; i < argc; ++i) {
        if (const FuzzTarget* named = Find(argv[i])) {
            target = named;
            counts.emplace_back(target, 0);
            continue;
        }
        if (!target) {
            std::fprintf(stderr, "fuzz_replay: %s is no target\n", argv[i]);
            return 2;
        }
        for (const fs::path& file : FilesAt(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
            // In a block of its own size, as libFuzzer hands it over, so that AddressSanitizer
            // sees a read past the end.
            const auto input = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), input.get());
            // Named first, so a crash's report follows the file that caused it.
            std::printf("%s %s (%zu bytes)\n", target->name, file.string().c_str(), bytes.size());
            std::fflush(stdout);
            target->entry(input.get(), bytes.size());
            ++counts.back().second;
        }
    }
    int status = counts.empty() ? 2 : 0;
    for (const auto& [t, count] : counts) {
        std::printf("%s: %d inputs\n", t->name, count);
        if (count == 0) {
            std::fprintf(stderr, "fuzz_replay: no input for %s\n", t->name);
            status = 1;
        }
    }
    return status;
}
