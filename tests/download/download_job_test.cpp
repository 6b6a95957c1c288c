#include "download/download_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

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
    std::optional<HidAttributes> attributes() override { return inner_->attributes(); }
    bool setOutputReport(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->setOutputReport(report);
        onSend_(report[kCommandOffset]);
        return ok;
    }
    bool getInputReport(std::span<std::uint8_t> report) override {
        return inner_->getInputReport(report);
    }

private:
    std::shared_ptr<HidHandle> inner_;
    std::function<void(std::uint8_t)> onSend_;
};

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
        while (rig.loader->present() && std::chrono::steady_clock::now() < deadline) {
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

// 2^24 is no multiple of 60: the block at 0xFFFFF0 would reach 44 bytes past the end of the
// address space and wrap onto the start of the flash, unless it is erased and so never sent.
TEST(DownloadJobTest, ABlockReachingPastTheAddressSpaceIsRefused) {
    struct Case {
        const char* name;
        std::size_t length;
        bool erasedTail;  // the bytes from 0xFFFFF0 on are 0xFF
        bool fits;
    };
    const Case cases[] = {
        {"last whole block ends at 0xFFFFF0", 0xFFFFF0, false, true},
        {"one data byte past 0xFFFFF0", 0xFFFFF1, false, false},
        {"exactly 16 MiB with data at the end", 0x1000000, false, false},
        {"exactly 16 MiB, erased past 0xFFFFF0", 0x1000000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> image(c.length, 0x00);
        if (c.erasedTail) {
            std::fill(image.begin() + 0xFFFFF0, image.end(), 0xFF);
        }
        EXPECT_EQ(ImageFitsDevice(image), c.fits);
    }
    JobRig rig;
    rig.flags.connected.store(true);
    EXPECT_EQ(rig.Run(std::vector<std::uint8_t>(0x1000000, 0x00)), DownloadOutcome::Aborted);
    EXPECT_TRUE(rig.details.imageRefused);
    EXPECT_EQ(rig.loader->Sends(), 0u);
}

TEST(DownloadJobTest, ImageBeyondTheAddressSpaceIsRefusedBeforeAnythingIsSent) {
    EXPECT_TRUE(ImageFitsDevice(0));
    EXPECT_TRUE(ImageFitsDevice(0x1000000));
    EXPECT_FALSE(ImageFitsDevice(0x1000001));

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
