// The production line's figure: four simulated loaders flashed at once, each taking 1 ms per
// report, against one alone. The jobs share nothing but the line's scanning thread, so four should
// take hardly longer than one: the target is a ratio of at most 1.05.
// Ends with one line per figure, "name: value unit", as the other benchmarks do.
//
//   line_bench [RUNS]   (default 5; the fastest run of each counts)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "line/production_line.h"
#include "sim/sim_host.h"

namespace vantor::line {
namespace {

using Clock = std::chrono::steady_clock;

// 400 blocks of data with erased runs between them: about 420 reports a loader.
std::vector<std::uint8_t> MakeImage() {
    std::vector<std::uint8_t> image(kBlockSize * 480, kErasedByte);
    std::mt19937 random(11);
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i / kBlockSize % 6 != 5) {
            image[i] = static_cast<std::uint8_t>(random() % 255);
        }
    }
    return image;
}

struct Run {
    double seconds = 0;
    bool ok = false;
    std::uint64_t reports = 0;
};

Run FlashAtOnce(const std::vector<std::uint8_t>& image, unsigned loaders) {
    sim::SimHost host;
    std::vector<std::shared_ptr<sim::SimLoader>> sims;
    for (unsigned i = 0; i < loaders; ++i) {
        const std::string port = "1-1." + std::to_string(i + 1);
        sims.push_back(host.AddLoader(0x0547, 0x6686, port));
        sims.back()->SetLogging(false);
        sims.back()->SetLatency(std::chrono::milliseconds(1));
    }
    Run run;
    LineSettings settings;
    settings.rescanInterval = std::chrono::milliseconds(250);
    ProductionLine line(host, image, settings);
    const auto start = Clock::now();
    for (const auto& loader : ListLoaderInterfaces(host)) {
        line.Start(TargetOf(loader));
    }
    line.Wait();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = line.ExitCode() == kExitOk && line.Results().size() == loaders;
    for (const auto& sim : sims) {
        run.ok = run.ok && sim->Flash(0, image.size()) == image;
        run.reports += sim->Sends() + sim->Fetches();
    }
    return run;
}

}  // namespace
}  // namespace vantor::line

int main(int argc, char** argv) {
    using namespace vantor::line;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto image = MakeImage();
    double one = 1e9, four = 1e9;
    std::uint64_t reportsOne = 0, reportsFour = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternated, so a busy moment of the machine falls on both alike.
        const Run a = FlashAtOnce(image, 1);
        const Run b = FlashAtOnce(image, 4);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "line_bench: a flash did not leave the image in its loader\n");
            return 1;
        }
        one = std::min(one, a.seconds);
        four = std::min(four, b.seconds);
        reportsOne = a.reports;
        reportsFour = b.reports;
    }
    std::printf("line_reports_per_loader: %llu reports\n",
                static_cast<unsigned long long>(reportsOne));
    std::printf("line_reports_four_loaders: %llu reports\n",
                static_cast<unsigned long long>(reportsFour));
    std::printf("line_one_loader_1ms: %.3f s\n", one);
    std::printf("line_four_loaders_1ms: %.3f s\n", four);
    std::printf("line_ratio_four_to_one: %.3f x (target 1.05)\n", four / one);
    return 0;
}
