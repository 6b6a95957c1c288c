// A job on its worker thread while the window thread does what a device-change notification makes
// it do: rescan (replace both handles whole), ask for the version, and flip connected; and what
// Close does: set cancel and wait for running to clear. Built into the ThreadSanitizer tree.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "device/discovery.h"
#include "tests/download/job_rig.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::JobEvent;
using testing::JobRig;

enum class Window { RescanOnly, RescanThenClose, RescanThenUnplug, RescanThenReplug };

TEST(DownloadJobConcurrencyTest, JobWhileTheWindowRescans) {
    for (unsigned round = 0; round < 16; ++round) {
        const auto window = static_cast<Window>(round % 4);
        SCOPED_TRACE("round " + std::to_string(round));
        JobRig rig;
        std::mt19937 random(round);
        std::vector<std::uint8_t> image(60 * 300 + 17);
        for (auto& b : image) {
            b = random() % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
        }

        rig.flags.connected.store(FindLoaderDevice(rig.device));  // as the dialog found it
        ASSERT_TRUE(rig.flags.connected.load());
        DownloadOutcome outcome{};
        std::thread worker([&] { outcome = rig.Run(image); });

        // The window thread: rescans until the job is over, and ends the job once the device has
        // taken a few dozen blocks. A small latency per report keeps the writing going meanwhile.
        rig.loader->SetLatency(20us);
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rig.flags.running.load() && std::chrono::steady_clock::now() < deadline) {
            // The same loader each time (the job carries on), until a replug makes it another.
            rig.flags.connected.store(FindLoaderDevice(rig.device));
            (void)ReadFirmwareVersion(rig.device);
            if (!ended && rig.loader->CommandCount(CMD_WRITE_BLOCK) >= 40) {
                ended = true;
                if (window == Window::RescanThenClose) {
                    rig.flags.cancel.store(true);
                } else if (window == Window::RescanThenUnplug) {
                    rig.loader->Unplug();
                    rig.flags.connected.store(false);
                } else if (window == Window::RescanThenReplug) {
                    rig.loader->Unplug();
                    rig.loader->Replug();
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
                      window == Window::RescanThenUnplug ? 0u : 1u);
            EXPECT_EQ(rig.details.deviceReplaced, window == Window::RescanThenReplug);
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
