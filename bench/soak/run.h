#pragma once
// One run: a schedule's job on the calling thread against simulated loaders, with the window
// played on the same thread (its rescans, and the version query it makes when a scan brings a
// loader back). Every report the job makes and every message it posts is a step; the schedule's
// faults happen inside the very call that makes the step, and each step is kept in the trace
// with the world as it was after it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/soak/schedule.h"
#include "device/discovery.h"
#include "download/download_job.h"
#include "sim/sim_host.h"

namespace vantor::soak {

// What the oracle needs to know about the world at a checkpoint that follows a step.
struct World {
    bool cancel = false;
    bool connected = false;
    std::uint64_t deviceGeneration = 0;
    HidPath devicePath;
    bool jobLoaderPresent = false;
    std::uint64_t jobLoaderGeneration = 0;
    bool recordReachesLoader = false;  // the record's write handle answers now
};

struct Entry {
    enum class Type { Send, Fetch, State, Final, Note } type;
    std::uint64_t step = 0;
    unsigned serial = 0;  // the handle a report went through
    bool ok = false;
    std::array<std::uint8_t, kReportSize> bytes{};
    unsigned code = 0;
    std::int32_t argument = 0;
    bool running = false;
    World world;  // after the step's faults
};

// A stretch of a loader's log written by the window's version query.
struct Span {
    std::size_t loader;
    std::size_t from, to;
};

// A run as the oracle sees it once the job has ended.
struct Observed {
    const Schedule& schedule;
    const std::vector<Entry>& trace;
    std::uint64_t steps;
    World start;              // when the job started
    HidPath jobPath;          // the job's loader, as the window found it
    unsigned firstJobSerial;  // handles from this serial on were opened after the job started
    DownloadOutcome outcome;
    const DownloadDetails& details;
    const std::vector<std::shared_ptr<sim::SimLoader>>& loaders;  // [0]: the job's
    const std::vector<std::size_t>& replugs;  // the job loader's log size at each replug
    const std::vector<Span>& windowSpans;
};

// The address a set-address or write-block report carries.
std::uint32_t ReportAddress(const std::array<std::uint8_t, kReportSize>& report);

const char* OutcomeName(DownloadOutcome outcome);

class Run;

class SoakHandle : public HidHandle {
public:
    SoakHandle(Run& run, std::shared_ptr<HidHandle> inner, unsigned serial)
        : run_(run), inner_(std::move(inner)), serial_(serial) {}
    std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override;
    bool GetInputReport(std::span<std::uint8_t> report) override;

private:
    Run& run_;
    std::shared_ptr<HidHandle> inner_;
    unsigned serial_;
};

class SoakHost : public HidHost {
public:
    SoakHost(Run& run, sim::SimHost& sims) : run_(run), sims_(sims) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return sims_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

private:
    Run& run_;
    sim::SimHost& sims_;
};

class SoakEvents : public DownloadEvents {
public:
    explicit SoakEvents(Run& run) : run_(run) {}
    void Advanced(unsigned code, std::int32_t argument) override;
    void Ended(unsigned code, std::int32_t argument) override;
    void AbortedWhileConnected() override;

private:
    Run& run_;
};

class Run {
public:
    explicit Run(const Schedule& schedule) : schedule_(schedule) {}

    // Runs the job to its end, then judges it.
    void Go();

    std::vector<std::string> violations() const { return violations_; }
    const DownloadDetails& details() const { return details_; }
    DownloadOutcome outcome() const { return outcome_; }
    std::uint64_t steps() const { return step_; }
    void PrintTrace() const;

    // ---- called from the handles, the host and the events --------------------------------------
    unsigned NextSerial() { return nextSerial_++; }
    bool windowBusy() const { return windowBusy_; }
    void Report(Entry::Type type, unsigned serial, bool ok, std::span<const std::uint8_t> bytes);
    void Event(Entry::Type type, unsigned code, std::int32_t argument);

private:
    void Step(Entry& e, bool inExchange);
    void Do(const Action& a);
    void Scan();
    void VersionQuery();
    World Now() const;

    const Schedule& schedule_;
    sim::SimHost sims_;
    SoakHost host_{*this, sims_};
    LoaderDevice device_{host_};
    JobFlags flags_;
    SoakEvents events_{*this};
    DownloadDetails details_;
    DownloadOutcome outcome_ = DownloadOutcome::Aborted;

    std::vector<std::shared_ptr<sim::SimLoader>> loaders_;  // [0]: the job's
    std::vector<Entry> trace_;
    std::vector<std::size_t> replugs_;  // the job loader's log size at each replug
    std::vector<Span> windowSpans_;
    std::uint64_t step_ = 0;
    std::uint64_t stepLimit_ = 0;
    std::size_t next_ = 0;
    unsigned nextSerial_ = 1;
    unsigned firstJobSerial_ = 0;
    bool windowBusy_ = false;
    bool remembered_ = false;
    bool versionWanted_ = false;
    World start_;
    HidPath jobPath_;
    std::vector<std::string> violations_;
};

}  // namespace vantor::soak
