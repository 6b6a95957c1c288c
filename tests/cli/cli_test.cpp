#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "cli/cli.h"
#include "cli/image_file.h"
#include "device/loader_report.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

using cli::MakeSampleImage;
using testing::CliRig;
using testing::DenyingHost;
using namespace std::chrono_literals;

constexpr const char* kPath = "sim:loader";

// A rig with one loader on the table's first row at kPath.
struct LoaderRig : CliRig {
    std::shared_ptr<sim::SimLoader> loader = host->AddLoader(0x0547, 0x6686, kPath);
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits (bounded) until condition holds.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 5000ms) {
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
    LoaderRig dry;
    EXPECT_EQ(dry.Run({"flash", dry.WriteFile("i.rom", image)}), cli::kExitOk) << dry.err();
    const auto log = dry.loader->Log();
    for (std::size_t i = 0; i < log.size(); ++i) {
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
    struct Case {
        const char* name;
        std::function<void(LoaderRig&)> setup;
        std::vector<std::string> options;
        int exit;
        const char* status;
        const char* message;
        bool burned;
    };
    const auto denying = [](bool probeToo, bool identifiable) {
        return [=](LoaderRig& r) {
            auto inner = r.host;
            r.context.makeSystemHost = [=] {
                return std::make_shared<DenyingHost>(
                    inner, std::set<HidPath>{kPath}, probeToo,
                    identifiable ? std::optional(HidAttributes{0x0547, 0x6686, 0}) : std::nullopt);
            };
        };
    };
    const Case cases[] = {
        {"signature confirmed", [](LoaderRig&) {}, {}, 0, "ok", "confirmed", true},
        {"signature never confirmed",
         [](LoaderRig& r) { r.loader->SignatureAfterPolls(0); },
         {},
         1,
         "not-confirmed",
         "did not confirm the signature",
         true},
        {"no loader",
         [](LoaderRig& r) { r.host->Clear(); },
         {},
         3,
         "no-device",
         "No loader found among 0 HID interfaces",
         false},
        {"loader removed while writing",
         [](LoaderRig& r) { r.loader->UnplugAfterReports(12); },
         {},
         6,
         "device-failed",
         "Device lost: the loader was removed. The burn command was not sent",
         false},
        {"loader removed after the burn",
         [&](LoaderRig& r) {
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
         true},
        {"a block write that keeps failing",
         [](LoaderRig& r) { r.loader->FailCommand(CMD_WRITE_BLOCK, UINT64_MAX); },
         {"--write-timeout", "0.2"},
         6,
         "device-failed",
         "Write failed: no block could be written for 0.2 s while the loader stayed present",
         false},
        {"open refused (as on Windows)",
         denying(false, false),
         {},
         4,
         "no-permission",
         "is present, but this user may not open it (Permission denied).\nHINT",
         false},
        {"probe refused, identified without opening (as on Linux)",
         denying(true, true),
         {},
         4,
         "no-permission",
         "The loader at sim:loader (0547:6686) is present, but this user may not",
         false},
        {"probe refused, not identifiable",
         denying(true, false),
         {},
         3,
         "no-device",
         "1 HID interface could not be opened for lack of permission; if the loader is one of "
         "them:\nHINT",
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
        EXPECT_TRUE(rig.err().empty()) << "JSON mode writes only JSON: " << rig.err();
        if (c.exit == 0) {
            EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
            EXPECT_EQ(result.at("signature_confirmed"), "true");
            EXPECT_EQ(
                std::stoul(result.at("bytes_written")) + std::stoul(result.at("bytes_skipped")),
                image.size());
        }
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
             std::filesystem::resize_file(name, kAddressSpace + 1);
             return name;
         },
         "the image is 16777217 bytes; the loader takes at most 16777216 bytes (16 MiB)"},
        {"data in a last block that would reach past 16 MiB",
         [](LoaderRig& r) {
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
    rig.loader->SetLatency(1ms);
    std::vector<std::uint8_t> image(400 * kBlockSize, 0x5A);
    const auto name = rig.WriteFile("long.rom", image);
    std::thread pressCtrlC([&] {
        WaitFor([&] { return rig.loader->CommandCount(CMD_WRITE_BLOCK) >= 20; });
        rig.interrupted.store(true);
    });
    const int code = rig.Run({"flash", name, "--json"});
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
        note |= l.at("event") == "note" && l.at("text") == "Downloading terminted.";
        idle |= l.at("event") == "state" && l.at("state") == "idle" && l.count("final");
    }
    EXPECT_TRUE(note) << "the dialog's note, as a line";
    EXPECT_TRUE(idle);
}

TEST(CliWaitTest, WaitsForALoaderToBePluggedIn) {
    CliRig rig;
    std::thread plugIn([&] {
        std::this_thread::sleep_for(150ms);
        rig.host->AddLoader(0x292B, 0xC4B3, "sim:late")->SetVersion("LATE 1.0");
    });
    const auto start = std::chrono::steady_clock::now();
    const int code = rig.Run({"version", "--wait", "5"});
    plugIn.join();
    EXPECT_EQ(code, cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "Waiting up to 5 s for a loader..."));
    EXPECT_TRUE(Contains(rig.out(), "LATE 1.0\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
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
            std::this_thread::sleep_for(50ms);
            rig.interrupted.store(true);
        });
        EXPECT_EQ(rig.Run({"version", "--wait", "30"}), cli::kExitCancelled);
        press.join();
    }
}

TEST(CliDeviceTest, DeviceChoosesAmongTwoLoaders) {
    CliRig rig;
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
              "ROW  VID:PID    PATH  FIRMWARE VERSION\n"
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

TEST(CliLogTest, EveryReportInBothDirectionsInHexWithATimeStamp) {
    LoaderRig rig;
    std::vector<std::uint8_t> image(2 * kBlockSize + 7, 0x11);  // data, erased, short data
    std::fill_n(image.begin() + kBlockSize, kBlockSize, kErasedByte);
    rig.loader->FailCommand(CMD_WRITE_BLOCK, 1);  // one failed write, retried
    const auto log = rig.Scratch("reports.log");
    ASSERT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image), "--log", log}), 0) << rig.err();

    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("# vantor-cli report log, started ", 0), 0u) << line;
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
            outs.push_back(m[3].str().substr(0, 2) + m[4].str().substr(0, 15));
        } else {
            ++ins;
        }
    }
    EXPECT_EQ(outs.size(), rig.loader->Sends());
    EXPECT_EQ(ins, rig.loader->Fetches());
    ASSERT_GE(outs.size(), 7u);
    const std::vector<std::string> expected = {
        "ok 00 11 00 00 00",  // version, before the job
        "ok 00 09 00 00 00",  // set-address 0
        "fa 00 0b 00 00 00",  // write 0: fails
        "ok 00 0b 00 00 00",  // write 0 again, at once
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

TEST(CliOutputTest, ProgressBarOnATerminalAndPlainLinesOtherwise) {
    const auto image = Image(6000);
    {
        LoaderRig rig;
        rig.context.terminal = true;
        rig.context.terminalWidth = 100;
        ASSERT_EQ(rig.Run({"flash", rig.WriteFile("i.rom", image)}), 0) << rig.err();
        const auto out = rig.out();
        const std::regex bar(
            R"(\r\[#{10,}\] 100% +[0-9.]+ KiB written, +[0-9.]+ (B|KiB) skipped, +([0-9.]+ (B|KiB|MiB)/s|--/s), +(\d+:\d\d|--:--) left *\n)");
        EXPECT_TRUE(std::regex_search(out, bar)) << out;
        EXPECT_TRUE(Contains(out, "Burning...\nFinished\nDone: ")) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find('\r') != std::string::npos) {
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
            if (kinds.back() == "block") {
                continue;
            }
        }
        kinds.push_back(l.at("event") + (l.count("state") ? ":" + l.at("state") : ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "state:downloading", "block",
                                               "state:burning", "state:finished", "result"}));
    EXPECT_EQ(std::to_string(blocks), lines.back().at("blocks_written"));
    EXPECT_EQ(lines.back().at("blocks_skipped"),
              std::to_string((image.size() + kBlockSize - 1) / kBlockSize - blocks));
}

TEST(CliOutputTest, DeviceAndFileTextsAreEscaped) {
    LoaderRig rig;
    // 0xE9 is e-acute in Latin-1 (Linux's fallback) and in Wine's and Windows' Western code page.
    rig.loader->SetVersion("Q\"uote\\ tab\t ctl\x01 \xE9");
    ASSERT_EQ(rig.Run({"version", "--json"}), 0);
    EXPECT_EQ(rig.Result().at("version"), "Q\"uote\\ tab\t ctl\x01 \xC3\xA9");
    ASSERT_EQ(rig.Run({"version"}), 0);
    EXPECT_EQ(rig.out(), "Q\"uote\\ tab\\x09 ctl\\x01 \xC3\xA9\n") << "no raw control bytes";

    const std::string name = rig.Scratch("we\"ird\nname.rom");
    EXPECT_EQ(rig.Run({"flash", name, "--json"}), cli::kExitBadImage);
    EXPECT_EQ(rig.Result().at("image"), name);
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
        EXPECT_TRUE(Contains(rig.out(), "  7  cancelled (Ctrl-C)\n"));
    }
}

TEST(CliSimulateTest, TheBuiltInLoaderAndItsFaults) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* output;
    };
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

TEST(CliMakeSampleTest, WritesASampleWithErasedGapsAndKeepsExistingFiles) {
    CliRig rig;
    const auto name = rig.Scratch("sample.rom");
    ASSERT_EQ(rig.Run({"make-sample", name}), 0) << rig.err();
    const auto first = cli::LoadImage(name);
    ASSERT_TRUE(first.ok);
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
    for (std::size_t o = 0; o < bytes.size(); o += kBlockSize) {
        erased += std::all_of(bytes.begin() + o, bytes.begin() + o + kBlockSize,
                              [](std::uint8_t b) { return b == kErasedByte; });
    }
    EXPECT_GT(erased, 100u);
    EXPECT_LT(erased, 900u);
    EXPECT_NE(bytes[0] & bytes[1] & bytes[2] & bytes[3], kErasedByte);
}

}  // namespace
}  // namespace vantor
