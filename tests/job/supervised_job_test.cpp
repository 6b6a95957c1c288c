/*
 * Runs whole firmware jobs against a simulated loader and checks the single result each one ends
 * with: exit code, message, byte counts and what reached the device. JobRig holds the host,
 * loader, image and watch settings, and its Run puts the loader under a watchdog, runs the job and
 * releases it again. The cases cover success, endings before the first block, removal midway and
 * an exception from the device layer.
 */
#include "job/supervised_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "image/image.h"
#include "sim/sim_host.h"
#include "tests/support/eventually.h"

namespace vantor::job {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The image is 1207 bytes: 20 whole blocks and a 7-byte tail. Blocks 2, 7, 12 and 17 stay erased,
// so 240 bytes are skipped and 967 written. The fixed seed gives the same image on every call.
std::vector<std::uint8_t> MakeImage() {
    std::vector<std::uint8_t> image(60 * 20 + 7, kErasedByte);
    std::mt19937 random(9);
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i / kBlockSize % 5 != 2) {  // every fifth block erased
            // The remainder is at most 254, so a data byte is never 0xFF and no data block can
            // pass for an erased one.
            image[i] = static_cast<std::uint8_t>(random() % 255);
        }
    }
    return image;
}

using vantor::testing::Eventually;

// A host whose opens for writing throw, as an allocation that fails inside the device layer would.
class ThrowingHost : public sim::SimHost {
public:
    // Only opens for writing throw; any other access goes to the simulated host as usual, so the
    // watchdog can still work with the device.
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        if (access == HidAccess::Write) {
            throw std::bad_alloc();
        }
        return SimHost::Open(path, access);
    }
};

// One job on a simulated loader at "5-1", watched on a quick timer.
struct JobRig {
    explicit JobRig(sim::SimHost& h) : host(h) {
        loader = host.AddLoader(0x0547, 0x6686, "5-1");
        loader->SetVersion("LDR 2.1");
        // A short rescan lets a removal be noticed within milliseconds, which keeps the tests that
        // wait for one quick.
        watch.rescanInterval = 5ms;
    }
    JobResult Run(const Target& target, const JobSettings& settings) {
        Watchdog watchdog(host, watch);
        // Progress reads the same clock as the watchdog, so times taken by the two can be
        // compared.
        Progress progress(image, watch.clock);
        // Kept in a member and not a local, so that a ready callback running inside the job can
        // look at the connection flag.
        watched = watchdog.Watch(target, progress);
        const JobResult result =
            RunSupervisedJob({host, image, watchdog, *watched, progress}, settings);
        // The watch was given a reference to the local progress, so it is released before Run
        // returns and progress is destroyed.
        watchdog.Release(watched);
        return result;
    }
    JobResult Run(const JobSettings& settings) {
        return Run(Target{"5-1", "5-1", {0x0547, 0x6686, 0}, true, {}}, settings);
    }

    sim::SimHost& host;
    std::shared_ptr<sim::SimLoader> loader;
    std::vector<std::uint8_t> image = MakeImage();
    WatchSettings watch;
    std::shared_ptr<WatchedJob> watched;  // the running job's
};

std::uint64_t BytesOf(const std::vector<std::uint8_t>& image) {
    return ImageBytesToWrite(image);
}

// The job to its end, in either wording: the same outcome, told short for the line and at length
// for flash.
TEST(SupervisedJobTest, ALoaderFlashedAndConfirmedInEitherWording) {
    for (const Wording wording : {Wording::Line, Wording::Flash}) {
        sim::SimHost host;
        JobRig rig(host);
        JobSettings settings;
        settings.wording = wording;
        settings.signature = "0xABCD1234";
        std::optional<std::string> shown;
        // The callback is handed the version read from the loader, and returning true lets the job
        // go on to write.
        settings.ready = [&](const std::optional<std::string>& version) {
            shown = version;
            return true;
        };
        const JobResult r = rig.Run(settings);
        EXPECT_EQ(r.code, kExitOk) << r.message;
        EXPECT_EQ(r.firmwareBefore, "LDR 2.1");
        EXPECT_EQ(shown, "LDR 2.1") << "asked before anything is written";
        EXPECT_TRUE(r.jobRan);
        EXPECT_EQ(r.outcome, DownloadOutcome::Finished);
        EXPECT_EQ(r.bytesWritten, BytesOf(rig.image));
        // Skipped bytes are counted too, so 967 written and 240 skipped must make up the full
        // 1207.
        EXPECT_EQ(r.bytesWritten + r.bytesSkipped, rig.image.size());
        // Reading the flash back over the whole length also checks the skipped blocks, which must
        // still read as erased.
        EXPECT_EQ(rig.loader->Flash(0, rig.image.size()), rig.image);
        EXPECT_FALSE(r.openFailed);
        if (wording == Wording::Line) {
            EXPECT_THAT(r.message, StartsWith("Done: ")) << r.message;
            EXPECT_THAT(r.message, ::testing::Not(HasSubstr("0xABCD1234")));
        } else {
            EXPECT_THAT(r.message, HasSubstr("signature 0xABCD1234 confirmed")) << r.message;
        }
    }
}

// Every way a job ends before a block is written, each with nothing sent to the loader.
TEST(SupervisedJobTest, EndsBeforeTheJobWriteNothing) {
    // The setup changes the rig, settings or target before the run, so each case differs from a
    // working job only in what it sets.
    struct Case {
        const char* name;
        std::function<void(JobRig&, JobSettings&, Target&)> setup;
        int code;
        const char* message;
        bool openFailed;
    };
    const Case cases[] = {
        {"no such interface", [](JobRig&, JobSettings&, Target& t) { t.path = "5-9"; },
         kExitNoDevice, "The loader could not be opened", true},
        {"no permission",
         [](JobRig&, JobSettings&, Target& t) {
             t.accessible = false;
             t.openError = {true, "EACCES"};
         },
         kExitNoPermission, "This user may not open the loader (EACCES).", true},
        {"not ready",
         [](JobRig&, JobSettings& s, Target&) {
             s.ready = [](const std::optional<std::string>&) { return false; };
         },
         kExitCancelled, "Cancelled before the job began: nothing was written.", false},
        {"gone while it was asked its version",
         [](JobRig& r, JobSettings& s, Target&) {
             s.ready = [&r](const std::optional<std::string>&) {
                 r.loader->Unplug();
                 // Waits until the watchdog has cleared the flag, so the job is sure to find the
                 // loader gone when the callback returns. It must return true here: false would
                 // end the job as cancelled, like the case before.
                 return Eventually([&] { return !r.watched->flags.connected.load(); });
             };
         },
         kExitDeviceFailed, "Device lost before the job began: nothing was written.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimHost host;
        JobRig rig(host);
        JobSettings settings;
        Target target{"5-1", "5-1", {0x0547, 0x6686, 0}, true, {}};
        c.setup(rig, settings, target);
        const JobResult r = rig.Run(target, settings);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.message, HasSubstr(c.message));
        // The field is optional and is filled only when the open itself failed, so a refusal or a
        // lost device must leave it empty.
        EXPECT_EQ(r.openFailed.has_value(), c.openFailed);
        EXPECT_FALSE(r.jobRan);
        EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK), 0u);
        EXPECT_EQ(rig.loader->Burns(), 0u);
    }
}

// A loader pulled mid-job ends it as removed, through the watchdog; a job that throws ends with
// kExitInternal and a sentence, never with the exception.
TEST(SupervisedJobTest, RemovedMidJobOrThrownEndsWithOneResult) {
    {
        sim::SimHost host;
        JobRig rig(host);
        rig.loader->SetLatency(200us);
        // The loader vanishes after twelve reports, late enough that the job has begun and jobRan
        // is true, but before the burn.
        rig.loader->UnplugAfterReports(12);
        const JobResult r = rig.Run(JobSettings{});
        EXPECT_EQ(r.code, kExitDeviceFailed);
        EXPECT_THAT(r.message, StartsWith("Device lost: the loader was removed.")) << r.message;
        EXPECT_TRUE(r.jobRan);
        EXPECT_EQ(rig.loader->Burns(), 0u);
    }
    // The exception comes from the open for writing, so the job never counts as run. The exit code
    // is the same in both wordings and only the sentence differs.
    for (const Wording wording : {Wording::Line, Wording::Flash}) {
        ThrowingHost host;
        JobRig rig(host);
        JobSettings settings;
        settings.wording = wording;
        const JobResult r = rig.Run(settings);
        EXPECT_EQ(r.code, kExitInternal);
        EXPECT_EQ(r.message, wording == Wording::Line
                                 ? "Out of memory."
                                 : "Out of memory: vantor-cli could not get the memory it needed.");
        EXPECT_FALSE(r.jobRan);
    }
}

}  // namespace
}  // namespace vantor::job
