// What the download job costs on the host, and how close to the device's own speed it runs.
// Ends with one line per figure, "name: value unit", for scripts/bench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "download/download_job.h"
#include "sim/sim_host.h"

// Every allocation of the program is counted, so a per-block allocation in the job shows up.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A device that takes every report at once and answers every fetch with the image's signature:
// what is left is the tool alone.
class NullHandle : public HidHandle {
public:
    explicit NullHandle(std::uint32_t signature) : signature_(signature) {}
    std::optional<HidAttributes> Attributes() override { return HidAttributes{}; }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        benchmark::DoNotOptimize(report.data());
        ++sends;
        return true;
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        ++fetches;
        report[1] = static_cast<std::uint8_t>(signature_ >> 24);
        report[2] = static_cast<std::uint8_t>(signature_ >> 16);
        report[3] = static_cast<std::uint8_t>(signature_ >> 8);
        report[4] = static_cast<std::uint8_t>(signature_);
        return true;
    }
    std::uint64_t sends = 0;
    std::uint64_t fetches = 0;

private:
    std::uint32_t signature_;
};

class NoHost : public HidHost {
public:
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override { return nullptr; }
    HidOpenResult Open(const HidPath&, HidAccess) override { return {}; }
};

// Marks the write phase: from the job's first post to its burning post.
class PhaseEvents : public DownloadEvents {
public:
    void Advanced(unsigned code, std::int32_t) override {
        if (!started) {
            started = true;
            writeStart = Clock::now();
            allocationsAtStart = g_allocations.load(std::memory_order_relaxed);
        } else if (code == STATE_BURNING) {
            writeEnd = Clock::now();
            allocationsAtEnd = g_allocations.load(std::memory_order_relaxed);
        }
    }

    bool started = false;
    Clock::time_point writeStart{}, writeEnd{};
    std::uint64_t allocationsAtStart = 0, allocationsAtEnd = 0;
};

// An image of `blocks` blocks; erased(i) tells which are all 0xFF. Data bytes are never 0xFF.
template <typename Erased>
std::vector<std::uint8_t> MakeImage(std::size_t length, Erased erased) {
    std::vector<std::uint8_t> image(length);
    std::mt19937 random(7);
    for (std::size_t offset = 0; offset < length; offset += kBlockSize) {
        const bool gap = erased(offset / kBlockSize);
        for (std::size_t i = offset; i < std::min(length, offset + kBlockSize); ++i) {
            image[i] = gap ? 0xFF : static_cast<std::uint8_t>(random() % 255);
        }
    }
    return image;
}

// The fewest reports a job can make: each data block, a set-address before each run of them, one
// burn, and the signature exchanges (a send and a fetch each) the device needed.
std::uint64_t MinimumReports(const std::vector<std::uint8_t>& image, unsigned signaturePolls) {
    std::uint64_t reports = 1 + 2ull * signaturePolls;
    bool previous = false;
    for (std::size_t offset = 0; offset < image.size(); offset += kBlockSize) {
        const auto end = image.begin() +
                         static_cast<std::ptrdiff_t>(std::min(image.size(), offset + kBlockSize));
        const bool written = std::any_of(image.begin() + static_cast<std::ptrdiff_t>(offset), end,
                                         [](std::uint8_t b) { return b != 0xFF; });
        reports += written ? (previous ? 1 : 2) : 0;
        previous = written;
    }
    return reports;
}

std::uint32_t Signature(const std::vector<std::uint8_t>& image) {
    return (std::uint32_t{image[0]} << 24) | (std::uint32_t{image[1]} << 16) |
           (std::uint32_t{image[2]} << 8) | image[3];
}

struct Figures {
    double toolNsPerBlock = 0;
    double toolAllocationsPerBlock = 0;
    double simNsPerBlock = 0;
    double sixteenMibMs = 0;
    std::uint64_t sixteenMibReports = 0;
    std::uint64_t sixteenMibMinimum = 0;
    bool sixteenMibFlashRight = false;
    double insideDevicePercent = 0;
    double overheadUsPerReport = 0;
    std::uint64_t slowReports = 0;
    double pauseOvershootUs = 0;
} g_figures;

JobFlags& ConnectedFlags() {
    static JobFlags flags;
    flags.connected.store(true);
    flags.cancel.store(false);
    flags.running.store(true);
    return flags;
}

constexpr std::size_t kBlocks = 100'000;

// The tool alone, per written block: report building, the expected-address rule, the handle
// load, the exchange lock, the erased test and the progress post, against a device that costs
// nothing.
void BM_ToolPerBlock(benchmark::State& state) {
    const auto image = MakeImage(kBlocks * kBlockSize, [](std::size_t) { return false; });
    NoHost host;
    LoaderDevice device(host);
    auto handle = std::make_shared<NullHandle>(Signature(image));
    device.writeHandle.store(handle);
    device.readHandle.store(handle);
    double totalNs = 0, totalAllocations = 0, blocks = 0;
    for (auto _ : state) {
        PhaseEvents events;
        DownloadDetails details;
        RunDownloadJob(DownloadJob{image, device, ConnectedFlags(), events}, &details);
        const double ns =
            std::chrono::duration<double, std::nano>(events.writeEnd - events.writeStart).count();
        state.SetIterationTime(ns / 1e9);
        totalNs += ns;
        totalAllocations +=
            static_cast<double>(events.allocationsAtEnd - events.allocationsAtStart);
        blocks += static_cast<double>(details.blocksWritten);
    }
    g_figures.toolNsPerBlock = totalNs / blocks;
    g_figures.toolAllocationsPerBlock = totalAllocations / blocks;
    state.counters["ns_per_block"] = g_figures.toolNsPerBlock;
    state.counters["allocations_per_block"] = g_figures.toolAllocationsPerBlock;
}
BENCHMARK(BM_ToolPerBlock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The same against the simulated loader with no latency: the tool plus the device model.
void BM_SimPerBlock(benchmark::State& state) {
    const auto image = MakeImage(kBlocks * kBlockSize, [](std::size_t) { return false; });
    double totalNs = 0, blocks = 0;
    for (auto _ : state) {
        sim::SimHost host;
        auto loader = host.AddLoader(0x0547, 0x6686, "sim:bench");
        loader->SetLogging(false);
        LoaderDevice device(host);
        device.writeHandle.store(host.Open("sim:bench", HidAccess::Write).handle);
        device.readHandle.store(host.Open("sim:bench", HidAccess::Read).handle);
        PhaseEvents events;
        DownloadDetails details;
        RunDownloadJob(DownloadJob{image, device, ConnectedFlags(), events}, &details);
        const double ns =
            std::chrono::duration<double, std::nano>(events.writeEnd - events.writeStart).count();
        state.SetIterationTime(ns / 1e9);
        totalNs += ns;
        blocks += static_cast<double>(details.blocksWritten);
    }
    g_figures.simNsPerBlock = totalNs / blocks;
    state.counters["ns_per_block"] = g_figures.simNsPerBlock;
}
BENCHMARK(BM_SimPerBlock)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A full 16 MiB image with every other block erased: the worst case for set-addresses. The
// partial last block is one of the erased ones.
void BM_SixteenMibHalfErased(benchmark::State& state) {
    const auto image = MakeImage(kAddressSpace, [](std::size_t block) { return block % 2 == 0; });
    const std::uint64_t minimum = MinimumReports(image, 1);
    for (auto _ : state) {
        state.PauseTiming();
        sim::SimHost host;
        auto loader = host.AddLoader(0x0547, 0x6686, "sim:bench");
        loader->SetLogging(false);
        LoaderDevice device(host);
        device.writeHandle.store(host.Open("sim:bench", HidAccess::Write).handle);
        device.readHandle.store(host.Open("sim:bench", HidAccess::Read).handle);
        PhaseEvents events;
        state.ResumeTiming();
        const auto start = Clock::now();
        RunDownloadJob(DownloadJob{image, device, ConnectedFlags(), events});
        g_figures.sixteenMibMs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.PauseTiming();
        g_figures.sixteenMibReports = loader->Sends() + loader->Fetches();
        g_figures.sixteenMibMinimum = minimum;
        g_figures.sixteenMibFlashRight =
            loader->Flash(0, image.size()) == image && loader->ProtocolErrors().empty();
        state.ResumeTiming();
    }
    state.counters["reports"] = static_cast<double>(g_figures.sixteenMibReports);
    state.counters["minimum"] = static_cast<double>(minimum);
}
BENCHMARK(BM_SixteenMibHalfErased)->Iterations(3)->Unit(benchmark::kMillisecond);

// A device that takes 1 ms per report: the job's wall time against the time spent inside the
// device plus the three 10 ms pauses before the polls (the signature is right at the third).
void BM_WallTimeAtOneMsPerReport(benchmark::State& state) {
    const auto image =
        MakeImage(600 * kBlockSize + 31, [](std::size_t block) { return block % 10 == 9; });
    for (auto _ : state) {
        state.PauseTiming();
        sim::SimHost host;
        auto loader = host.AddLoader(0x0547, 0x6686, "sim:bench");
        loader->SetLogging(false);
        loader->SetLatency(1ms);
        loader->SignatureAfterPolls(3);
        LoaderDevice device(host);
        device.writeHandle.store(host.Open("sim:bench", HidAccess::Write).handle);
        device.readHandle.store(host.Open("sim:bench", HidAccess::Read).handle);
        PhaseEvents events;
        DownloadDetails details;
        state.ResumeTiming();
        const auto start = Clock::now();
        RunDownloadJob(DownloadJob{image, device, ConnectedFlags(), events}, &details);
        const auto wall = Clock::now() - start;
        state.PauseTiming();
        // The pauses as slept: the system's timer slack is not the tool's work.
        const auto accounted = loader->TimeInside() + details.pauseTime;
        g_figures.pauseOvershootUs =
            std::chrono::duration<double, std::micro>(details.pauseTime - 3 * 10ms).count();
        const std::uint64_t reports = loader->Sends() + loader->Fetches();
        g_figures.slowReports = reports;
        g_figures.insideDevicePercent = 100.0 * std::chrono::duration<double>(accounted).count() /
                                        std::chrono::duration<double>(wall).count();
        g_figures.overheadUsPerReport =
            std::chrono::duration<double, std::micro>(wall - accounted).count() /
            static_cast<double>(reports);
        state.ResumeTiming();
    }
    state.counters["inside_percent"] = g_figures.insideDevicePercent;
}
BENCHMARK(BM_WallTimeAtOneMsPerReport)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& f = vantor::g_figures;
    std::printf("\n");
    std::printf("tool_cost_per_block_null_device: %.1f ns\n", f.toolNsPerBlock);
    std::printf("tool_allocations_per_block: %.6f allocations\n", f.toolAllocationsPerBlock);
    std::printf("tool_and_sim_cost_per_block_zero_latency: %.1f ns\n", f.simNsPerBlock);
    std::printf("image_16mib_half_erased_job: %.1f ms\n", f.sixteenMibMs);
    std::printf("image_16mib_half_erased_reports: %llu reports\n",
                static_cast<unsigned long long>(f.sixteenMibReports));
    std::printf("image_16mib_half_erased_minimum_reports: %llu reports\n",
                static_cast<unsigned long long>(f.sixteenMibMinimum));
    std::printf("image_16mib_half_erased_flash_right: %d bool\n", f.sixteenMibFlashRight ? 1 : 0);
    std::printf("wall_time_inside_device_at_1ms_per_report: %.3f %%\n", f.insideDevicePercent);
    std::printf("tool_overhead_per_report_at_1ms: %.2f us\n", f.overheadUsPerReport);
    std::printf("poll_pause_overshoot_at_1ms: %.0f us\n", f.pauseOvershootUs);
    return 0;
}
