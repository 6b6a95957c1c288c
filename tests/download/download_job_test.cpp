#include "download/download_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "device/discovery.h"
#include "tests/download/job_rig.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::Final;
using testing::ImageOfBlocks;
using testing::JobEvent;
using testing::JobRig;
using testing::Note;
using testing::State;
using Commands = std::vector<std::string>;
using Events = std::vector<JobEvent>;

// The device's flash from 0 to the end of the image's last block: the image, padded with 0xFF.
void ExpectFlashHoldsImage(const JobRig& rig, const std::vector<std::uint8_t>& image) {
    const std::size_t blocks = (image.size() + kBlockSize - 1) / kBlockSize;
    std::vector<std::uint8_t> expected = image;
    expected.resize(blocks * kBlockSize + kBlockSize, kErasedByte);  // one block more, untouched
    EXPECT_EQ(rig.loader->Flash(0, expected.size()), expected);
    EXPECT_EQ(rig.loader->ProtocolErrors(), std::vector<std::string>{});
}

TEST(DownloadJobTest, MessagesAndReports) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        unsigned signatureAfterPolls;  // 0: never right
        Commands commands;
        Events events;
    };
    const Case cases[] = {
        {"all 0xFF, a multiple of 60: no block report",
         std::vector<std::uint8_t>(120, 0xFF),
         1,
         {"burn", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_BURNING, 0), Final(STATE_FINISHED)}},
        {"blocks 0 and 1, 2 erased, 3",
         ImageOfBlocks({true, true, false, true}),
         1,
         {"set 0", "write 0", "write 60", "set 180", "write 180", "burn", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 60),
          State(STATE_DOWNLOADING, 180), State(STATE_BURNING, 0), Final(STATE_FINISHED)}},
        {"one block of 60: downloading 0 twice",
         ImageOfBlocks({true}),
         1,
         {"set 0", "write 0", "burn", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0), State(STATE_BURNING, 0),
          Final(STATE_FINISHED)}},
        {"empty image: burn and polls all the same",
         {},
         1,
         {"burn", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_BURNING, 0), Final(STATE_FINISHED)}},
        {"signature never right: three polls, then finished",
         ImageOfBlocks({true}),
         0,
         {"set 0", "write 0", "burn", "signature", "signature", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0), State(STATE_BURNING, 0),
          Final(STATE_FINISHED)}},
        {"signature right at the second poll",
         ImageOfBlocks({true}),
         2,
         {"set 0", "write 0", "burn", "signature", "signature"},
         {State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0), State(STATE_BURNING, 0),
          Final(STATE_FINISHED)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig rig;
        rig.loader->SignatureAfterPolls(c.signatureAfterPolls);
        EXPECT_EQ(rig.Run(c.image), DownloadOutcome::Finished);
        EXPECT_EQ(rig.Commands(), c.commands);
        EXPECT_EQ(rig.events.Events(), c.events);
        EXPECT_EQ(rig.details.signatureMatched, c.signatureAfterPolls != 0);
        EXPECT_FALSE(rig.flags.running.load());
        ExpectFlashHoldsImage(rig, c.image);
    }
}

// An image that starts erased has the signature 0xFFFFFFFF, which is also what a failed fetch
// reads as. A device that gives no answer must never confirm it: all three polls, no match, and
// the dialog's flow still ends finished.
TEST(DownloadJobTest, SilentDeviceNeverConfirmsAnImageThatStartsErased) {
    std::vector<std::uint8_t> image(120, 0x01);
    std::fill(image.begin(), image.begin() + 4, 0xFF);
    struct Case {
        const char* name;
        std::function<void(sim::SimLoader&)> silence;
        bool burnDelivered;
    };
    const Case cases[] = {
        {"fetches fail", [](sim::SimLoader& l) { l.FailFetches(true); }, true},
        {"unplugged before the burn", [](sim::SimLoader& l) { l.UnplugAfterReports(3); }, false},
        {"unplugged after the burn", [](sim::SimLoader& l) { l.UnplugAfterReports(4); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig rig;
        c.silence(*rig.loader);
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Finished);
        EXPECT_FALSE(rig.details.signatureMatched);
        EXPECT_EQ(rig.details.signaturePolls, 3u);
        EXPECT_EQ(rig.details.signatureAnswers, 0u);
        EXPECT_TRUE(rig.details.burnSent);
        EXPECT_EQ(rig.details.burnDelivered, c.burnDelivered);
        EXPECT_EQ(rig.events.Events().back(), Final(STATE_FINISHED));
    }
}

TEST(DownloadJobTest, PollsArePausedTenMilliseconds) {
    JobRig rig;
    rig.loader->SignatureAfterPolls(0);
    const auto image = ImageOfBlocks({true});
    rig.Run(image);
    std::vector<std::chrono::steady_clock::time_point> sends;  // burn, then the three polls
    for (const auto& entry : rig.loader->Log()) {
        if (entry.direction == sim::Direction::Out &&
            (entry.bytes[1] == CMD_BURN || entry.bytes[1] == CMD_READ_SIGNATURE)) {
            sends.push_back(entry.when);
        }
    }
    ASSERT_EQ(sends.size(), 4u);
    for (std::size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GE(sends[i] - sends[i - 1], 10ms) << "pause before poll " << i;
    }
}

// Bytes beyond the end of a short image: erased, for the signature, the erased-block test and the
// payload. A signature taken with any other filler misses all three polls.
TEST(DownloadJobTest, ShortAndOddImagesArePaddedWithErasedBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        Commands commands;
    };
    std::vector<std::uint8_t> oddTail = ImageOfBlocks({true, false});
    oddTail.resize(61 + 60 + 7);  // block 2: 7 data bytes; block 1 erased
    oddTail[120] = 0x00;
    std::vector<std::uint8_t> erasedTail(125, 0x42);
    std::fill(erasedTail.begin() + 120, erasedTail.end(), 0xFF);
    const Case cases[] = {
        {"one byte", {0x12}, {"set 0", "write 0", "burn", "signature"}},
        {"three bytes", {0x12, 0x34, 0x56}, {"set 0", "write 0", "burn", "signature"}},
        {"three erased bytes", {0xFF, 0xFF, 0xFF}, {"burn", "signature"}},
        {"partial last block with data",
         oddTail,
         {"set 0", "write 0", "set 120", "write 120", "burn", "signature"}},
        {"partial last block all 0xFF: skipped",
         erasedTail,
         {"set 0", "write 0", "write 60", "burn", "signature"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig rig;
        EXPECT_EQ(rig.Run(c.image), DownloadOutcome::Finished);
        EXPECT_EQ(rig.Commands(), c.commands);
        EXPECT_TRUE(rig.details.signatureMatched);
        EXPECT_EQ(rig.details.signaturePolls, 1u);
        ExpectFlashHoldsImage(rig, c.image);
    }
}

TEST(DownloadJobTest, RandomImagesWithErasedGapsLandInFlash) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 random(seed);
        const std::size_t length = 60 * (50 + random() % 100) + random() % 60;
        std::vector<std::uint8_t> image(length);
        for (auto& b : image) {
            b = static_cast<std::uint8_t>(random());
        }
        // Erased runs of one to five blocks, and blocks with a single non-0xFF byte at either end.
        for (std::size_t block = 0; block * 60 < length; ++block) {
            const unsigned pick = random() % 6;
            const std::size_t begin = block * 60, end = std::min(length, begin + 60);
            if (pick <= 1) {
                const std::size_t runEnd = std::min(length, begin + 60 * (1 + random() % 5));
                std::fill(image.begin() + begin, image.begin() + runEnd, 0xFF);
                block = (runEnd - 1) / 60;
            } else if (pick == 2) {
                std::fill(image.begin() + begin, image.begin() + end, 0xFF);
                image[random() % 2 ? begin : end - 1] = 0xFE;
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", length " + std::to_string(length));

        // What the device must see: each data block, a set-address before each run of them.
        std::vector<std::int32_t> progress = {0};
        std::size_t setAddresses = 0;
        bool previousWritten = false;
        for (std::size_t offset = 0; offset < length; offset += 60) {
            const auto end = image.begin() + std::min(length, offset + 60);
            const bool written =
                std::any_of(image.begin() + offset, end, [](std::uint8_t b) { return b != 0xFF; });
            if (written) {
                progress.push_back(static_cast<std::int32_t>(offset));
                setAddresses += previousWritten ? 0 : 1;
            }
            previousWritten = written;
        }

        JobRig rig;
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Finished);
        ExpectFlashHoldsImage(rig, image);
        std::vector<std::int32_t> posted;
        for (const auto& e : rig.events.Events()) {
            if (e.kind == JobEvent::Kind::State && e.code == STATE_DOWNLOADING) {
                posted.push_back(e.argument);
            }
        }
        EXPECT_EQ(posted, progress);
        EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK), progress.size() - 1);
        EXPECT_EQ(rig.loader->CommandCount(CMD_SET_ADDRESS), setAddresses);
        EXPECT_EQ(rig.details.blocksWritten + rig.details.blocksSkipped, (length + 59) / 60);
    }
}

TEST(DownloadJobTest, FailedWriteIsRetriedAtOnceWithoutSetAddress) {
    for (std::uint64_t failures : {1u, 7u}) {
        SCOPED_TRACE(std::to_string(failures) + " failures");
        JobRig rig;
        rig.loader->FailCommand(CMD_WRITE_BLOCK, failures);
        const auto image = ImageOfBlocks({true, true});
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Finished);
        // Every attempt, failed or not, in order: nothing between the failures and the success.
        Commands attempts;
        for (const auto& entry : rig.loader->Log()) {
            if (entry.direction == sim::Direction::Out && entry.bytes[1] != CMD_READ_SIGNATURE) {
                attempts.push_back(std::string(entry.ok ? "" : "failed ") +
                                   (entry.bytes[1] == CMD_SET_ADDRESS   ? "set"
                                    : entry.bytes[1] == CMD_WRITE_BLOCK ? "write"
                                                                        : "burn"));
            }
        }
        Commands expected = {"set"};
        expected.insert(expected.end(), failures, "failed write");
        expected.insert(expected.end(), {"write", "write", "burn"});
        EXPECT_EQ(attempts, expected);
        EXPECT_EQ(rig.details.writeRetries, failures);
        EXPECT_EQ(
            rig.events.Events(),
            (Events{State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0),
                    State(STATE_DOWNLOADING, 60), State(STATE_BURNING, 0), Final(STATE_FINISHED)}));
        ExpectFlashHoldsImage(rig, image);
    }
}

// Forwards to a real handle and lets a test act on every output report the job sends.
class HookedHandle : public HidHandle {
public:
    HookedHandle(std::shared_ptr<HidHandle> inner, std::function<void(std::uint8_t)> onSend)
        : inner_(std::move(inner)), onSend_(std::move(onSend)) {}
    std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->SetOutputReport(report);
        onSend_(report[kCommandOffset]);
        return ok;
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        return inner_->GetInputReport(report);
    }

private:
    std::shared_ptr<HidHandle> inner_;
    std::function<void(std::uint8_t)> onSend_;
};

// The command line's pause comes before each new attempt at a failed block, told how many times in
// a row that block has failed; a block that goes through starts the count again. Without a pause
// (the dialog's job) the retries follow at once, as the test above shows.
TEST(DownloadJobTest, TheCallersPauseComesBeforeEachRetryOfAFailedBlock) {
    JobRig rig;
    rig.loader->FailCommand(CMD_WRITE_BLOCK, 3);
    int writes = 0;
    rig.device.writeHandle.store(
        std::make_shared<HookedHandle>(rig.device.writeHandle.load(), [&](std::uint8_t command) {
            if (command == CMD_WRITE_BLOCK && ++writes == 4) {
                rig.loader->FailCommand(CMD_WRITE_BLOCK, 2);  // block 0 went in: block 1 fails
            }
        }));
    std::vector<std::uint64_t> pauses;
    const auto image = ImageOfBlocks({true, true});
    const DownloadJob job{image, rig.device, rig.flags, rig.events,
                          [&](std::uint64_t failures) { pauses.push_back(failures); }};
    EXPECT_EQ(RunDownloadJob(job, &rig.details), DownloadOutcome::Finished);
    EXPECT_EQ(pauses, (std::vector<std::uint64_t>{1, 2, 3, 1, 2}));
    EXPECT_EQ(rig.details.writeRetries, 5u);
    ExpectFlashHoldsImage(rig, image);

    // The pause doubles from 25 us and stops at 400 us, under the millisecond a report takes.
    const std::pair<std::uint64_t, long> backoff[] = {
        {0, 0}, {1, 25}, {2, 50}, {4, 200}, {5, 400}, {6, 400}, {UINT64_MAX, 400}};
    for (const auto& [failures, micros] : backoff) {
        EXPECT_EQ(RetryBackoffFor(failures).count(), micros) << failures;
    }
}

TEST(DownloadJobTest, CancelWhileWritesKeepFailingEndsAtTheNextFailedAttempt) {
    JobRig rig;
    rig.loader->FailCommand(CMD_WRITE_BLOCK, 1'000'000);
    int attempts = 0;
    rig.device.writeHandle.store(
        std::make_shared<HookedHandle>(rig.device.writeHandle.load(), [&](std::uint8_t command) {
            if (command == CMD_WRITE_BLOCK && ++attempts == 20) {
                rig.flags.cancel.store(true);
            }
        }));
    EXPECT_EQ(rig.Run(ImageOfBlocks({true, true})), DownloadOutcome::Aborted);
    EXPECT_EQ(attempts, 20);
    EXPECT_EQ(rig.events.Events(),
              (Events{State(STATE_DOWNLOADING, 0), Note(), Final(STATE_IDLE)}));
    EXPECT_EQ(rig.loader->Burns(), 0u);
}

TEST(DownloadJobTest, UnplugWhileWritingAbortsWithoutNote) {
    JobRig rig;
    rig.loader->UnplugAfterReports(10);
    // The window's rescan: it notices the device is gone and clears connected.
    std::thread rescan([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (rig.loader->Present() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        rig.flags.connected.store(false);
    });
    const auto outcome = rig.Run(
        ImageOfBlocks({true, true, true, true, true, true, true, true, true, true, true, true}));
    rescan.join();
    EXPECT_EQ(outcome, DownloadOutcome::Aborted);
    const auto events = rig.events.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(rig.events.Count(JobEvent::Kind::Note), 0u);
    EXPECT_EQ(events.back(), Final(STATE_IDLE));
    EXPECT_FALSE(events.back().running);
    EXPECT_EQ(rig.loader->Burns(), 0u);
}

// The flags a checkpoint reads, flipped at an exact moment of the job.
TEST(DownloadJobTest, Checkpoints) {
    struct Case {
        const char* name;
        JobEvent at;  // the event after which the flags flip
        bool cancel;
        bool disconnect;
        unsigned signatureAfterPolls;
        DownloadOutcome outcome;
        Events events;
        Commands commands;
    };
    const auto head = Events{State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0),
                             State(STATE_DOWNLOADING, 60)};
    const auto concat = [](auto a, std::initializer_list<typename decltype(a)::value_type> b) {
        a.insert(a.end(), b);
        return a;
    };
    const Commands written = {"set 0", "write 0", "write 60"};
    const Commands burned = {"set 0", "write 0", "write 60", "write 120", "burn"};
    const Case cases[] = {
        {"cancel while connected: note, then idle", State(STATE_DOWNLOADING, 60), true, false, 1,
         DownloadOutcome::Aborted, concat(head, {Note(), Final(STATE_IDLE)}), written},
        {"unplugged: no note", State(STATE_DOWNLOADING, 60), false, true, 1,
         DownloadOutcome::Aborted, concat(head, {Final(STATE_IDLE)}), written},
        {"cancel and unplugged: connected is tested first, no note", State(STATE_DOWNLOADING, 60),
         true, true, 1, DownloadOutcome::Aborted, concat(head, {Final(STATE_IDLE)}), written},
        {"cancel during verification: stopped, nothing more", State(STATE_BURNING, 0), true, false,
         0, DownloadOutcome::Stopped,
         concat(head, {State(STATE_DOWNLOADING, 120), State(STATE_BURNING, 0)}),
         concat(burned, {"signature"})},
        {"unplug during verification: stopped", State(STATE_BURNING, 0), false, true, 0,
         DownloadOutcome::Stopped,
         concat(head, {State(STATE_DOWNLOADING, 120), State(STATE_BURNING, 0)}),
         concat(burned, {"signature"})},
        {"cancel during verification, first poll right: finished", State(STATE_BURNING, 0), true,
         false, 1, DownloadOutcome::Finished,
         concat(head,
                {State(STATE_DOWNLOADING, 120), State(STATE_BURNING, 0), Final(STATE_FINISHED)}),
         concat(burned, {"signature"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRig rig;
        rig.loader->SignatureAfterPolls(c.signatureAfterPolls);
        bool flipped = false;
        rig.events.onEvent = [&](const JobEvent& e) {
            if (!flipped && e == c.at) {
                flipped = true;
                rig.flags.cancel.store(c.cancel);
                rig.flags.connected.store(!c.disconnect);
            }
        };
        EXPECT_EQ(rig.Run(ImageOfBlocks({true, true, true})), c.outcome);
        EXPECT_EQ(rig.events.Events(), c.events);
        EXPECT_EQ(rig.Commands(), c.commands);
        EXPECT_FALSE(rig.flags.running.load());
    }
}

// A job on a row-3 loader found by a scan, with the window's rescan at hand: connected becomes the
// scan's result, as a device-change notification makes it.
struct ScannedJobRig {
    sim::SimHost host;
    std::shared_ptr<sim::SimLoader> loader = host.AddLoader(0x152A, 0x85D5, "row3");
    std::shared_ptr<sim::SimLoader> rowOne;  // plugged in during the job, if at all
    LoaderDevice device{host};
    JobFlags flags;
    testing::RecordingEvents events{flags};
    DownloadDetails details;

    ScannedJobRig() {
        Rescan();
        flags.running.store(true);
    }
    void Rescan() { flags.connected.store(FindLoaderDevice(device)); }
    DownloadOutcome Run(std::span<const std::uint8_t> image) {
        return RunDownloadJob(DownloadJob{image, device, flags, events}, &details);
    }
    // Reports the row-1 loader received: none may come from the job.
    std::size_t RowOneReports() const { return rowOne ? rowOne->LogSize() : 0; }
};

// What happens to the job's device meanwhile, at one moment of the job.
struct DeviceEvent {
    const char* name;
    std::function<void(ScannedJobRig&)> happen;
    bool note;  // the window's scan still finds a loader: connected stays true
};

const DeviceEvent kCancel = {"cancel", [](ScannedJobRig& r) { r.flags.cancel.store(true); }, true};
const DeviceEvent kRemoved = {"removed",
                              [](ScannedJobRig& r) {
                                  r.loader->Unplug();
                                  r.Rescan();
                              },
                              false};
const DeviceEvent kRowOnePluggedIn = {"a row-1 loader plugged in",
                                      [](ScannedJobRig& r) {
                                          r.rowOne = r.host.AddLoader(0x0547, 0x6686, "row1");
                                          r.Rescan();
                                      },
                                      true};
const DeviceEvent kReplugOneScan = {"unplugged and replugged, one scan",
                                    [](ScannedJobRig& r) {
                                        r.loader->Unplug();
                                        r.loader->Replug();
                                        r.Rescan();
                                    },
                                    true};
const DeviceEvent kReplugTwoScans = {"unplugged, scanned, replugged, scanned",
                                     [](ScannedJobRig& r) {
                                         r.loader->Unplug();
                                         r.Rescan();
                                         r.loader->Replug();
                                         r.Rescan();
                                     },
                                     true};

// A scan that moves the record to another loader, or to the same one replugged (its staged blocks
// are gone), ends the job at its next checkpoint as a removal does: nothing more reaches either
// loader from the job, nothing is burned, and as connected stays true the operator gets the note.
TEST(DownloadJobBindingTest, AJobEndsWhenAScanReplacesItsDevice) {
    const auto image = ImageOfBlocks({true, true, true, true});
    for (const DeviceEvent& change : {kRowOnePluggedIn, kReplugOneScan, kReplugTwoScans}) {
        SCOPED_TRACE(change.name);
        ScannedJobRig rig;
        std::size_t logAtChange = 0;
        rig.events.onEvent = [&](const JobEvent& e) {
            if (e == State(STATE_DOWNLOADING, 60)) {
                change.happen(rig);
                logAtChange = rig.loader->LogSize();
            }
        };
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Aborted);
        EXPECT_EQ(rig.events.Events(),
                  (Events{State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 0),
                          State(STATE_DOWNLOADING, 60), Note(), Final(STATE_IDLE)}));
        EXPECT_TRUE(rig.details.deviceReplaced);
        EXPECT_EQ(rig.loader->LogSize(), logAtChange) << "nothing after the change";
        EXPECT_EQ(rig.RowOneReports(), 0u);
        EXPECT_EQ(rig.loader->Burns(), 0u);
        EXPECT_EQ(rig.loader->ProtocolErrors(), std::vector<std::string>{});
    }
}

// A device-change notification about some other device rescans and finds the job's loader again:
// fresh handles to the same interface, while the job's own still reach it. The job carries on.
TEST(DownloadJobBindingTest, ARescanThatFindsTheSameLoaderLeavesTheJobAlone) {
    const auto image = ImageOfBlocks({true, true, false, true});
    ScannedJobRig rig;
    rig.host.Add(sim::SimInterface{"mouse", HidAttributes{0x046D, 0xC077, 1}, nullptr});
    rig.events.onEvent = [&](const JobEvent& e) {
        if (e.code == STATE_DOWNLOADING || e.code == STATE_BURNING) {
            rig.Rescan();
        }
    };
    rig.loader->SignatureAfterPolls(2);
    EXPECT_EQ(rig.Run(image), DownloadOutcome::Finished);
    EXPECT_TRUE(rig.details.signatureMatched);
    EXPECT_FALSE(rig.details.deviceReplaced);
    EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
    EXPECT_EQ(rig.events.Events().back(), Final(STATE_FINISHED));
}

// After the burn a replacement stops the polls as a removal does: no note, no final message, and
// no poll reaches the new handles.
TEST(DownloadJobBindingTest, AReplacementDuringThePollsStopsTheJob) {
    for (const DeviceEvent& change : {kRowOnePluggedIn, kReplugOneScan}) {
        SCOPED_TRACE(change.name);
        ScannedJobRig rig;
        rig.loader->SignatureAfterPolls(0);
        std::size_t polls = 0;
        rig.events.onEvent = [&](const JobEvent& e) {
            if (e == State(STATE_BURNING, 0)) {
                change.happen(rig);
                polls = rig.loader->CommandCount(CMD_READ_SIGNATURE);
            }
        };
        EXPECT_EQ(rig.Run(ImageOfBlocks({true})), DownloadOutcome::Stopped);
        EXPECT_EQ(rig.events.Events().back(), State(STATE_BURNING, 0));
        EXPECT_EQ(rig.events.Count(JobEvent::Kind::Note), 0u);
        // The first poll goes to the job's own handles (a replugged loader's are dead); the
        // checkpoint after its miss ends the job.
        EXPECT_LE(rig.loader->CommandCount(CMD_READ_SIGNATURE), polls + 1);
        EXPECT_EQ(rig.details.signaturePolls, 1u);
        EXPECT_EQ(rig.RowOneReports(), 0u);
    }
}

// The checkpoint before the burn is the only one an image without a written block passes.
TEST(DownloadJobBindingTest, TheCheckpointBeforeTheBurn) {
    for (const auto& image :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(120, kErasedByte)}) {
        for (const DeviceEvent& event : {kCancel, kRemoved, kRowOnePluggedIn, kReplugOneScan}) {
            SCOPED_TRACE(std::string(event.name) + ", image of " + std::to_string(image.size()));
            ScannedJobRig rig;
            rig.events.onEvent = [&](const JobEvent& e) {
                if (e == State(STATE_DOWNLOADING, 0)) {
                    event.happen(rig);
                }
            };
            EXPECT_EQ(rig.Run(image), DownloadOutcome::Aborted);
            Events expected = {State(STATE_DOWNLOADING, 0)};
            if (event.note) {
                expected.push_back(Note());
            }
            expected.push_back(Final(STATE_IDLE));
            EXPECT_EQ(rig.events.Events(), expected);
            EXPECT_FALSE(rig.details.burnSent);
            EXPECT_EQ(rig.loader->Sends(), 0u) << "no burn";
            EXPECT_EQ(rig.RowOneReports(), 0u);
        }
    }
}

// Erased blocks are passed without a checkpoint: a stop asked for at the start takes effect only
// after the first block that is written, through the job's own handles.
TEST(DownloadJobBindingTest, NoCheckpointAfterAnErasedBlock) {
    const auto image = ImageOfBlocks({false, false, true, true});
    for (const DeviceEvent& event : {kCancel, kRowOnePluggedIn}) {
        SCOPED_TRACE(event.name);
        ScannedJobRig rig;
        rig.events.onEvent = [&](const JobEvent& e) {
            if (e == State(STATE_DOWNLOADING, 0) && rig.events.Events().size() == 1) {
                event.happen(rig);
            }
        };
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Aborted);
        EXPECT_EQ(rig.events.Events(),
                  (Events{State(STATE_DOWNLOADING, 0), State(STATE_DOWNLOADING, 120), Note(),
                          Final(STATE_IDLE)}));
        EXPECT_EQ(rig.loader->CommandCount(CMD_SET_ADDRESS), 1u);
        EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK), 1u);
        EXPECT_EQ(rig.loader->Burns(), 0u);
        EXPECT_EQ(rig.RowOneReports(), 0u);
    }
}

// An image whose first four bytes are what the flash already holds (a new version of the same
// firmware) reads back "right" though its burn never reached the device: not confirmed.
TEST(DownloadJobTest, AnUndeliveredBurnIsNeverConfirmed) {
    JobRig rig;
    auto image = ImageOfBlocks({true, true});
    ASSERT_EQ(rig.Run(image), DownloadOutcome::Finished);
    ASSERT_TRUE(rig.details.signatureMatched);
    image[100] ^= 0xFF;  // the new version differs after its first block's header
    rig.flags.running.store(true);
    rig.loader->FailCommand(CMD_BURN, 1);
    EXPECT_EQ(rig.Run(image), DownloadOutcome::Finished);
    EXPECT_FALSE(rig.details.burnDelivered);
    EXPECT_EQ(rig.details.signatureAnswers, 1u) << "the equal answer still ends the polls";
    EXPECT_FALSE(rig.details.signatureMatched);
}

// The window handles the final message as that of an ended job: running is already clear, and
// was still set for everything before it (the note included).
TEST(DownloadJobTest, FinalMessageComesAfterRunningIsClear) {
    const std::function<void(JobRig&)> endings[] = {
        [](JobRig&) {},
        [](JobRig& rig) {
            rig.events.onEvent = [&rig](const JobEvent& e) {
                if (e == State(STATE_DOWNLOADING, 60)) {
                    rig.flags.cancel.store(true);
                }
            };
        },
    };
    for (const auto& ending : endings) {
        JobRig rig;
        ending(rig);
        rig.Run(ImageOfBlocks({true, true}));
        const auto events = rig.events.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, JobEvent::Kind::Final);
        EXPECT_FALSE(events.back().running);
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_TRUE(events[i].running) << events[i];
        }
    }
}

// An image whose last block would wrap onto the start of the flash: nothing at all is sent.
TEST(DownloadJobTest, ABlockReachingPastTheAddressSpaceIsRefused) {
    JobRig rig;
    rig.flags.connected.store(true);
    EXPECT_EQ(rig.Run(std::vector<std::uint8_t>(0x1000000, 0x00)), DownloadOutcome::Aborted);
    EXPECT_TRUE(rig.details.imageRefused);
    EXPECT_EQ(rig.loader->Sends(), 0u);
}

TEST(DownloadJobTest, ImageBeyondTheAddressSpaceIsRefusedBeforeAnythingIsSent) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        JobRig rig;
        rig.flags.connected.store(connected);
        rig.device.expectedAddress.store(1234);
        const std::vector<std::uint8_t> image(0x1000000 + 1, 0x00);
        EXPECT_EQ(rig.Run(image), DownloadOutcome::Aborted);
        EXPECT_TRUE(rig.details.imageRefused);
        EXPECT_EQ(rig.loader->Sends() + rig.loader->Fetches(), 0u);
        EXPECT_EQ(rig.device.expectedAddress.load(), 1234);
        const Events expected =
            connected ? Events{Note(), Final(STATE_IDLE)} : Events{Final(STATE_IDLE)};
        EXPECT_EQ(rig.events.Events(), expected);
        EXPECT_FALSE(rig.flags.running.load());
    }
}

}  // namespace
}  // namespace vantor
