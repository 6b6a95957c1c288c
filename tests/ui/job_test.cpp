// A real job from the main dialog: the worker entry over the simulated loader, with Close and a
// removal during the job.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <thread>
#include <vector>

#include "download/win32/window_events.h"
#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Image(std::size_t blocks) {
    std::vector<std::uint8_t> image(blocks * 60);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return image;
}

// Starts the worker the way Upgrade does, on an image already in the dialog.
bool StartJob(DialogRig& rig, const std::vector<std::uint8_t>& image) {
    auto buffer = std::make_unique<std::uint8_t[]>(image.size());
    std::copy(image.begin(), image.end(), buffer.get());
    Peer::Image(*rig.dialog) = std::move(buffer);
    Peer::ImageLength(*rig.dialog) = static_cast<std::int32_t>(image.size());
    rig.Flags().cancel = false;
    rig.Flags().running = true;
    return StartDownloadThread(&CVantorDlg::DownloadThreadProc, rig.dialog.get());
}

// Watches for the worker's note "Downloading terminted." and answers it, so no test waits for a
// person; records what it saw. It runs until the test ends: a window thread waiting for the job
// to stop waits as long as the note stays. Each note counts once, however long it takes to close.
class NoteWatcher {
public:
    NoteWatcher()
        : thread_([this] {
              HWND answered = nullptr;
              auto lastPress = std::chrono::steady_clock::now();
              while (!stop_) {
                  HWND note = FindNote();
                  const auto now = std::chrono::steady_clock::now();
                  if (note != nullptr && note != answered) {
                      ::EnumChildWindows(note, &NoteWatcher::CheckText,
                                         reinterpret_cast<LPARAM>(this));
                      ++notes;
                      answered = note;
                      ::PostMessageW(note, WM_COMMAND, IDOK, 0);
                      lastPress = now;
                  } else if (note != nullptr && now - lastPress > 500ms) {
                      ::PostMessageW(note, WM_COMMAND, IDOK, 0);  // still there: press again
                      lastPress = now;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~NoteWatcher() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> notes{0};
    std::atomic<bool> sawText{false};

private:
    // A callback of the system's: stdcall on i686, so a named function rather than a lambda.
    static BOOL CALLBACK CheckText(HWND child, LPARAM self) {
        if (Text(child) == L"Downloading terminted.") {
            reinterpret_cast<NoteWatcher*>(self)->sawText = true;
        }
        return TRUE;
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(MainDialogJob, FinishedJobReenablesBrowseOnly) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    auto image = Image(12);
    std::fill(image.begin() + 120, image.begin() + 180, std::uint8_t{0xFF});  // an erased block
    ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    ASSERT_TRUE(StartJob(rig, image));
    EXPECT_TRUE(PumpUntil(rig.hwnd, [&] {
        return !rig.Flags().running && ItemText(rig.hwnd, IDC_STATUS) == L"Finished";
    }));
    EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
    EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK), 11u);
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    const auto progress = Progress(rig.hwnd);
    EXPECT_EQ(progress.high, 1);
    EXPECT_EQ(progress.position, 1);
}

TEST(MainDialogJob, CloseDuringAJobStopsItShowsTheNoteAndEnds) {
    DialogRig rig;
    rig.loader->SetLatency(1ms);
    ASSERT_TRUE(rig.Open());
    NoteWatcher note;
    constexpr std::size_t kBlocks = 3000;
    ASSERT_TRUE(StartJob(rig, Image(kBlocks)));
    ASSERT_TRUE(PumpUntil(rig.hwnd, [&] {
        return rig.loader->CommandCount(CMD_WRITE_BLOCK) > 10 &&
               ItemText(rig.hwnd, IDC_STATUS) == L"Downloading...";
    }));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_BROWSE));

    ::SendDlgItemMessageW(rig.hwnd, IDCANCEL, BM_CLICK, 0, 0);

    EXPECT_FALSE(rig.Flags().running);
    EXPECT_TRUE(rig.dialog->HasEnded());
    EXPECT_EQ(Peer::Image(*rig.dialog), nullptr);
    EXPECT_LT(rig.loader->CommandCount(CMD_WRITE_BLOCK), kBlocks);
    EXPECT_EQ(rig.loader->Burns(), 0u);
    EXPECT_EQ(note.notes, 1);
    EXPECT_TRUE(note.sawText);
}

TEST(MainDialogJob, RemovalDuringAJobEndsItIdleWithoutTheNote) {
    DialogRig rig;
    rig.loader->SetLatency(1ms);
    ASSERT_TRUE(rig.Open());
    NoteWatcher note;
    ASSERT_TRUE(StartJob(rig, Image(3000)));
    ASSERT_TRUE(
        PumpUntil(rig.hwnd, [&] { return rig.loader->CommandCount(CMD_WRITE_BLOCK) > 10; }));

    rig.loader->Unplug();
    EXPECT_EQ(rig.DeviceChange(DBT_DEVNODES_CHANGED), TRUE);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Not Connected!");
    EXPECT_TRUE(PumpUntil(rig.hwnd, [&] {
        return !rig.Flags().running && ItemText(rig.hwnd, IDC_STATUS) == L"Idle";
    }));
    Pump(rig.hwnd, 100ms);
    EXPECT_EQ(note.notes, 0);
    EXPECT_EQ(Progress(rig.hwnd).position, 0);
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_PROGRESS));
}

// A test that fails or times out with its job still running leaves the job to the rig.
TEST(DialogRigWithAJob, StopsItBeforeFreeingTheDialog) {
    std::shared_ptr<sim::SimLoader> loader;
    {
        DialogRig rig;
        loader = rig.loader;
        loader->SetLatency(1ms);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(StartJob(rig, Image(3000)));
        ASSERT_TRUE(
            PumpUntil(rig.hwnd, [&] { return loader->CommandCount(CMD_WRITE_BLOCK) > 10; }));
    }
    const auto writes = loader->CommandCount(CMD_WRITE_BLOCK);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(loader->CommandCount(CMD_WRITE_BLOCK), writes) << "the worker outlived its dialog";
    EXPECT_LT(writes, 3000u);
    EXPECT_EQ(loader->Burns(), 0u);
}

TEST(DialogRigWithAJob, AWorkerThatWillNotStopFailsTheTestAndKeepsItsDialog) {
    CVantorDlg* dialog = nullptr;
    sim::SimHost* host = nullptr;
    std::atomic<bool> release{false};
    std::thread worker;
    EXPECT_NONFATAL_FAILURE(
        {
            DialogRig rig;
            rig.stopLimit = 200ms;
            EXPECT_TRUE(rig.Open());
            dialog = rig.dialog.get();
            host = &rig.host;
            rig.Flags().running = true;
            // Stands in for a worker stuck in the device: it ignores cancel until released.
            worker = std::thread([&] {
                while (!release) {
                    std::this_thread::sleep_for(1ms);
                }
                Peer::Flags(*dialog).running = false;
            });
        },
        "a job was still running");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(Peer::Flags(*dialog).cancel) << "the rig asks the job to stop";
    EXPECT_TRUE(Peer::Flags(*dialog).running);
    release = true;
    worker.join();
    delete dialog;  // what the rig left to the worker
    delete host;
}

}  // namespace
}  // namespace vantor::uitest
