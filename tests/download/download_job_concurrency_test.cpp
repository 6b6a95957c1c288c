// A job on its worker thread while the window thread does what a device-change notification makes
// it do: rescan (swap both handles whole), ask for the version, and flip connected; and what Close
// does: set cancel and wait for running to clear. Built into the ThreadSanitizer tree.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/download/job_rig.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::JobEvent;
using testing::JobRig;

enum class Window { RescanOnly, RescanThenClose, RescanThenUnplug };

TEST(DownloadJobConcurrencyTest, JobWhileTheWindowRescans) {
    for (unsigned round = 0; round < 12; ++round) {
        const auto window = static_cast<Window>(round % 3);
        SCOPED_TRACE("round " + std::to_string(round));
        JobRig rig;
        std::mt19937 random(round);
        std::vector<std::uint8_t> image(60 * 300 + 17);
        for (auto& b : image) {
            b = random() % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
        }

        DownloadOutcome outcome{};
        std::thread worker([&] { outcome = rig.Run(image); });

        // The window thread: rescans until the job is over, and ends the job once the device has
        // taken a few dozen blocks. A small latency per report keeps the writing going meanwhile.
        rig.loader->SetLatency(20us);
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rig.flags.running.load() && std::chrono::steady_clock::now() < deadline) {
            auto write = rig.host.open(testing::kSimPath, HidAccess::Write);
            auto read = rig.host.open(testing::kSimPath, HidAccess::Read);
            if (write && read) {  // a scan that finds nothing leaves the handles as they were
                rig.device.writeHandle.store(std::move(write));
                rig.device.readHandle.store(std::move(read));
            }
            (void)ReadFirmwareVersion(rig.device);
            if (!ended && rig.loader->CommandCount(CMD_WRITE_BLOCK) >= 40) {
                ended = true;
                if (window == Window::RescanThenClose) {
                    rig.flags.cancel.store(true);
                } else if (window == Window::RescanThenUnplug) {
                    rig.loader->Unplug();
                    rig.flags.connected.store(false);
                }
            }
            std::this_thread::yield();
        }
        worker.join();
        ASSERT_FALSE(rig.flags.running.load()) << "the job did not end in time";

        // Every version query was answered whole: none fell into a signature exchange.
        EXPECT_EQ(rig.loader->ProtocolErrors(), std::vector<std::string>{});
        const auto events = rig.events.Events();
        ASSERT_FALSE(events.empty());
        if (outcome == DownloadOutcome::Finished) {
            EXPECT_EQ(events.back(), testing::Final(STATE_FINISHED));
            EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
        } else if (outcome == DownloadOutcome::Aborted) {
            EXPECT_NE(window, Window::RescanOnly);
            EXPECT_EQ(events.back(), testing::Final(STATE_IDLE));
            EXPECT_EQ(rig.events.Count(JobEvent::Kind::Note),
                      window == Window::RescanThenClose ? 1u : 0u);
        } else {
            EXPECT_NE(window, Window::RescanOnly);
            EXPECT_EQ(events.back(), testing::State(STATE_BURNING, 0));
        }
        if (window == Window::RescanOnly) {
            EXPECT_EQ(outcome, DownloadOutcome::Finished);
        }
        if (events.back().kind == JobEvent::Kind::Final) {
            EXPECT_FALSE(events.back().running);
        }
    }
}

}  // namespace
}  // namespace vantor
