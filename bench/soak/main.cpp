// A fault campaign: random images and random fault schedules run through the download job against
// simulated loaders, each run judged by an oracle. Ends with one line per figure,
// "name: value unit", and exits non-zero when any run broke a rule, naming the seed that
// reproduces it.
//
// Usage: vantor_soak [SCHEDULES] [--seed FIRST] [--threads N] [--trace]
//
// The parts: schedule.* draws a schedule from its seed, run.* plays it (one job on one thread,
// with the window on the same thread), oracle.* judges what the run did, and this file runs the
// campaign over threads and adds up the figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/run.h"
#include "bench/soak/schedule.h"

namespace vantor::soak {
namespace {

struct Settings {
    std::uint64_t schedules = 10000;
    std::uint64_t firstSeed = 1;
    unsigned threads = 16;  // a run mostly sleeps in the job's 10 ms pauses before the polls
    bool trace = false;
};

struct Result {
    std::vector<std::string> violations;
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    std::uint64_t steps = 0;
    bool confirmed = false;  // finished with the signature confirmed
    bool replaced = false;   // ended because a scan replaced the job's device
};

// The settings, or the exit code for a mistake (told on stderr).
std::optional<int> ReadArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto number = [&](const char* name) -> std::uint64_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak: %s needs a number\n", name);
                std::exit(2);
            }
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                std::fprintf(stderr, "soak: %s needs a number, not \"%s\"\n", name, argv[i]);
                std::exit(2);
            }
            return value;
        };
        if (arg == "--seed") {
            settings.firstSeed = number("--seed");
        } else if (arg == "--threads") {
            settings.threads =
                static_cast<unsigned>(std::max<std::uint64_t>(1, number("--threads")));
        } else if (arg == "--trace") {
            settings.trace = true;
        } else if (!arg.empty() && arg[0] != '-') {
            char* end = nullptr;
            settings.schedules = std::strtoull(arg.c_str(), &end, 10);
            if (*end != '\0' || settings.schedules == 0) {
                std::fprintf(stderr, "soak: the number of schedules must be a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: vantor_soak [SCHEDULES] [--seed FIRST] [--threads N] [--trace]\n");
            return 2;
        }
    }
    return std::nullopt;
}

// Every schedule, each on whichever thread takes it next; results by schedule, so the figures
// and the violations listed do not depend on the threads.
std::vector<Result> RunCampaign(const Settings& settings) {
    std::vector<Result> results(settings.schedules);
    std::atomic<std::uint64_t> next{0};
    const auto work = [&] {
        for (std::uint64_t i; (i = next.fetch_add(1)) < settings.schedules;) {
            const Schedule schedule = MakeSchedule(settings.firstSeed + i);
            Run run(schedule);
            run.Go();
            results[i] =
                Result{run.violations(), run.outcome(), run.steps(),
                       run.outcome() == DownloadOutcome::Finished && run.details().signatureMatched,
                       run.details().deviceReplaced};
            if (settings.trace) {
                static std::mutex printing;
                std::lock_guard lock(printing);
                std::printf("seed %llu: %s -> %s\n", static_cast<unsigned long long>(schedule.seed),
                            Describe(schedule).c_str(), OutcomeName(run.outcome()));
                run.PrintTrace();
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<std::uint64_t>(settings.threads, settings.schedules); ++t) {
        pool.emplace_back(work);
    }
    work();
    for (auto& t : pool) {
        t.join();
    }
    return results;
}

// The first 20 violations with their schedules, then the figures; 1 when any run broke a rule.
int Tell(const Settings& settings, const std::vector<Result>& results, double seconds) {
    std::uint64_t violations = 0, steps = 0, confirmed = 0, replaced = 0;
    std::uint64_t ended[3] = {0, 0, 0};
    std::optional<std::uint64_t> firstBad;
    for (std::uint64_t i = 0; i < settings.schedules; ++i) {
        const Result& r = results[i];
        steps += r.steps;
        confirmed += r.confirmed ? 1 : 0;
        replaced += r.replaced ? 1 : 0;
        ++ended[static_cast<int>(r.outcome)];
        if (r.violations.empty()) {
            continue;
        }
        violations += r.violations.size();
        const std::uint64_t seed = settings.firstSeed + i;
        if (!firstBad) {
            firstBad = seed;
        }
        if (violations <= 20) {
            const Schedule s = MakeSchedule(seed);
            for (const auto& v : r.violations) {
                std::printf("violation: seed %llu (%s): %s\n",
                            static_cast<unsigned long long>(seed), Describe(s).c_str(), v.c_str());
            }
        }
    }
    const auto figure = [](const char* name, std::uint64_t value) {
        std::printf("%s: %llu count\n", name, static_cast<unsigned long long>(value));
    };
    figure("schedules", settings.schedules);
    figure("finished", ended[int(DownloadOutcome::Finished)]);
    figure("stopped", ended[int(DownloadOutcome::Stopped)]);
    figure("aborted", ended[int(DownloadOutcome::Aborted)]);
    figure("confirmed", confirmed);
    figure("device_replaced", replaced);
    figure("steps", steps);
    figure("violations", violations);
    std::printf("seconds: %.2f s\n", seconds);
    std::printf("schedules_per_second: %.0f 1/s\n", double(settings.schedules) / seconds);
    if (firstBad) {
        std::printf("reproduce: scripts/soak --seed %llu --trace 1\n",
                    static_cast<unsigned long long>(*firstBad));
        return 1;
    }
    return 0;
}

int Main(int argc, char** argv) {
    Settings settings;
    if (const auto mistake = ReadArguments(argc, argv, settings)) {
        return *mistake;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Result> results = RunCampaign(settings);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return Tell(settings, results, seconds);
}

}  // namespace
}  // namespace vantor::soak

int main(int argc, char** argv) {
    return vantor::soak::Main(argc, argv);
}
