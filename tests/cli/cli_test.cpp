/*
 * Runs whole vantor-cli commands in-process and checks what a user or script would see, the exit
 * code, text, JSON and files, against what the simulated loader received and now holds. A typical
 * test builds a rig, sets a fault on the loader or swaps a hook in the rig's context, calls Run
 * and reads the captured output. Many tests are tables whose rows get a rig of their own, so no
 * fault carries over to the next row. Where something must happen mid-command, a second thread is
 * used, and WaitFor ties its steps to visible progress instead of to fixed delays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <new>
#include <system_error>
#include <regex>
#include <thread>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "cli/frame/json.h"
#include "cli/frame/console.h"
#include "cli/session/logging_host.h"
#include "device/device_changes.h"
#include "device/loader_report.h"
#include "tests/cli/cli_rig.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace vantor {
namespace {

using cli::MakeSampleImage;
using testing::CliRig;
using testing::DenyingHost;
using namespace std::chrono_literals;

constexpr const char* kPath = "sim:loader";

// A rig with one loader on the table's first row at kPath.
struct LoaderRig : CliRig {
    // Initialized after the CliRig base, so host already exists. The pointer is shared, which lets
    // a test read the loader's counters even after host->Clear() has taken it off the host.
    std::shared_ptr<sim::SimLoader> loader = host->AddLoader(0x0547, 0x6686, kPath);
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits (bounded) until condition holds.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tried at least once, before the clock is looked at, and then at most about
    // once a millisecond on the calling thread. It often reads state another thread is changing,
    // so it must go through something made for that, such as out(), which locks, or an atomic. A
    // false return means the limit passed; callers decide whether that fails the test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// 3000 bytes of data with erased gaps; its signature is its first four bytes.
std::vector<std::uint8_t> Image(std::size_t size = 3000) {
    return MakeSampleImage(size, 7);
}

// Reports up to and including CMD_BURN in a flash of image: where an unplug leaves the job in its
// verification.
std::uint64_t ReportsThroughBurn(const std::vector<std::uint8_t>& image) {
    // A trial flash on a separate rig, so the count comes from the protocol as it runs for this
    // image. Another image writes and skips other blocks, so the result holds just for the image
    // passed in.
    LoaderRig dry;
    EXPECT_EQ(dry.Run({"flash", dry.WriteFile("i.rom", image)}), cli::kExitOk) << dry.err();
    const auto log = dry.loader->Log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The log holds reports in both directions, so the direction is checked before the command
        // byte, and i + 1 counts answers too. If the burn were entry 40, at index 39, the result
        // would be 40: UnplugAfterReports(40) lets the burn through and UnplugAfterReports(39)
        // stops it.
        if (log[i].direction == sim::Direction::Out && log[i].bytes[1] == CMD_BURN) {
            return i + 1;
        }
    }
    ADD_FAILURE() << "no burn";
    return 0;
}

TEST(CliFlashTest, EachOutcomeHasItsExitCodeAndResult) {
    const auto image = Image();
    const std::uint64_t throughBurn = ReportsThroughBurn(image);
    // One row per way a flash can end. burned and flashed are kept apart from the exit code
    // because a failing exit can still leave a burned loader, as when no signature poll is
    // answered.
    struct Case {
        const char* name;
        std::function<void(LoaderRig&)> setup;
        std::vector<std::string> options;
        int exit;
        const char* status;
        const char* message;
        bool burned;   // the loader received the burn command
        bool flashed;  // and its flash now holds the image
    };
    // Builds a setup that wraps the rig's host in a DenyingHost. The inner lambda copies the host
    // pointer and both flags, because it is called during Run, after the setup has returned.
    // probeToo decides whether the loader can be identified by opening it; identifiable lets the
    // interface list supply the identifiers instead, which turns no-device into no-permission.
    const auto denying = [](bool probeToo, bool identifiable) {
        return [=](LoaderRig& r) {
            auto inner = r.host;
            r.context.makeSystemHost = [=](HidTransport) {
                return std::make_shared<DenyingHost>(
                    inner, std::set<HidPath>{kPath}, probeToo,
                    identifiable ? std::optional(HidAttributes{0x0547, 0x6686, 0}) : std::nullopt);
            };
        };
    };
    const Case cases[] = {
        {"signature confirmed", [](LoaderRig&) {}, {}, 0, "ok", "confirmed", true, true},
        {"answered with another signature",
         [](LoaderRig& r) { r.loader->SignatureAfterPolls(0); },
         {},
         1,
         "not-confirmed",
         "did not confirm the signature",
         true,
         true},
        {"no poll answered",
         [](LoaderRig& r) { r.loader->FailFetches(true); },
         {},
         6,
         "device-failed",
         "No answer: the loader did not answer after the burn (3 signature polls failed).",
         true,
         true},
        {"the burn command not delivered",
         [&](LoaderRig& r) { r.loader->UnplugAfterReports(throughBurn - 1); },
         {},
         6,
         "device-failed",
         "the burn command was not delivered",
         false,
         false},
        {"no loader",
         [](LoaderRig& r) { r.host->Clear(); },
         {},
         3,
         "no-device",
         "No loader found among 0 HID interfaces",
         false,
         false},
        {"loader removed while writing",
         [](LoaderRig& r) { r.loader->UnplugAfterReports(12); },
         {},
         6,
         "device-failed",
         "Device lost: the loader was removed. The burn command was not sent",
         false,
         false},
        {"loader removed after the burn",
         [&](LoaderRig& r) {
             // The burn is the last report to get through, so the polls meet a loader that is
             // already gone; the earlier row with throughBurn - 1 stops the burn itself.
             r.loader->UnplugAfterReports(throughBurn);
             // Each failing poll then takes 0.2 s, so the watcher's rescan sees the removal
             // before the polls are over, however slowly the machine runs.
             r.loader->SetLatencyWhenGone(100ms);
             r.context.rescanInterval = 1ms;
         },
         {},
         6,
         "device-failed",
         "The burn command had been sent; the signature was not checked",
         true,
         true},
        {"a block write that keeps failing",
         [](LoaderRig& r) { r.loader->FailCommand(CMD_WRITE_BLOCK, UINT64_MAX); },
         {"--write-timeout", "0.2"},
         6,
         "device-failed",
         "Write failed: no block could be written for 0.2 s while the loader stayed present",
         false,
         false},
        {"open refused (as on Windows)",
         denying(false, false),
         {},
         4,
         "no-permission",
         "is present, but this user may not open it (Permission denied).\nHINT",
         false,
         false},
        {"probe refused, identified without opening (as on Linux)",
         denying(true, true),
         {},
         4,
         "no-permission",
         "The loader at sim:loader (0547:6686) is present, but this user may not",
         false,
         false},
        {"probe refused, not identifiable",
         denying(true, false),
         {},
         3,
         "no-device",
         "1 HID interface could not be opened for lack of permission; if the loader is one of "
         "them:\nHINT",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        c.setup(rig);
        std::vector<std::string> args = {"flash", rig.WriteFile("image.rom", image), "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.Run(args), c.exit) << rig.out();
        const auto result = rig.Result();
        EXPECT_EQ(result.at("status"), c.status);
        EXPECT_EQ(result.at("exit"), std::to_string(c.exit));
        EXPECT_TRUE(Contains(result.at("message"), c.message)) << result.at("message");
        EXPECT_EQ(rig.loader->Burns() > 0, c.burned);
        EXPECT_EQ(rig.loader->Flash(0, image.size()) == image, c.flashed);
        // Rows that end before a job starts, such as no loader or no permission, may give a result
        // without the burn fields, so these are compared just where present.
        if (result.count("burn_delivered")) {
            EXPECT_EQ(result.at("burn_delivered"), c.burned ? "true" : "false");
            EXPECT_EQ(result.at("signature_confirmed"), c.exit == 0 ? "true" : "false");
        }
        EXPECT_TRUE(rig.err().empty()) << "JSON mode writes only JSON: " << rig.err();
        if (c.exit == 0) {
            EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
            EXPECT_EQ(result.at("signature_confirmed"), "true");
            EXPECT_EQ(
                std::stoul(result.at("bytes_written")) + std::stoul(result.at("bytes_skipped")),
                image.size());
        }
        // Two options mark the --write-timeout row, the one row here with any. The clock started
        // before Run, so 200 ms is a firm lower bound for a 0.2 s timeout, while 3 s leaves room
        // for start-up and a slow machine.
        if (c.options.size() == 2) {
            // The write timeout: not before it, and not much after.
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 200ms);
            EXPECT_LT(took, 3s);
            EXPECT_NE(result.at("write_retries"), "0");
        }
        EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
    }
}

// A loader gone after answering some of the signature polls is lost (exit 6, saying the burn went
// out and how many polls answered), never "not confirmed": that is only for a loader that answered
// every poll, each with another signature. The same whether the job runs its polls out (no rescan
// sees the removal) or a rescan ends it.
TEST(CliFlashTest, ALoaderLostDuringThePollsIsLostNotUnconfirmed) {
    const auto image = Image();
    const std::uint64_t throughBurn = ReportsThroughBurn(image);
    // Eight runs: both ways of noticing the loss, with 0 to 3 answered polls out of the 3 the job
    // makes. The run with 3 answers is the boundary, since the loader goes away after the last
    // poll and the verdict is therefore about the signature, not the loss.
    for (const bool rescanSeesIt : {false, true}) {
        for (unsigned answered = 0; answered <= 3; ++answered) {
            // Appended rather than added: GCC 12's i686 build takes "text" + string for an
            // overlapping copy (-Werror=restrict).
            std::string trace(rescanSeesIt ? "rescan sees it, " : "polls run out, ");
            trace.append(std::to_string(answered)).append(" answered");
            SCOPED_TRACE(trace);
            LoaderRig rig;
            // The poll after the last answered one would have been right: the loader is gone.
            rig.loader->SignatureAfterPolls(answered + 1);
            // A poll costs two reports, the request and its answer, so with answered = 2 four
            // reports pass after the burn and the third poll finds nothing.
            rig.loader->UnplugAfterReports(throughBurn + 2 * answered);  // each poll: out, in
            if (rescanSeesIt) {
                rig.loader->SetLatencyWhenGone(100ms);
                rig.context.rescanInterval = 1ms;
            } else {
                // An hour keeps the timer from firing during the job, so the loss shows up through
                // failing polls alone.
                rig.context.rescanInterval = 1h;
            }
            const int code = rig.Run({"flash", rig.WriteFile("i.rom", image), "--json"});
            const auto result = rig.Result();
            const std::string& message = result.at("message");
            EXPECT_EQ(result.at("burn_delivered"), "true");
            EXPECT_EQ(result.at("signature_answers"), std::to_string(answered));
            if (answered == 3) {
                EXPECT_EQ(code, cli::kExitNotConfirmed) << message;
                EXPECT_TRUE(Contains(message, "did not confirm the signature")) << message;
                continue;
            }
            EXPECT_EQ(code, cli::kExitDeviceFailed) << message;
            EXPECT_EQ(result.at("status"), "device-failed");
            EXPECT_FALSE(Contains(message, "did not confirm")) << message;
            // With at least one answer the count must appear in the message. With none, two
            // wordings are accepted, because the job may report either polls that went unanswered
            // or a loader that was removed.
            if (answered > 0) {
                EXPECT_TRUE(Contains(message, "Device lost: ")) << message;
                EXPECT_TRUE(Contains(message, "The burn command had been sent; " +
                                                  std::to_string(answered) + " of "))
                    << message;
            } else {
                EXPECT_TRUE(Contains(message, "after the burn") ||
                            Contains(message, "The burn command had been sent"))
                    << message;
            }
        }
    }
}

// A fetch that fails reads as 0xFFFFFFFF, the signature of any image that starts erased: however
// the loader falls silent, such an image is never reported as burned and confirmed.
TEST(CliFlashTest, ASilentLoaderNeverConfirmsAnImageThatStartsErased) {
    // Five blocks of data, with the first four bytes erased so that the expected signature equals
    // what a failed fetch reads as. The rest of block 0 is still 0x01, so that block must be
    // written, while block 2 is wholly erased.
    std::vector<std::uint8_t> image(5 * kBlockSize, 0x01);
    std::fill_n(image.begin(), 4, kErasedByte);
    std::fill_n(image.begin() + 2 * kBlockSize, kBlockSize, kErasedByte);  // a block left out
    const std::uint64_t throughBurn = ReportsThroughBurn(image);
    struct Fault {
        std::string name;
        std::function<void(sim::SimLoader&)> apply;
    };
    std::vector<Fault> faults = {{"fail-fetches", [](sim::SimLoader& l) { l.FailFetches(true); }}};
    // Gone after every number of reports up to the first poll's answer: during the version query,
    // the writes, at the burn command, and at the first poll's send or fetch (from there on every
    // poll fails).
    for (std::uint64_t n = 0; n <= throughBurn + 1; ++n) {
        // The upper bound throughBurn + 1 lets the first poll's request out but not its answer.
        // The name carries n, so a failure tells at which report the loader went silent. The
        // closure copies n, since the fault is applied after this loop has ended.
        faults.push_back({"unplug-after=" + std::to_string(n),
                          [n](sim::SimLoader& l) { l.UnplugAfterReports(n); }});
    }
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        LoaderRig rig;
        f.apply(*rig.loader);
        const int code = rig.Run({"flash", rig.WriteFile("ff.rom", image), "--json"});
        EXPECT_EQ(code, cli::kExitDeviceFailed) << rig.out();
        const auto result = rig.Result();
        EXPECT_EQ(result.at("signature_confirmed"), "false");
        EXPECT_EQ(result.at("message").find("Done"), std::string::npos) << result.at("message");
        const bool burned = rig.loader->Burns() > 0;
        EXPECT_EQ(result.at("burn_delivered"), burned ? "true" : "false");
        EXPECT_EQ(rig.loader->Flash(0, image.size()) == image, burned);
        if (burned) {
            EXPECT_EQ(result.at("signature_answers"), "0");
        }
    }
}

TEST(CliFlashTest, BadImagesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<std::string(LoaderRig&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"missing", [](LoaderRig& r) { return r.Scratch("none.rom"); },
         "the image file was not found"},
        {"empty", [](LoaderRig& r) { return r.WriteFile("empty.rom", {}); },
         "the image file is empty"},
        {"a folder",
         [](LoaderRig& r) {
             std::filesystem::create_directory(r.Scratch("folder.rom"));
             return r.Scratch("folder.rom");
         },
         "not a regular file"},
        {"one byte over 16 MiB",
         [](LoaderRig& r) {
             const auto name = r.WriteFile("big.rom", {0x12});
             // resize_file reaches 16777217 bytes, one past the largest size taken, without the
             // test building that much data.
             std::filesystem::resize_file(name, kAddressSpace + 1);
             return name;
         },
         "the image is 16777217 bytes; the loader takes at most 16777216 bytes (16 MiB)"},
        {"data in a last block that would reach past 16 MiB",
         [](LoaderRig& r) {
             // With 60-byte blocks, the 16777206-byte image ends in a block that starts at 279620
             // * 60 = 16777200 (0xFFFFF0) and holds 6 bytes. A whole block from there would end at
             // 16777260, past 16777216. The last byte is made data because an erased block would
             // be left out.
             std::vector<std::uint8_t> image(kAddressSpace - 10, kErasedByte);
             image.back() = 0x00;
             return r.WriteFile("tail.rom", image);
         },
         "the image has data in its last 6 bytes (from 0xFFFFF0); the block that carries them "
         "would reach past the loader's 16 MiB address space"},
        {"bad even with no loader present",
         [](LoaderRig& r) {
             r.host->Clear();
             return r.WriteFile("empty.rom", {});
         },
         "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        const std::string name = c.make(rig);
        EXPECT_EQ(rig.Run({"flash", name}), cli::kExitBadImage);
        EXPECT_TRUE(Contains(rig.err(), name + ": ")) << rig.err();
        EXPECT_TRUE(Contains(rig.err(), c.message)) << rig.err();
        EXPECT_EQ(rig.loader->Sends(), 0u);
        EXPECT_EQ(rig.host->InterfaceSetsTaken(), 0u) << "the device is not even looked for";
    }
}

TEST(CliFlashTest, CtrlCEndsTheJobAtTheNextCheckpoint) {
    LoaderRig rig;
    // The latency and the 400 blocks give the helper thread time to see 20 block writes and press
    // while plenty remain; without them the job could be over before the flag is set.
    rig.loader->SetLatency(1ms);
    std::vector<std::uint8_t> image(400 * kBlockSize, 0x5A);
    const auto name = rig.WriteFile("long.rom", image);
    // Stands in for the signal handler by setting the flag the context points to. The result of
    // WaitFor is dropped, so the flag is set even if the count is not reached and Run still ends;
    // the checks after the join then tell.
    std::thread pressCtrlC([&] {
        WaitFor([&] { return rig.loader->CommandCount(CMD_WRITE_BLOCK) >= 20; });
        rig.interrupted.store(true);
    });
    const int code = rig.Run({"flash", name, "--json"});
    // Joined before any check, since a thread object still joinable when destroyed ends the
    // process.
    pressCtrlC.join();
    EXPECT_EQ(code, cli::kExitCancelled);
    const auto lines = rig.JsonLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("outcome"), "aborted");
    EXPECT_TRUE(Contains(lines.back().at("message"), "Cancelled. The burn command was not sent"));
    EXPECT_EQ(rig.loader->Burns(), 0u);
    EXPECT_LT(rig.loader->CommandCount(CMD_WRITE_BLOCK), 400u);
    bool note = false, idle = false;
    for (const auto& l : lines) {
        // The event is tested first: text and state are read with at(), which throws on lines that
        // lack them. The note's text is compared exactly as the program spells it.
        note |= l.at("event") == "note" && l.at("text") == "Downloading terminted.";
        idle |= l.at("event") == "state" && l.at("state") == "idle" && l.count("final");
    }
    EXPECT_TRUE(note) << "the dialog's note, as a line";
    EXPECT_TRUE(idle);
}

TEST(CliFlashTest, CtrlCBeforeTheJobSendsNoBlock) {
    struct Case {
        const char* name;
        // press installs a hook on the host. The hook keeps a reference to the flag it is given,
        // which is the rig's interrupted, so it remains valid through Run although press has
        // returned.
        std::function<void(testing::HookedHost&, std::atomic<bool>&)> press;
    };
    const Case cases[] = {
        {"while the loader is opened",
         [](testing::HookedHost& h, std::atomic<bool>& pressed) {
             h.onOpen = [&](HidAccess access) {
                 // The loader is also opened for a probe while it is being looked for; pressing at
                 // the write open places the Ctrl-C after the loader was found and before anything
                 // is written to it.
                 if (access == HidAccess::Write) {
                     pressed.store(true);
                 }
             };
         }},
        {"during the version query",
         [](testing::HookedHost& h, std::atomic<bool>& pressed) {
             h.onSend = [&](std::span<const std::uint8_t> report) {
                 // Byte 1 of a report is the command, as in the log rows further down. The version
                 // query goes out before the job, so a press here must still stop the run before
                 // the first set-address.
                 if (report[1] == CMD_READ_VERSION) {
                     pressed.store(true);
                 }
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        auto hooked = std::make_shared<testing::HookedHost>(rig.host);
        c.press(*hooked, rig.interrupted);
        rig.context.makeSystemHost = [hooked](HidTransport) { return hooked; };
        EXPECT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", Image()), "--json"}),
                  cli::kExitCancelled);
        const auto result = rig.Result();
        EXPECT_EQ(result.at("message"),
                  "Cancelled before the job began: nothing was written to the loader.");
        EXPECT_EQ(result.at("burn_sent"), "false");
        EXPECT_EQ(rig.loader->CommandCount(CMD_SET_ADDRESS), 0u);
        EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK), 0u);
        EXPECT_EQ(rig.loader->Burns(), 0u);
    }
}

// Plugged in once the program says it waits: found however slowly the machine runs.
TEST(CliWaitTest, WaitsForALoaderToBePluggedIn) {
    CliRig rig;
    // Waiting for the program's own message avoids a fixed sleep: the loader appears once the
    // command is known to be waiting. out() locks the capture, so it can be read during Run. The
    // 60 s given to WaitFor is a bound for a stuck run, not a delay.
    std::thread plugIn([&] {
        EXPECT_TRUE(WaitFor([&] { return Contains(rig.out(), "Waiting up to 60 s"); }, 60s));
        rig.host->AddLoader(0x292B, 0xC4B3, "sim:late")->SetVersion("LATE 1.0");
    });
    const int code = rig.Run({"version", "--wait", "60"});
    plugIn.join();
    EXPECT_EQ(code, cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "Waiting up to 60 s for a loader..."));
    EXPECT_TRUE(Contains(rig.out(), "LATE 1.0\n"));
}

TEST(CliWaitTest, GivesUpAfterTheWaitOrAtCtrlC) {
    {
        CliRig rig;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.Run({"version", "--wait", "0.1"}), cli::kExitNoDevice);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_TRUE(Contains(rig.err(), "No loader found"));
    }
    {
        CliRig rig;
        std::thread press([&] {
            EXPECT_TRUE(WaitFor([&] { return Contains(rig.out(), "Waiting up to 30 s"); }, 60s));
            rig.interrupted.store(true);
        });
        EXPECT_EQ(rig.Run({"version", "--wait", "30"}), cli::kExitCancelled);
        press.join();
    }
}

// The rig's word of device changes, handed to each command as the system's would be: the command
// owns what it opens, and once that is gone a change told by the test reaches nothing.
class RelayedChanges : public DeviceChanges {
public:
    explicit RelayedChanges(ManualDeviceChanges& from)
        : subscription_(from.Listen([this] { Tell(); })) {}

private:
    Subscription subscription_;
};

// Told of device changes, with the rescan and the safety net an hour long, so that nothing but a
// change (or the write timeout's own deadline) can move the command.
struct ChangesRig : LoaderRig {
    ChangesRig() {
        // With both intervals at an hour, a command that missed a told change would run well past
        // the 60 s bounds in these tests, so a pass shows that the change itself woke it.
        context.rescanInterval = 1h;
        context.safetyNetInterval = 1h;
        context.openDeviceChanges = [this](std::string&) {
            ++opened;
            return std::make_unique<RelayedChanges>(changes);
        };
    }
    ManualDeviceChanges changes;
    std::atomic<int> opened{0};
};

TEST(CliChangesTest, FlashHearsOfRemovalCtrlCAndTheWriteTimeoutWithoutATimer) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(ChangesRig&)> during;  // once some blocks went out; null: nothing
        int exit;
        const char* message;
    };
    const Case cases[] = {
        {"removed",
         {},
         [](ChangesRig& r) {
             r.loader->Unplug();
             // The state is changed first and told second. Told first, the command might look
             // before the loader is gone, find nothing new, and then sleep on with no timer to
             // look again.
             r.changes.Changed();
         },
         cli::kExitDeviceFailed,
         "Device lost: the loader was removed."},
        {"Ctrl-C",
         {},
         [](ChangesRig& r) {
             r.interrupted.store(true);
             r.changes.Changed();  // as the signal's wake-up does
         },
         cli::kExitCancelled,
         "Cancelled. The burn command was not sent"},
        {"write timeout",
         {"--write-timeout", "0.2"},
         nullptr,
         cli::kExitDeviceFailed,
         "Write failed: no block could be written for 0.2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesRig rig;
        // Every block fails: the job would run for the hour without a word from outside.
        rig.loader->FailCommand(CMD_WRITE_BLOCK, UINT64_MAX);
        std::vector<std::string> args = {"flash", rig.WriteFile("i.rom", Image()), "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::thread press([&] {
            // A row without during leaves the thread empty: nothing is told, so the 0.2 s deadline
            // must wake the command by itself.
            if (c.during) {
                // Failed sends count too, so more than 10 is past the version query and the
                // set-address, and the job is in its failing block writes when the event comes.
                ASSERT_TRUE(WaitFor([&] { return rig.loader->Sends() > 10; }, 60s));
                c.during(rig);
            }
        });
        EXPECT_EQ(rig.Run(args), c.exit);
        press.join();
        EXPECT_TRUE(Contains(rig.Result().at("message"), c.message)) << rig.Result().at("message");
        EXPECT_EQ(rig.opened.load(), 1);
        EXPECT_EQ(rig.loader->Burns(), 0u);
    }
}

// A loader pulled and put back while the job is inside a report: its old handles are dead and
// its staged blocks lost, so the job ends as removed and never goes on through the new plug.
TEST(CliChangesTest, AReplugDuringAJobEndsItAsRemoved) {
    ChangesRig rig;
    auto hooked = std::make_shared<testing::HookedHost>(rig.host);
    rig.context.makeSystemHost = [hooked](HidTransport) { return hooked; };
    int blocks = 0;
    hooked->onSend = [&](std::span<const std::uint8_t> report) {
        // The command test comes first in the condition, so blocks counts block writes alone. The
        // tenth one is held here; earlier and later ones pass straight through.
        if (report[kCommandOffset] != CMD_WRITE_BLOCK || ++blocks != 10) {
            return;
        }
        // The job stands still here while the watch sees the loader go and come back.
        rig.loader->Unplug();
        rig.changes.Changed();
        // The hook blocks the job until the removal has been reported; without this wait the
        // replug could come before the watch listed the devices, and the absence would go unseen.
        ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), R"("connected":false)"); }, 60s));
        rig.loader->Replug();
        // Listings follow one another on the watch's one thread: once a second has begun, the
        // first, which saw the loader back, is done.
        const unsigned taken = rig.host->InterfaceSetsTaken();
        // If taken is 7, the first wait ends when listing 8 begins and the second when listing 9
        // begins. The start of 8 alone would not show that it had been worked through.
        rig.changes.Changed();
        ASSERT_TRUE(WaitFor([&] { return rig.host->InterfaceSetsTaken() > taken; }, 60s));
        rig.changes.Changed();
        ASSERT_TRUE(WaitFor([&] { return rig.host->InterfaceSetsTaken() > taken + 1; }, 60s));
    };
    EXPECT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", Image()), "--json"}),
              cli::kExitDeviceFailed);
    EXPECT_TRUE(Contains(rig.Result().at("message"), "Device lost: the loader was removed."))
        << rig.Result().at("message");
    EXPECT_FALSE(Contains(rig.out(), R"("connected":true)")) << rig.out();
    EXPECT_EQ(rig.loader->Burns(), 0u);
}

TEST(CliChangesTest, WaitFindsALoaderWhenTheDevicesChange) {
    for (const bool pressCtrlC : {false, true}) {
        SCOPED_TRACE(pressCtrlC ? "Ctrl-C" : "plugged in");
        ChangesRig rig;
        rig.host->Clear();
        std::thread plugIn([&] {
            EXPECT_TRUE(WaitFor([&] { return Contains(rig.out(), "Waiting up to 60 s"); }, 60s));
            if (pressCtrlC) {
                rig.interrupted.store(true);
            } else {
                rig.host->AddLoader(0x292B, 0xC4B3, "sim:late")->SetVersion("LATE 1.0");
            }
            rig.changes.Changed();
        });
        const int code = rig.Run({"version", "--wait", "60"});
        plugIn.join();
        if (pressCtrlC) {
            EXPECT_EQ(code, cli::kExitCancelled);
        } else {
            EXPECT_EQ(code, cli::kExitOk) << rig.err();
            EXPECT_TRUE(Contains(rig.out(), "LATE 1.0\n"));
        }
    }
}

// watch, told of changes: a loader plugged in is flashed, and Ctrl-C stops the line, each at the
// word that comes with it, the line idle in between.
TEST(CliChangesTest, WatchTakesAPlugInAndStopsAtCtrlCWithoutATimer) {
    ChangesRig rig;
    int code = -1;
    // watch runs until it is stopped, so it gets the thread and the test body plays the operator.
    // code is written by that thread and read after join, which orders the two accesses.
    std::thread run([&] { code = rig.Run({"watch", rig.WriteFile("i.rom", Image())}); });
    // The loader already present at the start counts as the first. Waiting for its tally means its
    // flash is over, so the second loader's arrival is told to a line with nothing in progress.
    ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), "Tally: done 1, failed 0"); }, 60s))
        << rig.out();
    auto second = rig.host->AddLoader(0x0547, 0x6686, "sim:second");
    rig.changes.Changed();
    ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), "Tally: done 2, failed 0"); }, 60s))
        << rig.out();
    rig.interrupted.store(true);
    rig.changes.Changed();  // as the signal's wake-up does
    run.join();
    // For watch, Ctrl-C is a normal way to finish and gives kExitOk, unlike flash and the waiting
    // version command, which give kExitCancelled.
    EXPECT_EQ(code, cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "Done: 2 loaders flashed and confirmed.")) << rig.out();
    EXPECT_EQ(second->Burns(), 1u);
}

// Where the system can't tell of changes, the commands rescan on the timer as before, after one
// note (on stderr, or as a JSON event, and in the --log file), however many loaders they flash.
// The simulated loader tells no changes: it never asks for the system's.
TEST(CliChangesTest, WithoutWordOfChangesTheTimerServesAfterOneNote) {
    // Counts occurrences, moving on by one character after a hit. The checks want exactly 1, which
    // Contains could not tell from a note repeated for both loaders.
    const auto countOf = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto readLog = [](const std::string& name) {
        std::ifstream in(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        LoaderRig rig;
        rig.host->AddLoader(0x0547, 0x6686, "sim:second");
        // Two loaders are on the host and --all flashes both, yet the system must be asked once:
        // asked counts the calls, and the reason written to why has to reappear in the note.
        int asked = 0;
        rig.context.openDeviceChanges = [&](std::string& why) -> std::unique_ptr<DeviceChanges> {
            ++asked;
            why = "the uevent socket can't be opened: Permission denied";
            return nullptr;
        };
        const std::string log = rig.Scratch("run.log");
        EXPECT_EQ(rig.Run({"flash", "--all", rig.WriteFile("i.rom", Image()), "--log", log}),
                  cli::kExitOk)
            << rig.err();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(countOf(rig.err(),
                          "Device changes can't be watched (the uevent socket can't be "
                          "opened: Permission denied): the devices are listed every "
                          "0.02 s instead.\n"),
                  1u)
            << rig.err();
        EXPECT_EQ(countOf(readLog(log), "\n# device changes: timer, every 0.02 s (the uevent"), 1u);

        // A second command notes the fallback anew. Run has emptied the captures, so the count of
        // 1 is for this run, and stderr must stay empty because in JSON mode the note is an event.
        rig.Run({"flash", rig.WriteFile("i.rom", Image()), "--json"});
        EXPECT_TRUE(rig.err().empty()) << rig.err();
        EXPECT_EQ(
            countOf(rig.out(),
                    "{\"event\":\"device-changes\",\"source\":\"timer\",\"reason\":\"the uevent"),
            1u)
            << rig.out();
    }
    {
        ChangesRig rig;
        const std::string log = rig.Scratch("run.log");
        EXPECT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", Image()), "--log", log}), cli::kExitOk);
        EXPECT_EQ(countOf(readLog(log), "\n# device changes: kernel events\n"), 1u);
        EXPECT_TRUE(rig.err().empty()) << rig.err();
        // --simulate uses the timer, so the hour set by ChangesRig is taken back to 20 ms first.
        // opened stays at the 1 left by the run before, which shows that this run did not ask.
        rig.context.rescanInterval = 20ms;
        EXPECT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", Image()), "--simulate"}), cli::kExitOk);
        EXPECT_EQ(rig.opened.load(), 1) << "--simulate keeps its timer";
    }
}

TEST(CliDeviceTest, DeviceChoosesAmongTwoLoaders) {
    CliRig rig;
    // Row 3 is added before row 1 to set enumeration order against table order: version without
    // --device must pick row 1, while list prints the loaders in the order the host gives them.
    const auto row3 = rig.host->AddLoader(0x152A, 0x85D5, "sim:row3");
    const auto row1 = rig.host->AddLoader(0x0547, 0x6686, "sim:row1");
    row3->SetVersion("THREE");
    row1->SetVersion("ONE");

    EXPECT_EQ(rig.Run({"version"}), 0);
    EXPECT_EQ(rig.out(), "ONE\n") << "the table's first row wins over enumeration order";
    EXPECT_EQ(rig.Run({"version", "--device", "sim:row3"}), 0);
    EXPECT_EQ(rig.out(), "THREE\n");

    EXPECT_EQ(rig.Run({"list"}), 0);
    EXPECT_EQ(rig.out(),
              "ROW  VID:PID    PATH      FIRMWARE VERSION\n"
              "3    152A:85D5  sim:row3  \"THREE\"\n"
              "1    0547:6686  sim:row1  \"ONE\"\n");

    const auto image = Image();
    EXPECT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image), "--device", "sim:row3"}), 0)
        << rig.err();
    EXPECT_EQ(row3->Flash(0, image.size()), image);
    EXPECT_EQ(row1->CommandCount(CMD_WRITE_BLOCK), 0u);
    EXPECT_EQ(row1->Burns(), 0u);

    EXPECT_EQ(rig.Run({"version", "--device", "sim:elsewhere"}), cli::kExitNoDevice);
    EXPECT_TRUE(Contains(rig.err(), "No loader at sim:elsewhere."));
}

TEST(CliListTest, SaysSoWhenNoInterfaceIsALoader) {
    CliRig rig;
    for (const char* path : {"sim:keyboard", "sim:mouse"}) {
        // 0x0547:0x85D5 mixes two rows' identifiers: no loader.
        rig.host->Add(sim::SimInterface{path, HidAttributes{0x0547, 0x85D5, 1}, nullptr});
    }
    EXPECT_EQ(rig.Run({"list"}), cli::kExitNoDevice);
    EXPECT_EQ(rig.out(), "");
    EXPECT_EQ(rig.err(), "No loader found among 2 HID interfaces.\n");
    EXPECT_EQ(rig.Run({"list", "--json"}), cli::kExitNoDevice);
    EXPECT_EQ(rig.Result().at("interfaces"), "2");
}

// A host that names a transport per path, as the Linux one does.
class TransportNamingHost : public HidHost {
public:
    explicit TransportNamingHost(std::shared_ptr<HidHost> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_->PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        return inner_->Open(path, access);
    }
    // Gives the same text for any path. list adds its TRANSPORT column for this host, whereas the
    // list test on the plain simulated host expects a table without it.
    std::string TransportOf(const HidPath&) const override {
        return "hidraw (usb: permission denied)";
    }

private:
    std::shared_ptr<HidHost> inner_;
};

TEST(CliTransportTest, TheOptionReachesTheHostAndListNamesEachLoadersTransport) {
    LoaderRig rig;
    std::vector<HidTransport> asked;
    auto inner = rig.host;
    // Called once for each of the three version commands, so the vector records the option as
    // parsed, in run order; Auto stands for a command line without --transport. Later calls by
    // list may add to it, which is why it is compared before them.
    rig.context.makeSystemHost = [&](HidTransport transport) {
        asked.push_back(transport);
        return std::make_shared<TransportNamingHost>(inner);
    };
    EXPECT_EQ(rig.Run({"version"}), 0) << rig.err();
    EXPECT_EQ(rig.Run({"version", "--transport", "usb"}), 0) << rig.err();
    EXPECT_EQ(rig.Run({"version", "--transport=hidraw"}), 0) << rig.err();
    EXPECT_EQ(asked, (std::vector<HidTransport>{HidTransport::Auto, HidTransport::Usb,
                                                HidTransport::Hidraw}));
    ASSERT_EQ(rig.Run({"list"}), 0) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "FIRMWARE VERSION   TRANSPORT\n")) << rig.out();
    EXPECT_TRUE(Contains(rig.out(), "  hidraw (usb: permission denied)\n")) << rig.out();
    ASSERT_EQ(rig.Run({"list", "--json"}), 0) << rig.err();
    EXPECT_EQ(rig.JsonLines().front().at("transport"), "hidraw (usb: permission denied)");
}

// A failure the same as the line before is counted, not written again: one line stands for the
// repeats when another report comes, or when the log is checked or closed.
TEST(CliLogTest, ARepeatedFailureIsWrittenOnceWithACount) {
    std::ostringstream out;
    const std::vector<std::uint8_t> a = {0x00, 0x0b}, b = {0x00, 0x0c};
    {
        cli::ReportLog log(out);
        // The flags after the path give direction (true for OUT) and success. Of the 1235 failures
        // that follow, the first is written in full and the other 1234 become one line, with a
        // comma between the thousands.
        log.Report("p", true, true, a);
        for (int i = 0; i < 1235; ++i) {
            log.Report("p", true, false, a);
        }
        log.Report("p", true, false, b);  // another failure: the count first
        log.Report("p", true, false, b);
        log.Report("p", false, false, {});  // a failed fetch is another line
        log.Report("p", false, false, {});
        log.Report("p", false, false, {});
        log.Report("p", true, true, a);  // a success is never folded
        log.Report("p", true, true, a);
        // Two equal failures, then good(): the pending repeat must be written out at that moment
        // as 1 time. The failure after it is folded as well, not written in full, so good() writes
        // the count but the line it repeats is still remembered. Closing writes the second 1 time.
        log.Report("p", true, false, a);
        log.Report("p", true, false, a);
        EXPECT_TRUE(log.good());  // the command's end checks the log: it is whole by then
        log.Report("p", true, false, a);
    }  // and closed
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        // Cuts at the first blank, which removes the varying time stamp from report lines and the
        // # from the header.
        lines.push_back(line.substr(line.find(' ') + 1));  // past the time stamp
    }
    const std::vector<std::string> expected = {
        "vantor-cli report log, started",  // the header's second word on
        "p OUT ok     00 0b",
        "p OUT failed 00 0b",
        "p OUT failed ... the same, 1,234 times",
        "p OUT failed 00 0c",
        "p OUT failed ... the same, 1 time",
        "p IN  failed",
        "p IN  failed ... the same, 2 times",
        "p OUT ok     00 0b",
        "p OUT ok     00 0b",
        "p OUT failed 00 0b",
        "p OUT failed ... the same, 1 time",
        "p OUT failed ... the same, 1 time",
    };
    ASSERT_EQ(lines.size(), expected.size()) << out.str();
    EXPECT_EQ(lines[0].rfind(expected[0], 0), 0u) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              std::vector<std::string>(expected.begin() + 1, expected.end()));
}

TEST(CliLogTest, EveryReportInBothDirectionsInHexWithATimeStamp) {
    LoaderRig rig;
    // With a block size of 60 the image is 127 bytes: bytes 0-59 data, 60-119 erased, 120-126
    // data. The writer must therefore jump from address 0 to 120, and that jump shows as a second
    // set-address.
    std::vector<std::uint8_t> image(2 * kBlockSize + 7, 0x11);  // data, erased, short data
    std::fill_n(image.begin() + kBlockSize, kBlockSize, kErasedByte);
    rig.loader->FailCommand(CMD_WRITE_BLOCK, 1);  // one failed write, retried
    const auto log = rig.Scratch("reports.log");
    ASSERT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image), "--log", log}), 0) << rig.err();

    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("# vantor-cli report log, started ", 0), 0u) << line;
    // Groups: 1 the seconds with six decimals, 2 the direction, 3 the outcome, 4 the 65 report
    // bytes in hex. Group 4 is optional because a failed fetch has no bytes to show; the check on
    // m[4] makes that the one case where it may be missing.
    const std::regex format(
        R"(\+(\d+\.\d{6}) sim:loader (OUT|IN ) (ok    |failed)((?: [0-9a-f]{2}){65})?)");
    std::vector<std::string> outs;
    std::uint64_t ins = 0;
    double last = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        EXPECT_GE(std::stod(m[1]), last);
        last = std::stod(m[1]);
        EXPECT_EQ(m[4].matched, m[3] == "ok    " || m[2] == "OUT") << line;
        if (m[2] == "OUT") {
            // Keeps ok or fa and the first five bytes, 15 characters at three per byte, which is
            // the length of the expected rows below.
            outs.push_back(m[3].str().substr(0, 2) + m[4].str().substr(0, 15));
        } else {
            ++ins;
        }
    }
    EXPECT_EQ(outs.size(), rig.loader->Sends());
    EXPECT_EQ(ins, rig.loader->Fetches());
    ASSERT_GE(outs.size(), 7u);
    // After the failed write the same block is sent again with no new set-address in between. 0x78
    // is 120, the start of the third block.
    const std::vector<std::string> expected = {
        "ok 00 11 00 00 00",  // version, before the job
        "ok 00 09 00 00 00",  // set-address 0
        "fa 00 0b 00 00 00",  // write 0: fails
        "ok 00 0b 00 00 00",  // write 0 again, after a brief pause
        "ok 00 09 00 00 78",  // set-address 120, past the erased block
        "ok 00 0b 00 00 78",  // write 120
        "ok 00 0d 00 00 00",  // burn
        "ok 00 0f 00 00 00",  // signature
    };
    EXPECT_EQ(std::vector<std::string>(outs.begin(), outs.begin() + 8), expected);

    LoaderRig bad;
    EXPECT_EQ(bad.Run({"version", "--log", bad.Scratch("no/such/folder/x.log")}),
              cli::kExitFileError);
    EXPECT_EQ(bad.loader->Sends(), 0u);
}

// --log is refused, before the loader is even looked for, unless it names a new or regular file
// that is not the image.
TEST(CliLogTest, OnlyANewOrRegularFileOtherThanTheImageIsWritten) {
    const auto image = Image();
    struct Case {
        const char* name;
        // Makes the file --log names, given the image's path.
        std::function<std::string(LoaderRig&, const std::string&)> make;
        int exit;
        const char* message;
    };
    namespace fs = std::filesystem;
    std::vector<Case> cases = {
        {"a new file", [](LoaderRig& r, const std::string&) { return r.Scratch("new.log"); }, 0,
         ""},
        {"an existing regular file",
         [](LoaderRig& r, const std::string&) {
             return r.WriteFile("old.log", {'o', 'l', 'd'});
         },
         0, ""},
        {"the image", [](LoaderRig&, const std::string& i) { return i; }, 8,
         "that is the image itself"},
        {"the image under another name",
         [](LoaderRig&, const std::string& i) {
             // A different spelling of the same path, so comparing names would not notice; the
             // links further down do the same with wholly different names.
             return (fs::path(i).parent_path() / "." / fs::path(i).filename()).string();
         },
         8, "that is the image itself"},
        {"a folder",
         [](LoaderRig& r, const std::string&) {
             fs::create_directory(r.Scratch("dir.log"));
             return r.Scratch("dir.log");
         },
         8, "not a regular file"},
        {"in a folder that does not exist",
         [](LoaderRig& r, const std::string&) { return r.Scratch("no/such/folder/x.log"); }, 8,
         "can't be written"},
#if defined(_WIN32)
        {"the null device", [](LoaderRig&, const std::string&) { return std::string("NUL"); }, 8,
         "not a regular file"},
#else
        {"a hard link to the image",
         [](LoaderRig& r, const std::string& i) {
             // A hard link is a second directory entry for the same file, with nothing in its path
             // that points to the image, so the files themselves have to be compared.
             fs::create_hard_link(i, r.Scratch("hard.log"));
             return r.Scratch("hard.log");
         },
         8, "that is the image itself"},
        {"a symbolic link to the image",
         [](LoaderRig& r, const std::string& i) {
             fs::create_symlink(i, r.Scratch("soft.log"));
             return r.Scratch("soft.log");
         },
         8, "that is the image itself"},
        {"a FIFO, which must not hold the open",
         [](LoaderRig& r, const std::string&) {
             // Opening a FIFO for writing normally waits until something reads from it. No reader
             // comes here, so a command that opened it plainly would hang the test instead of
             // failing it.
             const auto name = r.Scratch("fifo.log");
             EXPECT_EQ(mkfifo(name.c_str(), 0600), 0);
             return name;
         },
         8, "not a regular file"},
        {"a character device",
         [](LoaderRig&, const std::string&) { return std::string("/dev/full"); }, 8,
         "/dev/full: not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        const auto name = rig.WriteFile("image.rom", image);
        const auto log = c.make(rig, name);
        EXPECT_EQ(rig.Run({"flash", name, "--log", log}), c.exit) << rig.err();
        EXPECT_TRUE(Contains(rig.err(), c.message)) << rig.err();
        // Read back in the refused rows too: opening the image as a log, even briefly, could have
        // emptied it.
        EXPECT_EQ(cli::LoadImage(name).bytes, image) << "the image is untouched";
        if (c.exit != 0) {
            EXPECT_EQ(rig.loader->Sends(), 0u);
            EXPECT_EQ(rig.host->InterfaceSetsTaken(), 0u);
            continue;
        }
        EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
        std::ifstream in(log);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first.rfind("# vantor-cli report log", 0), 0u) << "replaced from its start";
    }
}

TEST(CliOutputTest, ProgressBarOnATerminalAndPlainLinesOtherwise) {
    const auto image = Image(6000);
    {
        LoaderRig rig;
        rig.context.terminal = true;
        // The context says whether there is a terminal and how wide it is, so the bar can be
        // tested without a real one. With width 100 a redraw may take 99 columns.
        rig.context.terminalWidth = 100;
        ASSERT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image)}), 0) << rig.err();
        const auto out = rig.out();
        // Matches the last state of the bar: at least ten # signs with no gap before the bracket,
        // 100%, and a line end. The rate and the time left may be dashes, since a flash this short
        // may give nothing to measure.
        const std::regex bar(
            R"(\r\[#{10,}\] 100% +[0-9.]+ KiB written, +[0-9.]+ (B|KiB) skipped, +([0-9.]+ (B|KiB|MiB)/s|--/s), +(\d+:\d\d|--:--) left *\n)");
        EXPECT_TRUE(std::regex_search(out, bar)) << out;
        EXPECT_TRUE(Contains(out, "Burning...\nFinished\nDone: ")) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find('\r') != std::string::npos) {
                // A line may hold many redraws, each beginning with a carriage return, so the
                // length is taken from the last one. For a line of 300 characters whose last
                // return is at index 220, that is 300 - 220 - 1 = 79.
                EXPECT_LE(line.size() - line.rfind('\r') - 1, 99u) << "the bar fits the terminal";
            }
        }
    }
    {
        LoaderRig rig;
        ASSERT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image)}), 0) << rig.err();
        const auto out = rig.out();
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_TRUE(Contains(out, "Downloading...\nDownloading...  10%")) << out;
        EXPECT_TRUE(Contains(out, "Downloading... 100%")) << out;
        EXPECT_TRUE(Contains(out, "Burning...\nFinished\nDone: ")) << out;
    }
}

TEST(CliOutputTest, JsonEventsInOrderWithTheResultLast) {
    LoaderRig rig;
    const auto image = Image();
    ASSERT_EQ(rig.Run({"--json", "flash", rig.WriteFile("i.rom", image)}), 0);
    const auto lines = rig.JsonLines();
    std::vector<std::string> kinds;
    std::uint64_t blocks = 0;
    for (const auto& l : lines) {
        if (l.at("event") == "block") {
            ++blocks;
            // Runs of block events are folded into one entry, so the expected order does not
            // depend on how many blocks the image needs. back() relies on some other event having
            // come first, which is start.
            if (kinds.back() == "block") {
                continue;
            }
        }
        kinds.push_back(l.at("event") + (l.count("state") ? ":" + l.at("state") : ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "state:downloading", "block",
                                               "state:burning", "state:finished", "result"}));
    EXPECT_EQ(std::to_string(blocks), lines.back().at("blocks_written"));
    // The division rounds up: 3000 bytes at 60 per block are (3000 + 59) / 60 = 50 blocks, and
    // those not written must be reported as skipped.
    EXPECT_EQ(lines.back().at("blocks_skipped"),
              std::to_string((image.size() + kBlockSize - 1) / kBlockSize - blocks));
}

TEST(CliOutputTest, DeviceAndFileTextsAreEscaped) {
    LoaderRig rig;
    // 0xE9 is e-acute in Latin-1 (Linux's fallback) and in Wine's and Windows' Western code page.
    rig.loader->SetVersion("Q\"uote\\ tab\t ctl\x01 \xE9");
    ASSERT_EQ(rig.Run({"version", "--json"}), 0);
    // Result decodes the JSON, so the tab and 0x01 come back as themselves, while the lone byte
    // 0xE9 has been turned into the two UTF-8 bytes C3 A9. The plain output below must show the
    // control characters as \x09 and \x01 instead.
    EXPECT_EQ(rig.Result().at("version"), "Q\"uote\\ tab\t ctl\x01 \xC3\xA9");
    ASSERT_EQ(rig.Run({"version"}), 0);
    EXPECT_EQ(rig.out(), "Q\"uote\\ tab\\x09 ctl\\x01 \xC3\xA9\n") << "no raw control bytes";

    // The file is not created, so the command fails, and its error result has to carry a name with
    // a quote and a newline. Were the newline not escaped, the result would split into two lines
    // and JsonLines would reject them.
    const std::string name = rig.Scratch("we\"ird\nname.rom");
    EXPECT_EQ(rig.Run({"flash", name, "--json"}), cli::kExitBadImage);
    EXPECT_EQ(rig.Result().at("image"), name);
}

TEST(CliOutputTest, PrintableAndJsonEscapeWhatATerminalWouldObey) {
    struct Case {
        const char* name;
        std::string text;
        std::string printable;
        std::string json;
    };
    // Literals are split after escapes such as \x9B because a hex escape takes in as many hex
    // digits as follow; joined, the 31 would become part of the escape. The tag character U+E0001
    // lies beyond 16 bits, so JSON needs a pair: 0xE0001 - 0x10000 = 0xD0001, giving 0xD800 +
    // 0x340 = 0xDB40 and 0xDC00 + 1 = 0xDC01.
    const Case cases[] = {
        {"plain and accented", "ab \xC3\xA9", "ab \xC3\xA9", "\"ab \xC3\xA9\""},
        {"C0 and DEL", "a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f", "\"a\\u001b[2Jb\\u007f\""},
        {"C1 CSI as a character",
         "a\xC2\x9B"
         "31m",
         "a\\x9b"
         "31m",
         "\"a\\u009b"
         "31m\""},
        {"C1 CSI as a lone byte",
         "a\x9B"
         "31m",
         "a\\x9b"
         "31m",
         "\"a\xEF\xBF\xBD"
         "31m\""},
        {"NEL", "a\xC2\x85z", "a\\x85z", "\"a\\u0085z\""},
        {"right-to-left override", "a\xE2\x80\xAEz", "a\\u202ez", "\"a\\u202ez\""},
        {"line separator", "a\xE2\x80\xA8z", "a\\u2028z", "\"a\\u2028z\""},
        {"zero-width space and BOM", "\xE2\x80\x8B\xEF\xBB\xBF", "\\u200b\\ufeff",
         "\"\\u200b\\ufeff\""},
        {"a tag character", "a\xF3\xA0\x80\x81", "a\\U000e0001", "\"a\\udb40\\udc01\""},
        {"truncated sequence", "a\xE2\x80", "a\\xe2\\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"an emoji stays", "\xF0\x9F\x94\xA5", "\xF0\x9F\x94\xA5", "\"\xF0\x9F\x94\xA5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::Printable(c.text), c.printable);
        EXPECT_EQ(cli::JsonString(c.text), c.json);
        const auto parsed = testing::ParseFlatJson("{\"v\":" + c.json + "}");
        ASSERT_TRUE(parsed.has_value());
    }
    // From a device: a C1 byte reaches the screen escaped, on both platforms' code pages.
    LoaderRig rig;
    rig.loader->SetVersion(
        "V\x9D"
        "1");
    ASSERT_EQ(rig.Run({"version"}), 0);
    EXPECT_EQ(rig.out(),
              "V\\x9d"
              "1\n");
    ASSERT_EQ(rig.Run({"version", "--json"}), 0);
    EXPECT_EQ(rig.Result().at("version"),
              "V\xC2\x9D"
              "1");
    EXPECT_TRUE(Contains(rig.out(), "V\\u009d1")) << rig.out();
}

TEST(CliOutputTest, AStdoutThatFailsNeverHidesTheDevicesFate) {
    struct Case {
        const char* name;
        // What the rig's outError reports after a refused write. It decides between a closed
        // reader, which does not change the exit code, and other failures, which turn an otherwise
        // good run into 8. A run that failed on the device keeps its own code, 6 or 1 in these
        // rows.
        std::error_code why;
        std::vector<std::string> extra;
        std::function<void(sim::SimLoader&)> fault;
        int exit;
        const char* said;
    };
    const Case cases[] = {
        {"reader gone, flashed",
         std::make_error_code(std::errc::broken_pipe),
         {},
         {},
         0,
         "vantor-cli: standard output was closed; the command went on to its end.\nDone: "},
        {"reader gone, JSON, loader silent",
         std::make_error_code(std::errc::broken_pipe),
         {"--json"},
         [](sim::SimLoader& l) { l.FailFetches(true); },
         6,
         "the loader did not answer after the burn"},
        {"disk full, flashed",
         std::make_error_code(std::errc::no_space_on_device),
         {},
         {},
         8,
         "vantor-cli: can't write to standard output (No space left on device).\nDone: "},
        {"disk full, JSON, not confirmed",
         std::make_error_code(std::errc::no_space_on_device),
         {"--json"},
         [](sim::SimLoader& l) { l.SignatureAfterPolls(0); },
         1,
         "Burned, but the loader did not confirm"},
        {"an unknown failure, flashed",
         std::error_code(),
         {},
         {},
         8,
         "can't write to standard output (write error)"},
    };
    const auto image = Image(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderRig rig;
        if (c.fault) {
            c.fault(*rig.loader);
        }
        // Run clears the captured text but not the limit, so the 100 bytes are counted from the
        // start of the command's output. The size check after the run shows that the output did
        // reach the limit.
        rig.FailOutputAfter(100, c.why);
        std::vector<std::string> args = {"flash", rig.WriteFile("i.rom", image)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(rig.Run(args), c.exit) << rig.err();
        EXPECT_TRUE(Contains(rig.err(), c.said)) << rig.err();
        EXPECT_EQ(rig.out().size(), 100u) << "output stopped where stdout failed";
        EXPECT_EQ(rig.loader->Burns(), 1u) << "the job ran to its end";
        EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
    }
    // Help is output too.
    CliRig rig;
    rig.FailOutputAfter(0, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(rig.Run({"--help"}), cli::kExitFileError);
}

TEST(CliUsageTest, MistakesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"flash"},
        {"flash", "a.rom", "b.rom"},
        {"list", "--bogus"},
        {"list", "--write-timeout", "5"},
        {"flash", "a.rom", "--write-timeout", "0"},
        {"version", "--wait", "-1"},
        {"version", "--wait"},
        {"list", "--sim-fault", "no-signature"},
        {"list", "--simulate", "--sim-fault", "fail-writes=lots"},
        {"make-sample", "x.rom", "--device", "sim:loader"},
        {"list", "--transport", "serial"},
        {"make-sample", "x.rom", "--transport", "usb"},
        {"help", "frobnicate"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        LoaderRig rig;
        EXPECT_EQ(rig.Run(args), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), "Try 'vantor-cli --help'.")) << rig.err();
        EXPECT_EQ(rig.loader->Sends(), 0u);
    }
}

// No option takes another --word for its value: "--log --json" is a --log without its file name,
// told as JSON, and no file named "--json" is made.
TEST(CliUsageTest, NoOptionTakesTheNextOptionForItsValue) {
    LoaderRig rig;
    const auto image = rig.WriteFile("i.rom", Image());
    const auto previous = std::filesystem::current_path();
    // If --json were taken as the log's name, the file would be made in the current folder. Moving
    // to the scratch folder lets the test look for it and leaves cleanup to the rig. The current
    // folder belongs to the whole process, so it is put back before the checks.
    std::filesystem::current_path(rig.dir());
    const int code = rig.Run({"flash", image, "--log", "--json"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(code, cli::kExitUsage) << rig.err();
    EXPECT_EQ(rig.Result().at("message"),
              "vantor-cli: --log needs a file name\nTry 'vantor-cli --help'.");
    EXPECT_FALSE(std::filesystem::exists(rig.dir() / "--json"));
    EXPECT_EQ(rig.loader->Sends(), 0u);

    // A --json after a mistake still chooses how the mistake is told.
    EXPECT_EQ(rig.Run({"flash", image, "--bogus", "--json"}), cli::kExitUsage);
    EXPECT_EQ(rig.Result().at("message"),
              "vantor-cli: unknown option --bogus\nTry 'vantor-cli --help'.");
    EXPECT_EQ(rig.err(), "");
    // Without one, the mistake goes to stderr.
    EXPECT_EQ(rig.Run({"list", "--wait", "--simulate"}), cli::kExitUsage);
    EXPECT_TRUE(Contains(rig.err(), "--wait needs seconds")) << rig.err();
    EXPECT_EQ(rig.out(), "");
}

TEST(CliUsageTest, HelpForEveryCommandGivesTheExitCodes) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},          {"help"},        {"list", "--help"},
        {"help", "version"}, {"flash", "-h"}, {"make-sample", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        CliRig rig;
        EXPECT_EQ(rig.Run(args), 0);
        EXPECT_EQ(rig.out().rfind("Usage: vantor-cli ", 0), 0u);
        EXPECT_TRUE(Contains(rig.out(), "Exit codes:\n  0  done"));
        EXPECT_TRUE(Contains(rig.out(), "  7  cancelled (Ctrl-C, SIGTERM, SIGHUP"));
    }
}

TEST(CliSimulateTest, TheBuiltInLoaderAndItsFaults) {
    struct Case {
        // IMAGE stands for a path that is not known until the row's rig exists; the loop replaces
        // it.
        std::vector<std::string> args;
        int exit;
        const char* output;
    };
    // A --sim-fault value can hold several faults separated by commas, and a fault can take a
    // value after =. signature-after=3 is still confirmed because the third poll is the last one
    // made.
    const Case cases[] = {
        {{"version", "--simulate"}, 0, "SIM-LOADER 1.00\n"},
        {{"version", "--simulate", "--sim-fault", "version=LDR 9"}, 0, "LDR 9\n"},
        {{"version", "--simulate", "--sim-fault", "fail-fetches"}, 6, "did not answer"},
        {{"list", "--simulate"}, 0, "1    0547:6686  sim:loader  \"SIM-LOADER 1.00\""},
        {{"flash", "IMAGE", "--simulate"}, 0, "confirmed"},
        {{"flash", "IMAGE", "--simulate", "--sim-fault", "no-signature"}, 1, "did not confirm"},
        {{"flash", "IMAGE", "--simulate", "--sim-fault", "signature-after=3"}, 0, "confirmed"},
        {{"flash", "IMAGE", "--simulate", "--sim-fault", "fail-writes=3,latency-us=10"},
         0,
         "confirmed"},
        {{"flash", "IMAGE", "--simulate", "--sim-fault", "unplug-after=9"}, 6, "Device lost"},
        {{"flash", "IMAGE", "--simulate", "--sim-fault", "fail-writes=all", "--write-timeout",
          "0.1"},
         6,
         "Write failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        CliRig rig;
        // An empty function throws when called, so a command that reached for the system's host
        // would not pass.
        rig.context.makeSystemHost = nullptr;  // --simulate never touches the system's devices
        auto args = c.args;
        for (auto& a : args) {
            if (a == "IMAGE") {
                a = rig.WriteFile("i.rom", Image());
            }
        }
        EXPECT_EQ(rig.Run(args), c.exit) << rig.out() << rig.err();
        EXPECT_TRUE(Contains(rig.out() + rig.err(), c.output)) << rig.out() << rig.err();
    }
}

// The program's own failures end with a word, and in JSON with the result object.
TEST(CliFailureTest, OutOfMemoryAndNoThreadAreSaidInPlainWords) {
    struct Case {
        const char* name;
        std::function<void(LoaderRig&)> setup;
        const char* message;
        bool anyBlock;
    };
    const Case cases[] = {
        {"out of memory before the job",
         [](LoaderRig& r) {
             // The return type is spelled out because a body that only throws would give the
             // lambda the type void, which does not fit the hook.
             r.context.makeSystemHost = [](HidTransport) -> std::shared_ptr<HidHost> {
                 throw std::bad_alloc();
             };
         },
         "Out of memory: vantor-cli could not get the memory it needed.", false},
        {"no thread for the job's watcher",
         [](LoaderRig& r) {
             r.context.startThread = [](std::function<void()>) -> std::thread {
                 throw std::system_error(
                     std::make_error_code(std::errc::resource_unavailable_try_again));
             };
         },
         "A thread could not be started (", false},
        {"out of memory during the job",
         [](LoaderRig& r) {
             auto hooked = std::make_shared<testing::HookedHost>(r.host);
             // The count lives in a shared_ptr because the hook runs after setup has returned.
             // Throwing on the fifth block write puts the failure inside the job, so anyBlock is
             // true and the message has to say what became of the burn.
             auto blocks = std::make_shared<int>(0);
             hooked->onSend = [blocks](std::span<const std::uint8_t> report) {
                 if (report[1] == CMD_WRITE_BLOCK && ++*blocks == 5) {
                     throw std::bad_alloc();
                 }
             };
             r.context.makeSystemHost = [hooked](HidTransport) { return hooked; };
         },
         "Out of memory: the job ended early. The burn command was not sent", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool json : {false, true}) {
            LoaderRig rig;
            c.setup(rig);
            std::vector<std::string> args = {"flash", rig.WriteFile("i.rom", Image())};
            if (json) {
                args.push_back("--json");
            }
            EXPECT_EQ(rig.Run(args), cli::kExitInternal);
            if (json) {
                EXPECT_EQ(rig.Result().at("status"), "internal");
                EXPECT_TRUE(Contains(rig.Result().at("message"), c.message))
                    << rig.Result().at("message");
            } else {
                EXPECT_TRUE(Contains(rig.err(), c.message)) << rig.err();
            }
            EXPECT_EQ(rig.loader->CommandCount(CMD_WRITE_BLOCK) > 0, c.anyBlock);
            EXPECT_EQ(rig.loader->Burns(), 0u);
        }
    }
}

// Read through one open file, whose size and times are compared before and after.
TEST(CliImageTest, AnImageThatChangesWhileItIsReadIsRefused) {
    namespace fs = std::filesystem;
    const auto original = Image(6000);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const auto rewrite = [](const std::string& name, const std::vector<std::uint8_t>& bytes,
                            std::ios::openmode mode) {
        // Opening with in and out but without trunc keeps the file and its length, so the bytes
        // are replaced in place.
        std::fstream f(cli::PathFromUtf8(name),
                       std::ios::binary | std::ios::in | std::ios::out | mode);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    };
    const Case cases[] = {
        {"the same size, rewritten in place",
         [&](const std::string& n) { rewrite(n, MakeSampleImage(6000, 99), {}); }},
        {"truncated and written again to the same size",
         [&](const std::string& n) {
             // Ends with the same size and the very same bytes as before, so the change can be
             // noticed through the file's times alone.
             fs::resize_file(cli::PathFromUtf8(n), 0);
             rewrite(n, original, {});
         }},
        {"grown", [&](const std::string& n) { fs::resize_file(cli::PathFromUtf8(n), 7000); }},
        {"shrunk", [&](const std::string& n) { fs::resize_file(cli::PathFromUtf8(n), 3000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliRig rig;
        const auto name = rig.WriteFile("i.rom", original);
        // Made a while ago, as an image is: a rewrite moves its time on.
        fs::last_write_time(cli::PathFromUtf8(name),
                            fs::last_write_time(cli::PathFromUtf8(name)) - std::chrono::hours(1));
        // The callback gives the test a point inside the load at which the file changes. A copy
        // read across the change might mix old and new bytes, so the expected outcome is an error
        // with bytes left empty.
        const auto image = cli::LoadImage(name, [&] { c.change(name); });
        EXPECT_FALSE(image.ok);
        EXPECT_EQ(image.error, name + ": the image changed while it was read");
        EXPECT_TRUE(image.bytes.empty());
    }
    CliRig rig;
    const auto name = rig.WriteFile("i.rom", original);
    // A callback that does nothing: it shows that the refusals come from the change and not from
    // the callback being there.
    const auto image = cli::LoadImage(name, [] {});
    EXPECT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.bytes, original);
}

TEST(CliMakeSampleTest, WritesASampleWithErasedGapsAndKeepsExistingFiles) {
    CliRig rig;
    const auto name = rig.Scratch("sample.rom");
    ASSERT_EQ(rig.Run({"make-sample", name}), 0) << rig.err();
    const auto first = cli::LoadImage(name);
    ASSERT_TRUE(first.ok);
    // 262161 bytes, the size when --size is not given; it is not a multiple of the block size, so
    // the last block is short. The content equals MakeSampleImage with 1, so the command's file
    // can be predicted.
    EXPECT_EQ(first.bytes.size(), 256u * 1024 + 17);
    EXPECT_EQ(first.bytes, MakeSampleImage(first.bytes.size(), 1));
    EXPECT_TRUE(Contains(rig.out(), "erased blocks."));

    EXPECT_EQ(rig.Run({"make-sample", name, "--size", "100"}), cli::kExitFileError);
    EXPECT_TRUE(Contains(rig.err(), "the file exists (use --force to replace it)"));
    EXPECT_EQ(cli::LoadImage(name).bytes, first.bytes);
    EXPECT_EQ(rig.Run({"make-sample", name, "--size", "100", "--force"}), 0);
    EXPECT_EQ(cli::LoadImage(name).bytes.size(), 100u);

    // The sample has data and erased blocks, and its first block is data.
    const auto bytes = MakeSampleImage(60000, 3);
    std::size_t erased = 0;
    // The range below runs a whole block from o, so the size must be a multiple of kBlockSize:
    // 60000 / 60 = 1000 blocks exactly. The bounds then ask for more than 100 and fewer than 900
    // erased ones.
    for (std::size_t o = 0; o < bytes.size(); o += kBlockSize) {
        erased += std::all_of(bytes.begin() + o, bytes.begin() + o + kBlockSize,
                              [](std::uint8_t b) { return b == kErasedByte; });
    }
    EXPECT_GT(erased, 100u);
    EXPECT_LT(erased, 900u);
    // The bitwise AND of four bytes is 0xFF just when all four are, so this says the signature
    // does not look erased.
    EXPECT_NE(bytes[0] & bytes[1] & bytes[2] & bytes[3], kErasedByte);
}

// make-sample replaces nothing but a regular file, through a new file renamed onto it, and never
// removes a path it did not make.
TEST(CliMakeSampleTest, ReplacesOnlyRegularFilesAndLeavesNothingBehind) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<std::string(CliRig&)> make;
        bool force;
        int exit;
        const char* message;
        // After the run: what name must be.
        std::function<void(CliRig&, const std::string&)> check;
    };
    const auto sampleIsThere = [](CliRig&, const std::string& name) {
        EXPECT_EQ(cli::LoadImage(name).bytes, MakeSampleImage(100, 1));
    };
    const auto keeps = [](std::vector<std::uint8_t> bytes) {
        return [bytes](CliRig&, const std::string& name) {
            EXPECT_EQ(cli::LoadImage(name).bytes, bytes);
        };
    };
    // Rows vary in force and in what is already at the path. Exit 0 is expected for a free name, a
    // regular file with --force, or a link to one with --force; the others give 8 and check that
    // the path is as it was.
    std::vector<Case> cases = {
        {"a new file", [](CliRig& r) { return r.Scratch("new.rom"); }, false, 0, "Wrote ",
         sampleIsThere},
        {"an existing file without --force",
         [](CliRig& r) {
             return r.WriteFile("old.rom", {1, 2, 3});
         },
         false, 8, "the file exists (use --force to replace it)", keeps({1, 2, 3})},
        {"an existing file with --force",
         [](CliRig& r) {
             return r.WriteFile("old.rom", {1, 2, 3});
         },
         true, 0, "Wrote ", sampleIsThere},
        {"a folder with --force",
         [](CliRig& r) {
             fs::create_directory(r.Scratch("dir.rom"));
             return r.Scratch("dir.rom");
         },
         true, 8, "not a regular file; only a regular file is replaced",
         [](CliRig&, const std::string& name) { EXPECT_TRUE(fs::is_directory(name)); }},
        {"in a folder that does not exist", [](CliRig& r) { return r.Scratch("no/such/x.rom"); },
         true, 8, "can't be written",
         [](CliRig&, const std::string& name) { EXPECT_FALSE(fs::exists(name)); }},
#if !defined(_WIN32)
        {"a FIFO with --force, which must not hold the open",
         [](CliRig& r) {
             const auto name = r.Scratch("fifo.rom");
             EXPECT_EQ(mkfifo(name.c_str(), 0600), 0);
             return name;
         },
         true, 8, "not a regular file",
         [](CliRig&, const std::string& name) {
             EXPECT_EQ(fs::status(name).type(), fs::file_type::fifo) << "still there";
         }},
        {"a link to a file, with --force",
         [](CliRig& r) {
             r.WriteFile("target.rom", {9});
             // The link's target is a relative name, resolved from the link's own folder, so it
             // finds target.rom in the scratch folder.
             fs::create_symlink("target.rom", r.Scratch("link.rom"));
             return r.Scratch("link.rom");
         },
         true, 0, "Wrote ",
         [](CliRig& r, const std::string& name) {
             // symlink_status looks at the link itself, where status would follow it. A new file
             // renamed onto the link's own path would have replaced the link, so the target is the
             // path that must be replaced.
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name))) << "the link stays a link";
             EXPECT_EQ(cli::LoadImage(r.Scratch("target.rom")).bytes, MakeSampleImage(100, 1));
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliRig rig;
        const auto name = c.make(rig);
        std::vector<std::string> args = {"make-sample", name, "--size", "100"};
        if (c.force) {
            args.push_back("--force");
        }
        EXPECT_EQ(rig.Run(args), c.exit) << rig.err();
        EXPECT_TRUE(Contains(rig.out() + rig.err(), c.message)) << rig.out() << rig.err();
        c.check(rig, name);
        // Searched after refused runs as well, because a temporary file must not outlive a failure
        // either. The search covers the scratch folder and what is below it.
        for (const auto& entry : fs::recursive_directory_iterator(rig.dir())) {
            EXPECT_NE(entry.path().extension(), ".part") << "left behind: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace vantor
