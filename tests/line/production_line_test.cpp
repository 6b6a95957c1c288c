#include "line/production_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "image/sha256.h"
#include "sim/sim_host.h"
#include "tests/support/eventually.h"

namespace vantor::line {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::vector<std::uint8_t> MakeImage(std::size_t length) {
    std::vector<std::uint8_t> image(length, kErasedByte);
    std::mt19937 random(5);
    for (std::size_t i = 0; i < length; ++i) {
        // Every fourth block erased, so the jobs leave some out.
        if (i / kBlockSize % 4 != 3) {
            image[i] = static_cast<std::uint8_t>(random() % 255);
        }
    }
    return image;
}

using vantor::testing::Eventually;

// Counts what the line tells; every call is checked against the line's promise of one at a time.
class Recorder : public LineObserver {
public:
    void Started(const Target& t) override { Note("started " + t.port); }
    void Finished(const PortResult& r) override {
        Note("finished " + r.target.port + " " + ResultName(r.code));
    }
    void Denied(const Target& t) override { Note("denied " + t.port); }
    void Unplugged(const Target& t) override { Note("unplugged " + t.port); }
    void ReportFailed(const std::string& why) override { Note("report " + why); }

    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool Await(const std::string& event) const {
        return Eventually([&] {
            const auto events = Events();
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }

private:
    void Note(std::string event) {
        EXPECT_FALSE(inside_.exchange(true)) << "two observer calls at once";
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        inside_.store(false);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::atomic<bool> inside_{false};
};

struct LineRig {
    sim::SimHost host;
    std::vector<std::uint8_t> image = MakeImage(60 * 40 + 17);
    Recorder recorder;
    LineSettings settings;

    LineRig() { settings.rescanInterval = 10ms; }

    std::shared_ptr<sim::SimLoader> Plug(const std::string& port) {
        auto loader = host.AddLoader(0x0547, 0x6686, port);
        loader->SetLogging(false);
        return loader;
    }
    static Target TargetAt(const std::string& port) {
        return Target{port, port, {0x0547, 0x6686, 0}, true, {}};
    }
    bool Holds(const sim::SimLoader& loader) const {
        return loader.Flash(0, image.size()) == image && loader.ProtocolErrors().empty();
    }
    // Waits until the path was opened for a probe n times in all. A scan probes every loader it
    // lists, and the scan that starts a job then takes the probe handle that later tells a
    // replug; scans follow one another, so a second probe means that handle.
    bool AwaitProbes(const HidPath& path, std::size_t n) const {
        return Eventually([&] {
            const auto calls = host.OpenCalls();
            return static_cast<std::size_t>(
                       std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
                           return c.path == path && c.access == HidAccess::Probe && c.ok;
                       })) >= n;
        });
    }
    static bool AwaitResults(const ProductionLine& line, std::size_t n) {
        return Eventually([&] { return line.Results().size() >= n; });
    }
};

const PortResult& ResultAt(const std::vector<PortResult>& results, const std::string& port,
                           unsigned attempt = 1) {
    for (const auto& r : results) {
        if (r.target.port == port && r.attempt == attempt) {
            return r;
        }
    }
    static const PortResult none{};
    ADD_FAILURE() << "no result for " << port << " attempt " << attempt;
    return none;
}

// The lines of a file, which is removed then.
std::vector<std::string> TakeLines(const std::filesystem::path& name) {
    std::vector<std::string> lines;
    {
        std::ifstream in(name, std::ios::binary);
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
    }
    std::filesystem::remove(name);
    return lines;
}

// Four loaders at once, each with its own faults: the healthy ones end done with their flash equal
// to the image, whatever becomes of their neighbours.
TEST(ProductionLineTest, FourLoadersAtOnceEachWithItsOwnEnd) {
    LineRig rig;
    auto good1 = rig.Plug("1-1.1");
    auto silent = rig.Plug("1-1.2");
    auto removed = rig.Plug("1-1.3");
    auto good2 = rig.Plug("1-1.4");
    silent->FailFetches(true);  // no answer, not even to the version query
    removed->UnplugAfterReports(20);
    for (const auto& l : {good1, silent, removed, good2}) {
        l->SetLatency(200us);
    }
    good1->SetVersion("v1.0");
    {
        ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
        for (const char* port : {"1-1.1", "1-1.2", "1-1.3", "1-1.4"}) {
            EXPECT_TRUE(line.Start(LineRig::TargetAt(port)));
        }
        line.Wait();
        const auto results = line.Results();
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(ResultAt(results, "1-1.1").code, kExitOk);
        EXPECT_EQ(ResultAt(results, "1-1.1").firmwareBefore, "v1.0");
        EXPECT_EQ(ResultAt(results, "1-1.4").code, kExitOk);
        EXPECT_EQ(ResultAt(results, "1-1.2").code, kExitDeviceFailed);
        EXPECT_EQ(ResultAt(results, "1-1.2").firmwareBefore, std::nullopt);
        EXPECT_THAT(ResultAt(results, "1-1.2").message, HasSubstr("No answer"));
        EXPECT_EQ(ResultAt(results, "1-1.3").code, kExitDeviceFailed);
        EXPECT_THAT(ResultAt(results, "1-1.3").message, HasSubstr("removed"));
        EXPECT_FALSE(ResultAt(results, "1-1.3").details.burnSent);

        const auto& done = ResultAt(results, "1-1.4");
        std::uint64_t data = 0;
        for (std::size_t at = 0; at < rig.image.size(); at += kBlockSize) {
            data += at / kBlockSize % 4 != 3 ? std::min(kBlockSize, rig.image.size() - at) : 0;
        }
        EXPECT_EQ(done.bytesWritten, data);
        EXPECT_EQ(done.bytesWritten + done.bytesSkipped, rig.image.size());

        EXPECT_EQ(line.ExitCode(), kExitDeviceFailed);
        const Tally tally = line.CurrentTally();
        EXPECT_EQ(tally.done, 2u);
        EXPECT_EQ(tally.failed, 2u);
        EXPECT_EQ(tally.running, 0u);
    }
    EXPECT_TRUE(rig.Holds(*good1));
    EXPECT_TRUE(rig.Holds(*good2));
    EXPECT_EQ(removed->Burns(), 0u);
    EXPECT_EQ(rig.host.OpenHandles(), 0);
}

// A host whose loaders hold every job's first block until all of them have one in flight: jobs
// that ran one after the other would never get past it.
class GateHost : public HidHost {
public:
    GateHost(HidHost& inner, int expected) : inner_(inner), expected_(expected) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        HidOpenResult opened = inner_.Open(path, access);
        if (opened.handle && access == HidAccess::Write) {
            opened.handle = std::make_shared<Gated>(std::move(opened.handle), *this);
        }
        return opened;
    }
    bool opened() const {
        std::lock_guard lock(mutex_);
        return arrived_ >= expected_;
    }

private:
    struct Gated : HidHandle {
        Gated(std::shared_ptr<HidHandle> h, GateHost& g) : inner(std::move(h)), gate(g) {}
        std::optional<HidAttributes> Attributes() override { return inner->Attributes(); }
        bool SetOutputReport(std::span<const std::uint8_t> report) override {
            if (report[1] == CMD_WRITE_BLOCK && !passed) {
                passed = true;
                std::unique_lock lock(gate.mutex_);
                ++gate.arrived_;
                gate.all_.notify_all();
                gate.all_.wait_for(lock, 10s, [&] { return gate.arrived_ >= gate.expected_; });
            }
            return inner->SetOutputReport(report);
        }
        bool GetInputReport(std::span<std::uint8_t> report) override {
            return inner->GetInputReport(report);
        }
        std::shared_ptr<HidHandle> inner;
        GateHost& gate;
        bool passed = false;
    };

    HidHost& inner_;
    const int expected_;
    mutable std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
};

TEST(ProductionLineTest, JobsRunSideBySide) {
    LineRig rig;
    std::vector<std::shared_ptr<sim::SimLoader>> loaders;
    for (const char* port : {"2-1", "2-2", "2-3", "2-4"}) {
        loaders.push_back(rig.Plug(port));
    }
    GateHost gate(rig.host, 4);
    ProductionLine line(gate, rig.image, rig.settings);
    for (const char* port : {"2-1", "2-2", "2-3", "2-4"}) {
        line.Start(LineRig::TargetAt(port));
    }
    line.Wait();
    EXPECT_TRUE(gate.opened());
    for (const auto& r : line.Results()) {
        EXPECT_EQ(r.code, kExitOk) << r.target.port << ": " << r.message;
    }
    EXPECT_EQ(line.ExitCode(), kExitOk);
}

// What keeps a job from its end: a stop request, a block that never goes through, a loader that
// can't be opened. Each is that port's own result.
TEST(ProductionLineTest, StopTimeoutAndUnopenableEachEndTheirPort) {
    LineRig rig;
    rig.image = MakeImage(60 * 4000);
    rig.settings.writeTimeout = std::chrono::duration<double>(0.2);
    auto slow = rig.Plug("3-1");
    slow->SetLatency(1ms);
    auto stuck = rig.Plug("3-2");
    stuck->FailCommand(CMD_WRITE_BLOCK, ~std::uint64_t{0});
    rig.Plug("3-3");
    rig.host.Change("3-3", [](sim::SimInterface& i) { i.readOpenFails = true; });
    Target denied = LineRig::TargetAt("3-4");
    denied.accessible = false;
    denied.openError = {true, "Permission denied"};

    ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
    for (const auto& t :
         {LineRig::TargetAt("3-1"), LineRig::TargetAt("3-2"), LineRig::TargetAt("3-3"), denied}) {
        line.Start(t);
    }
    ASSERT_TRUE(LineRig::AwaitResults(line, 3));  // all but the slow one
    EXPECT_EQ(line.CurrentTally().running, 1u);
    EXPECT_FALSE(line.Start(LineRig::TargetAt("3-1"))) << "a second job on a busy loader";
    line.RequestStop();
    EXPECT_FALSE(line.Start(LineRig::TargetAt("3-5"))) << "no new job once stopping";
    line.Wait();
    const auto results = line.Results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(ResultAt(results, "3-1").code, kExitCancelled);
    EXPECT_FALSE(ResultAt(results, "3-1").details.burnSent);
    EXPECT_EQ(slow->Burns(), 0u);
    EXPECT_EQ(ResultAt(results, "3-2").code, kExitDeviceFailed);
    EXPECT_THAT(ResultAt(results, "3-2").message, HasSubstr("Write failed"));
    EXPECT_EQ(ResultAt(results, "3-3").code, kExitNoDevice);
    EXPECT_FALSE(ResultAt(results, "3-3").jobRan);
    EXPECT_EQ(ResultAt(results, "3-4").code, kExitNoPermission);
    EXPECT_THAT(ResultAt(results, "3-4").message, HasSubstr("Permission denied"));
    EXPECT_EQ(line.ExitCode(), kExitCancelled);
}

// Told of device changes, the line lists the loaders when they change, not on a timer (both the
// rescan and the safety net are an hour here): a plug-in is flashed, a removal ends its job at
// its next checkpoint, a block that keeps failing still ends at the write timeout, and a stop
// still ends the line, with no change told for either.
TEST(ProductionLineTest, ToldOfChangesItListsWhenTheyComeNotOnATimer) {
    LineRig rig;
    ManualDeviceChanges changes;
    rig.settings.rescanInterval = 1h;
    rig.settings.safetyNetInterval = 1h;
    rig.settings.changes = &changes;
    {
        ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
        line.Watch();
        auto a = rig.Plug("7-1");
        changes.Changed();
        ASSERT_TRUE(LineRig::AwaitResults(line, 1));
        EXPECT_EQ(ResultAt(line.Results(), "7-1").code, kExitOk);

        auto b = rig.Plug("7-2");
        b->FailCommand(CMD_WRITE_BLOCK, ~std::uint64_t{0});  // never done; no timeout in an hour
        changes.Changed();
        ASSERT_TRUE(rig.recorder.Await("started 7-2"));
        for (int i = 0; i < 2000 && b->Sends() < 10; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        b->Unplug();
        changes.Changed();
        ASSERT_TRUE(LineRig::AwaitResults(line, 2));
        EXPECT_EQ(ResultAt(line.Results(), "7-2").code, kExitDeviceFailed);
        EXPECT_THAT(ResultAt(line.Results(), "7-2").message, HasSubstr("removed"));
        EXPECT_TRUE(rig.recorder.Await("unplugged 7-2"));

        line.RequestStop();
        EXPECT_TRUE(line.WaitFor(30s));
        EXPECT_TRUE(rig.Holds(*a));
    }
    {
        rig.settings.writeTimeout = std::chrono::duration<double>(0.2);
        auto stuck = rig.Plug("7-3");
        stuck->FailCommand(CMD_WRITE_BLOCK, ~std::uint64_t{0});
        ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
        line.Start(LineRig::TargetAt("7-3"));
        ASSERT_TRUE(LineRig::AwaitResults(line, 1));
        EXPECT_EQ(ResultAt(line.Results(), "7-3").code, kExitDeviceFailed);
        EXPECT_THAT(ResultAt(line.Results(), "7-3").message, HasSubstr("Write failed"));
    }
}

// Loaders plugged in and removed over time: each is flashed once per plug-in, and one plugged in
// again is flashed again.
TEST(ProductionLineTest, WatchFlashesEachPlugInOnce) {
    LineRig rig;
    ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    EXPECT_FALSE(line.WaitFor(30ms)) << "watching ends only on a stop request";

    auto a = rig.Plug("4-1");
    ASSERT_TRUE(LineRig::AwaitResults(line, 1));
    auto b = rig.Plug("4-2");
    ASSERT_TRUE(LineRig::AwaitResults(line, 2));
    // Both stay plugged in through many scans: no second attempt.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line.Results().size(), 2u);

    a->Unplug();
    ASSERT_TRUE(rig.recorder.Await("unplugged 4-1"));  // a scan saw it gone
    a->Replug();
    ASSERT_TRUE(LineRig::AwaitResults(line, 3));
    EXPECT_EQ(ResultAt(line.Results(), "4-1", 2).code, kExitOk);
    EXPECT_EQ(a->Burns(), 2u);
    EXPECT_EQ(b->Burns(), 1u);
    EXPECT_TRUE(rig.Holds(*a));
    EXPECT_TRUE(rig.Holds(*b));

    line.RequestStop();
    EXPECT_TRUE(line.WaitFor(5s));
    const Tally tally = line.CurrentTally();
    EXPECT_EQ(tally.done, 3u);
    EXPECT_EQ(tally.failed, 0u);
    const auto events = rig.recorder.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "unplugged 4-1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished 4-1 ok"), 2);
}

// Unplugged and plugged in again between two scans, under the same path: still a new plug-in.
TEST(ProductionLineTest, WatchSeesAReplugBetweenScans) {
    LineRig rig;
    rig.settings.rescanInterval = 50ms;
    auto loader = rig.Plug("8-1");
    ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    ASSERT_TRUE(LineRig::AwaitResults(line, 1));
    ASSERT_TRUE(rig.AwaitProbes("8-1", 2));  // the line holds the first plug-in's probe handle
    loader->Unplug();
    loader->Replug();
    ASSERT_TRUE(LineRig::AwaitResults(line, 2));
    EXPECT_EQ(ResultAt(line.Results(), "8-1", 2).code, kExitOk);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(line.Results().size(), 2u);
    EXPECT_EQ(loader->Burns(), 2u);
}

// The same loader shown under another interface path (Linux moves one just plugged in from hidraw
// to the control pipe once it may open it): still the same plug-in, by its port.
TEST(ProductionLineTest, WatchKnowsALoaderByItsPort) {
    LineRig rig;
    auto loader = rig.Plug("hidraw:9");
    rig.host.Change("hidraw:9", [](sim::SimInterface& i) { i.port = "9-1"; });
    ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    ASSERT_TRUE(LineRig::AwaitResults(line, 1));
    rig.host.Change("hidraw:9", [](sim::SimInterface& i) { i.path = "usb:9-1:1.0"; });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(line.Results().size(), 1u);
    EXPECT_EQ(loader->Burns(), 1u);
}

// A loader removed mid-job and plugged in again: the first attempt ends lost, the second starts
// only then, on the fresh plug-in, and completes.
TEST(ProductionLineTest, WatchRemovalMidJobThenReplug) {
    LineRig rig;
    auto loader = rig.Plug("5-1");
    loader->SetLatency(300us);
    loader->UnplugAfterReports(15);
    ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    ASSERT_TRUE(LineRig::AwaitResults(line, 1));
    EXPECT_EQ(ResultAt(line.Results(), "5-1").code, kExitDeviceFailed);
    // Plugged in again only once a scan saw it gone: the line may have missed its probe handle
    // (taken after the job's start, which a loaded machine can delay past the removal).
    ASSERT_TRUE(rig.recorder.Await("unplugged 5-1"));
    loader->Replug();
    ASSERT_TRUE(LineRig::AwaitResults(line, 2));
    EXPECT_EQ(ResultAt(line.Results(), "5-1", 2).code, kExitOk);
    EXPECT_TRUE(rig.Holds(*loader));
}

// A loader this user may not open yet (udev's rule not applied) is told about once and flashed
// as soon as it can be opened.
TEST(ProductionLineTest, WatchWaitsForAccess) {
    LineRig rig;
    auto loader = rig.Plug("6-1");
    rig.host.Change("6-1", [](sim::SimInterface& i) { i.probeOpenFails = true; });
    // A host that names the loader without opening it, as sysfs does.
    class Naming : public HidHost {
    public:
        explicit Naming(sim::SimHost& h) : inner(h) {}
        std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
            struct Set : HidInterfaceSet {
                std::unique_ptr<HidInterfaceSet> in;
                std::optional<HidPath> Path(unsigned i, bool& end) override {
                    return in->Path(i, end);
                }
                std::optional<HidAttributes> IdsWithoutOpening(unsigned) override {
                    return HidAttributes{0x0547, 0x6686, 0};
                }
            };
            auto set = std::make_unique<Set>();
            set->in = inner.PresentInterfaces();
            return set;
        }
        HidOpenResult Open(const HidPath& p, HidAccess a) override {
            HidOpenResult opened = inner.Open(p, a);
            if (!opened.handle) {
                opened.error = {true, "Permission denied"};
            }
            return opened;
        }
        sim::SimHost& inner;
    } naming(rig.host);

    ProductionLine line(naming, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    ASSERT_TRUE(rig.recorder.Await("denied 6-1"));  // a scan saw it and could not open it
    EXPECT_TRUE(line.Results().empty());
    rig.host.Change("6-1", [](sim::SimInterface& i) { i.probeOpenFails = false; });
    ASSERT_TRUE(LineRig::AwaitResults(line, 1));
    EXPECT_EQ(ResultAt(line.Results(), "6-1").code, kExitOk);
    const auto events = rig.recorder.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "denied 6-1"), 1);
}

// Every attempt leaves its row in the report, whatever its end.
TEST(ProductionLineTest, ReportRowPerAttempt) {
    namespace fs = std::filesystem;
    const fs::path name = fs::temp_directory_path() / "vantor-line-report-test.csv";
    fs::remove(name);
    LineRig rig;
    rig.Plug("7-1")->SetVersion("=1+1");
    rig.Plug("7-2")->FailEverySend(true);
    for (const char* path : {"7-1", "7-2"}) {
        rig.host.Change(path, [](sim::SimInterface& i) { i.port = "usb:" + i.path; });
    }
    rig.settings.writeTimeout = std::chrono::duration<double>(0.1);
    std::string error;
    auto report = ReportFile::Open(name.string(), error);
    ASSERT_TRUE(report) << error;
    rig.settings.report = report.get();
    rig.settings.imageName = "fw.rom";
    rig.settings.imageSha256 = Sha256Hex(rig.image);
    {
        ProductionLine line(rig.host, rig.image, rig.settings);
        line.Watch();
        ASSERT_TRUE(LineRig::AwaitResults(line, 2));
        line.RequestStop();
    }
    report.reset();
    std::ifstream in(name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    in.close();
    fs::remove(name);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(kReportHeader) + "\r");
    std::sort(lines.begin() + 1, lines.end(), [](const std::string& x, const std::string& y) {
        return x.substr(27) < y.substr(27);  // past the time
    });
    const std::string sha = "\"" + Sha256Hex(rig.image) + "\"";
    // std::regex: GoogleTest's own is too simple for these on Windows.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("\"[0-9T:+-]+\",\"usb:7-1\",\"0547:6686\",\"'=1\\+1\",\"fw.rom\"," +
                             sha + ",\"ok\",0,[0-9.]+,1817,600\r")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("\"[0-9T:+-]+\",\"usb:7-2\",\"0547:6686\",,"
                                                      "\"fw.rom\"," +
                                                      sha + ",\"device-failed\",6,[0-9.]+,0,0\r")))
        << lines[2];
}

// Waits for the line to take n more interface sets than it had at `from`, up to a bound that only
// a hang reaches.
bool AwaitSets(const sim::SimHost& host, unsigned from, unsigned n) {
    for (int i = 0; i < 2000 && host.InterfaceSetsTaken() < from + n; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    return host.InterfaceSetsTaken() >= from + n;
}

// Scans that can't tell where a loader is (the listing fails, or a port can't be read) take no
// loader for gone and start no job; a board swapped between two scans is still a new plug-in. The
// same under the path of each transport kind.
TEST(ProductionLineTest, ScansThatCantTellLoseNoLoaderAndFlashNoneTwice) {
    struct Fault {
        const char* name;
        std::function<void(sim::SimHost&, const HidPath&)> apply;
    };
    const Fault faults[] = {
        {"the listing fails", [](sim::SimHost& h, const HidPath&) { h.FailInterfaceSets(3); }},
        {"the port can't be read",
         [](sim::SimHost& h, const HidPath& path) {
             h.Change(path, [](sim::SimInterface& i) { i.portUnreadableSets = 3; });
         }},
    };
    struct Kind {
        const char* name;
        HidPath path;
        HidPath newcomer;
    };
    const Kind kinds[] = {{"hidraw", "/dev/hidraw4", "/dev/hidraw5"},
                          {"control pipe", "usb:4-1:1.0", "usb:4-2:1.0"}};
    for (const Kind& kind : kinds) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(kind.name) + ", " + fault.name);
            LineRig rig;
            auto loader = rig.Plug(kind.path);
            rig.host.Change(kind.path, [](sim::SimInterface& i) { i.port = "4-1"; });
            loader->SetLatency(2ms);
            ProductionLine line(rig.host, rig.image, rig.settings, &rig.recorder);
            line.Watch();

            // Mid-job: the job goes on and ends done, not lost.
            for (int i = 0; i < 2000 && line.Running().empty(); ++i) {
                std::this_thread::sleep_for(1ms);
            }
            fault.apply(rig.host, kind.path);
            ASSERT_TRUE(AwaitSets(rig.host, rig.host.InterfaceSetsTaken(), 5));
            ASSERT_TRUE(LineRig::AwaitResults(line, 1));
            EXPECT_EQ(ResultAt(line.Results(), "4-1").code, kExitOk)
                << ResultAt(line.Results(), "4-1").message;
            loader->SetLatency(0ns);

            // Flashed and left in place: no second attempt on this plug-in.
            fault.apply(rig.host, kind.path);
            ASSERT_TRUE(AwaitSets(rig.host, rig.host.InterfaceSetsTaken(), 6));
            EXPECT_EQ(line.Results().size(), 1u);
            EXPECT_EQ(loader->Burns(), 1u);

            // A board plugged in while its port can't be read waits for the port, then is flashed
            // once, under its port.
            auto newcomer = std::make_shared<sim::SimLoader>();
            sim::SimInterface added{kind.newcomer, HidAttributes{0x0547, 0x6686, 0}, newcomer};
            added.port = "4-2";
            added.portUnreadableSets = 3;
            rig.host.Add(added);
            ASSERT_TRUE(LineRig::AwaitResults(line, 2));
            ASSERT_TRUE(AwaitSets(rig.host, rig.host.InterfaceSetsTaken(), 4));
            EXPECT_EQ(ResultAt(line.Results(), "4-2").code, kExitOk);
            EXPECT_EQ(newcomer->Burns(), 1u);

            // Swapped between two scans under the same path: a new plug-in, flashed.
            loader->Unplug();
            loader->Replug();
            ASSERT_TRUE(LineRig::AwaitResults(line, 3));
            EXPECT_EQ(ResultAt(line.Results(), "4-1", 2).code, kExitOk);
            ASSERT_TRUE(AwaitSets(rig.host, rig.host.InterfaceSetsTaken(), 4));
            line.RequestStop();
            EXPECT_TRUE(line.WaitFor(5s));
            EXPECT_EQ(line.Results().size(), 3u);
            EXPECT_EQ(loader->Burns(), 2u);
            EXPECT_TRUE(rig.Holds(*loader));
            EXPECT_EQ(line.ExitCode(), kExitOk);
            const auto events = rig.recorder.Events();
            EXPECT_EQ(std::count(events.begin(), events.end(), "unplugged 4-1"), 1);
        }
    }
}

// A scan that throws stops the line, and it says so: a watch that ends this way has not ended well.
TEST(ProductionLineTest, AScanThatThrowsStopsTheLineAndSaysSo) {
    class FailingHost : public sim::SimHost {
    public:
        std::unique_ptr<HidInterfaceSet> PresentInterfaces() override { throw std::bad_alloc(); }
    };
    FailingHost host;
    LineRig rig;
    ProductionLine line(host, rig.image, rig.settings, &rig.recorder);
    line.Watch();
    ASSERT_TRUE(line.WaitFor(10s));
    EXPECT_TRUE(line.StopRequested());
    EXPECT_TRUE(line.ScanFailed());
    EXPECT_TRUE(line.Results().empty());
    EXPECT_EQ(line.ExitCode(), kExitInternal);
}

// A job whose attempt throws still gets one result and one row, and the line goes on.
TEST(ProductionLineTest, AnAttemptThatThrowsEndsWithOneResult) {
    // A host whose opens throw, as an allocation that fails inside the device layer would.
    class ThrowingHost : public sim::SimHost {
    public:
        HidOpenResult Open(const HidPath& path, HidAccess access) override {
            if (access == HidAccess::Write) {
                throw std::bad_alloc();
            }
            return SimHost::Open(path, access);
        }
    };
    namespace fs = std::filesystem;
    const fs::path name = fs::temp_directory_path() / "vantor-line-throw-test.csv";
    fs::remove(name);
    ThrowingHost host;
    host.AddLoader(0x0547, 0x6686, "3-1");
    LineRig rig;
    std::string error;
    auto report = ReportFile::Open(name.string(), error);
    ASSERT_TRUE(report) << error;
    rig.settings.report = report.get();
    ProductionLine line(host, rig.image, rig.settings, &rig.recorder);
    ASSERT_TRUE(line.Start(LineRig::TargetAt("3-1")));
    ASSERT_TRUE(line.WaitFor(10s));
    report.reset();
    const std::vector<std::string> lines = TakeLines(name);
    ASSERT_EQ(lines.size(), 2u) << "the header and one row";
    EXPECT_NE(lines[1].find("\"3-1\""), std::string::npos) << lines[1];
    const auto results = line.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, kExitInternal);
    EXPECT_EQ(results[0].target.port, "3-1");
    EXPECT_EQ(results[0].message, "Out of memory.");
    EXPECT_EQ(line.ExitCode(), kExitInternal);
}

}  // namespace
}  // namespace vantor::line
