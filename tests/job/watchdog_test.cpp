/*
 * Runs the watchdog against simulated loaders and checks which jobs it ends, for what cause, and
 * what it reports. Each test hands it a host, settings and a Recorder, then registers jobs by port
 * together with their Progress. The watchdog works in the background, so a test changes the host,
 * the clock or a flag, waits until the effect shows or enough looks have passed, and only then
 * checks the latches and flags of the jobs. The hooks in the settings double as counters for those
 * waits.
 */
#include "job/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_host.h"
#include "tests/support/eventually.h"

namespace vantor::job {
namespace {

using namespace std::chrono_literals;

using vantor::testing::Eventually;

// What the watchdog tells, one line per event.
class Recorder : public WatchEvents {
public:
    void Removed(const Target& t) override { Note("removed " + t.port); }
    void WriteTimedOut(const Target& t) override { Note("timeout " + t.port); }
    void Interrupted() override { Note("interrupted"); }
    void Failed(const std::string& why) override { Note("failed " + why); }

    // Returns a copy made under the lock, so a test can search or compare it while the watchdog
    // goes on adding events.
    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Polls for an exact match of the whole line. It does not remove the event, so a later
    // comparison of the full list still sees it.
    bool Await(const std::string& event) const {
        return Eventually([&] {
            const auto events = Events();
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }

private:
    void Note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

const std::vector<std::uint8_t> kImage(60 * 8, 0x42);

// The port string fills both leading fields, so the events of a job can be told apart by the port
// given here.
Target At(const std::string& port) {
    return Target{port, port, {0x0547, 0x6686, 0}, true, {}};
}

// Several jobs under one watchdog, told of changes or not: only the job whose loader was pulled
// hears of it, once, and stays removed when the loader comes back.
TEST(WatchdogTest, ARemovalReachesItsJobOnlyAndAReplugNeverUndoesIt) {
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "told of changes" : "on the timer");
        sim::SimHost host;
        auto pulled = host.AddLoader(0x0547, 0x6686, "1-1");
        host.AddLoader(0x0547, 0x6686, "1-2");
        ManualDeviceChanges changes;
        std::atomic<int> listings{0};
        WatchSettings settings;
        settings.changes = told ? &changes : nullptr;
        // When told of changes, both intervals are an hour, so only Changed() can bring a new
        // listing within the test. On the timer, the watchdog has no change source and the 5 ms
        // interval does the work; Changed() then reaches nobody.
        settings.rescanInterval = told ? 1h : 5ms;
        settings.safetyNetInterval = 1h;
        settings.afterListing = [&](const Sighting& seen) {
            EXPECT_TRUE(seen.whole);
            ++listings;
        };
        Recorder recorder;
        Watchdog watchdog(host, settings, &recorder);
        Progress p1(kImage, settings.clock), p2(kImage, settings.clock);
        auto first = watchdog.Watch(At("1-1"), p1);
        auto second = watchdog.Watch(At("1-2"), p2);
        // At least one listing has to be finished before the unplug, so the loader disappears from
        // a watch that is already running.
        ASSERT_TRUE(Eventually([&] { return listings.load() > 0; }));

        pulled->Unplug();
        changes.Changed();
        ASSERT_TRUE(recorder.Await("removed 1-1"));
        EXPECT_FALSE(first->flags.connected.load());
        EXPECT_TRUE(second->flags.connected.load());

        pulled->Replug();
        // Two listings more: the second began after the first, which ended after the replug.
        for (int i = 0; i < 2; ++i) {
            // Read before the change is announced, so that the wait needs a listing finished after
            // this point.
            const int seen = listings.load();
            changes.Changed();
            ASSERT_TRUE(Eventually([&] { return listings.load() > seen; }));
        }
        EXPECT_FALSE(first->flags.connected.load()) << "a replugged loader never resumes a job";
        // The exact list also proves that the later listings did not report the removal again and
        // that the second job caused no event.
        EXPECT_EQ(recorder.Events(), std::vector<std::string>{"removed 1-1"});
        EXPECT_EQ(first->stop.cause(), StopCause::None) << "a removal is no stop";
        // p1 and p2 are declared after the watchdog and are destroyed before it. The watchdog
        // follows the progress of the jobs it watches, so both are released while their Progress
        // still exists.
        watchdog.Release(first);
        watchdog.Release(second);
    }
}

// The write timeout, on an injected clock: only a job that writes can run out of time, a block
// counts from the first look that sees it, and the job ends once, at the deadline.
TEST(WatchdogTest, TheWriteTimeoutEndsOnlyAStalledWritingJob) {
    sim::SimHost host;
    for (const char* port : {"2-1", "2-2", "2-3"}) {
        host.AddLoader(0x0547, 0x6686, port);
    }
    // Atomic because the clock is also read from the watchdog's side while the test moves it.
    std::atomic<std::int64_t> ms{0};
    const Clock clock = [&] { return SteadyTime(std::chrono::milliseconds(ms.load())); };
    std::atomic<int> looks{0};
    WatchSettings settings;
    settings.clock = clock;
    settings.rescanInterval = 5ms;
    settings.writeTimeout = 2s;
    settings.interrupted = [&] {
        ++looks;  // asked at every look
        return false;
    };
    Recorder recorder;
    Watchdog watchdog(host, settings, &recorder);
    const auto looked = [&] {
        // Waits for two more looks. The first may have begun before the test's last change, but
        // the second began after the first ended and so must have seen it.
        const int from = looks.load();
        return Eventually([&] { return looks.load() >= from + 2; });
    };
    Progress writing(kImage, clock), opening(kImage, clock), burning(kImage, clock);
    auto stalled = watchdog.Watch(At("2-1"), writing);
    auto idle = watchdog.Watch(At("2-2"), opening);
    auto burned = watchdog.Watch(At("2-3"), burning);
    writing.Advanced(STATE_DOWNLOADING, 0);  // begins at 0 ms
    burning.Advanced(STATE_DOWNLOADING, 0);
    // This job has left the writing state, so its deadline no longer applies, however long the
    // burn takes.
    burning.Advanced(STATE_BURNING, 0);

    ms = 1900;
    ASSERT_TRUE(looked());
    writing.Advanced(STATE_DOWNLOADING, 0);  // a block, seen at 1900 ms
    // The block must be seen before the clock moves on. If the first look to see it came at 3800
    // ms, the deadline would be 5800 ms and no timeout would come at 3900 ms.
    ASSERT_TRUE(looked());
    // Past the first deadline of 0 + 2000 ms, but short of the new one at 1900 + 2000 = 3900 ms.
    ms = 3800;
    ASSERT_TRUE(looked());
    EXPECT_EQ(stalled->stop.cause(), StopCause::None) << "the block moved the deadline";
    ms = 3900;
    ASSERT_TRUE(recorder.Await("timeout 2-1"));
    EXPECT_EQ(stalled->stop.cause(), StopCause::WriteTimeout);
    EXPECT_TRUE(stalled->flags.cancel.load());
    // Far beyond any deadline, so a job wrongly held to the timeout would show it now, and a
    // second report for the stalled job would break the event list below.
    ms = 60000;
    ASSERT_TRUE(looked());
    EXPECT_EQ(idle->stop.cause(), StopCause::None) << "not writing yet";
    EXPECT_EQ(burned->stop.cause(), StopCause::None) << "writing is over";
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"timeout 2-1"});
    for (const auto& job : {stalled, idle, burned}) {
        watchdog.Release(job);
    }
}

// A stop reaches every job, and those watched later, as its first cause: a later one changes
// nothing. An interrupt is a stop that the watchdog tells once.
TEST(WatchdogTest, AStopIsEachJobsFirstCause) {
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "asked to stop");
        sim::SimHost host;
        for (const char* port : {"3-1", "3-2", "3-3"}) {
            host.AddLoader(0x0547, 0x6686, port);
        }
        std::atomic<bool> pressed{false};
        WatchSettings settings;
        settings.rescanInterval = 5ms;
        settings.interrupted = [&] { return pressed.load(); };
        Recorder recorder;
        Watchdog watchdog(host, settings, &recorder);
        Progress p1(kImage, settings.clock), p2(kImage, settings.clock), p3(kImage, settings.clock);
        auto a = watchdog.Watch(At("3-1"), p1);
        auto b = watchdog.Watch(At("3-2"), p2);
        // Takes the latch of this job before the stop arrives; the stop must then leave its cause
        // alone.
        ASSERT_TRUE(a->stop.Cancel(StopCause::WriteTimeout));
        if (interrupt) {
            pressed = true;
            // The interrupt is noticed only when the watchdog next asks, hence the wait.
            // RequestStop in the other branch has to take effect before it returns, as the checks
            // follow at once.
            ASSERT_TRUE(Eventually([&] { return b->stop.cause() != StopCause::None; }));
        } else {
            watchdog.RequestStop();
        }
        EXPECT_EQ(a->stop.cause(), StopCause::WriteTimeout);
        EXPECT_EQ(b->stop.cause(), StopCause::Stopped);
        EXPECT_TRUE(b->flags.cancel.load());
        auto late = watchdog.Watch(At("3-3"), p3);
        EXPECT_EQ(late->stop.cause(), StopCause::Stopped);
        if (interrupt) {
            ASSERT_TRUE(recorder.Await("interrupted"));
        }
        watchdog.Stop();
        // A stop the caller asked for is not reported back as an event; only the interrupt is, and
        // once for all jobs.
        EXPECT_EQ(recorder.Events().size(), interrupt ? 1u : 0u);
    }
}

// A watch that fails, in its listing or in the line's work after it, ends every job with
// StopCause::Failed and says why; a job watched later ends at once.
TEST(WatchdogTest, AFailingWatchEndsEveryJob) {
    class FailingHost : public sim::SimHost {
    public:
        // Every listing throws. The reason expected for it is the plain text "out of memory",
        // whereas a runtime_error is reported with its own message.
        std::unique_ptr<HidInterfaceSet> PresentInterfaces() override { throw std::bad_alloc(); }
    };
    struct Case {
        const char* name;
        bool hostFails;
        const char* why;
    };
    for (const Case c : {Case{"the listing", true, "out of memory"},
                         Case{"the work after it", false, "no room"}}) {
        SCOPED_TRACE(c.name);
        FailingHost failing;
        sim::SimHost healthy;
        for (const char* port : {"4-1", "4-2", "4-3"}) {
            healthy.AddLoader(0x0547, 0x6686, port);
        }
        WatchSettings settings;
        settings.rescanInterval = 5ms;
        // Set in both cases, but with the failing host the listing throws first, so its reason is
        // the one expected.
        settings.afterListing = [](const Sighting&) { throw std::runtime_error("no room"); };
        Recorder recorder;
        Watchdog watchdog(c.hostFails ? static_cast<HidHost&>(failing) : healthy, settings,
                          &recorder);
        Progress p1(kImage, settings.clock), p2(kImage, settings.clock), p3(kImage, settings.clock);
        auto a = watchdog.Watch(At("4-1"), p1);
        auto b = watchdog.Watch(At("4-2"), p2);
        ASSERT_TRUE(recorder.Await(std::string("failed ") + c.why));
        EXPECT_TRUE(watchdog.Failed());
        EXPECT_EQ(watchdog.Failure(), c.why);
        // The third job is registered only after the failure was reported, and it is checked
        // without a wait: it has to come back from Watch already ended.
        for (const auto& job : {a, b, watchdog.Watch(At("4-3"), p3)}) {
            EXPECT_EQ(job->stop.cause(), StopCause::Failed);
            EXPECT_TRUE(job->flags.cancel.load());
        }
        watchdog.Stop();
        // Three jobs were ended, but the failure belongs to the watch and is told once.
        EXPECT_EQ(recorder.Events().size(), 1u);
    }
}

}  // namespace
}  // namespace vantor::job
