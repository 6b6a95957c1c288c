// flash --all, watch and --report against several simulated loaders, in-process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "device/loader_report.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

using testing::CliRig;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Loaders on USB ports 1-1.1, 1-1.2, ... (their interface paths are "hid:N").
struct LineRig : CliRig {
    std::vector<std::uint8_t> image = cli::MakeSampleImage(3000, 7);
    std::string imagePath = WriteFile("fw.rom", image);

    // Added with its port in one step: a scan between the two would see a loader on no port.
    std::shared_ptr<sim::SimLoader> Plug(int n) {
        auto loader = std::make_shared<sim::SimLoader>();
        sim::SimInterface added{"hid:" + std::to_string(n), HidAttributes{0x0547, 0x6686, 0x0100},
                                loader};
        added.port = "1-1." + std::to_string(n);
        host->Add(std::move(added));
        return loader;
    }
    bool Holds(const sim::SimLoader& loader) const {
        return loader.Flash(0, image.size()) == image && loader.Burns() == 1;
    }
    // The last stdout line, the result object, parsed whole (it holds an array).
    nlohmann::json ResultObject() const {
        std::istringstream lines(out());
        std::string line, last;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                last = line;
            }
        }
        return nlohmann::json::parse(last);
    }
    std::vector<std::string> ReportLines(const std::string& name) const {
        std::ifstream in(name, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }
};

TEST(LineCommandsTest, FlashAllEndsWithTheWorstCodeAndEachLoadersOwn) {
    LineRig rig;
    auto good1 = rig.Plug(1);
    auto silent = rig.Plug(2);
    auto good3 = rig.Plug(3);
    silent->FailFetches(true);
    const std::string report = rig.Scratch("line.csv");
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--json", "--report", report}),
              cli::kExitDeviceFailed)
        << rig.out() << rig.err();
    EXPECT_TRUE(rig.Holds(*good1));
    EXPECT_TRUE(rig.Holds(*good3));

    const auto result = rig.ResultObject();
    EXPECT_EQ(result["command"], "flash");
    EXPECT_EQ(result["exit"], 6);
    EXPECT_EQ(result["done"], 2);
    EXPECT_EQ(result["failed"], 1);
    std::map<std::string, int> codes;
    for (const auto& loader : result["loaders"]) {
        codes[loader["port"]] = loader["exit"];
    }
    EXPECT_EQ(codes, (std::map<std::string, int>{{"1-1.1", 0}, {"1-1.2", 6}, {"1-1.3", 0}}));

    const auto rows = rig.ReportLines(report);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(Contains(rows[0], "time,port,vid_pid"));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(Contains(
            rows[i], Contains(rows[i], "\"1-1.2\"") ? ",\"device-failed\",6," : ",\"ok\",0,"))
            << rows[i];
    }

    // Every one confirmed: 0, and the table names each port.
    silent->FailFetches(false);
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all"}), cli::kExitOk) << rig.err();
    for (const char* part : {"PORT", "1-1.1", "1-1.2", "1-1.3", "Done: 3 loaders"}) {
        EXPECT_TRUE(Contains(rig.out(), part)) << part << "\n" << rig.out();
    }
}

// A loader gone during the signature polls is lost in the line's verdict and its CSV row too:
// exit 6, "device-failed", never "not-confirmed", which only a loader that answered all three
// polls with another signature gets.
TEST(LineCommandsTest, ALoaderLostDuringThePollsIsLost) {
    std::uint64_t throughBurn = 0;
    {
        LineRig dry;
        auto loader = dry.Plug(1);
        ASSERT_EQ(dry.Run({"flash", dry.imagePath, "--all"}), cli::kExitOk) << dry.err();
        const auto log = loader->Log();
        for (std::size_t i = 0; i < log.size() && throughBurn == 0; ++i) {
            if (log[i].direction == sim::Direction::Out && log[i].bytes[1] == CMD_BURN) {
                throughBurn = i + 1;
            }
        }
        ASSERT_NE(throughBurn, 0u);
    }
    LineRig rig;
    for (unsigned answered = 0; answered <= 3; ++answered) {
        auto loader = rig.Plug(int(answered) + 1);
        loader->SignatureAfterPolls(answered + 1);  // the next poll would have been right
        loader->UnplugAfterReports(throughBurn + 2 * answered);
    }
    const std::string report = rig.Scratch("line.csv");
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--json", "--report", report}),
              cli::kExitDeviceFailed)
        << rig.out() << rig.err();
    const auto result = rig.ResultObject();
    std::map<std::string, int> codes;
    for (const auto& loader : result["loaders"]) {
        codes[loader["port"]] = loader["exit"];
        const std::string message = loader["message"];
        EXPECT_EQ(Contains(message, "did not confirm"), loader["port"] == "1-1.4") << message;
    }
    EXPECT_EQ(codes,
              (std::map<std::string, int>{{"1-1.1", 6}, {"1-1.2", 6}, {"1-1.3", 6}, {"1-1.4", 1}}));
    const auto rows = rig.ReportLines(report);
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(Contains(rows[i], Contains(rows[i], "\"1-1.4\"") ? ",\"not-confirmed\",1,"
                                                                     : ",\"device-failed\",6,"))
            << rows[i];
    }
}

TEST(LineCommandsTest, MistakesAreRefusedBeforeAnythingIsSent) {
    LineRig rig;
    auto loader = rig.Plug(1);
    const std::string notes = rig.WriteFile("notes.csv", {'a', ',', 'b', '\n'});
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"flash", rig.imagePath, "--all", "--device", "1-1.1"}, cli::kExitUsage, "--all"},
        {{"flash", rig.imagePath, "--report", rig.Scratch("r.csv")}, cli::kExitUsage, "--all"},
        {{"watch", rig.imagePath, "--device", "1-1.1"}, cli::kExitUsage, "--device"},
        {{"flash", rig.imagePath, "--all", "--report", rig.imagePath},
         cli::kExitFileError,
         "is the image"},
        {{"flash", rig.imagePath, "--all", "--report", notes}, cli::kExitFileError, "not a report"},
        {{"flash", rig.Scratch("missing.rom"), "--all"}, cli::kExitBadImage, "missing.rom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.Run(c.args), c.exit) << c.args[2] << " " << rig.err();
        EXPECT_TRUE(Contains(rig.err(), c.says)) << c.says << ": " << rig.err();
    }
    EXPECT_EQ(loader->Sends(), 0u);
    EXPECT_EQ(rig.ReportLines(notes), std::vector<std::string>{"a,b"});

    loader->Unplug();
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all"}), cli::kExitNoDevice);
}

// watch: loaders plugged in over time are flashed once each; one plugged in again is flashed
// again; Ctrl-C ends it with the results. Each step waits for the line to say what it saw (a row,
// the unplug, the tally), never for a fixed time: a busy machine only makes it slower.
TEST(LineCommandsTest, WatchFlashesEachPlugInUntilCtrlC) {
    LineRig rig;
    const std::string report = rig.Scratch("watch.csv");
    int exit = -1;
    std::thread run([&] { exit = rig.Run({"watch", rig.imagePath, "--report", report}); });
    auto a = rig.Plug(1);
    ASSERT_TRUE(WaitFor([&] { return rig.ReportLines(report).size() == 2; }));
    auto b = rig.Plug(2);
    ASSERT_TRUE(WaitFor([&] { return rig.ReportLines(report).size() == 3; }));
    a->Unplug();
    ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), "1-1.1: unplugged"); }));
    // Scans enough to see the unplug, and nobody was flashed twice.
    EXPECT_EQ(rig.ReportLines(report).size(), 3u);
    a->Replug();
    ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), "Tally: done 3, failed 0"); }));
    rig.interrupted = true;
    run.join();
    EXPECT_EQ(exit, cli::kExitOk) << rig.err();
    EXPECT_EQ(rig.ReportLines(report).size(), 4u);
    EXPECT_EQ(a->Burns(), 2u);
    EXPECT_EQ(b->Burns(), 1u);
    for (const char* part : {"1-1.1: flashing", "1-1.2: flashing", "Done: 3 loaders"}) {
        EXPECT_TRUE(Contains(rig.out(), part)) << part << "\n" << rig.out();
    }
}

// The port names a loader for --device, and list shows it.
TEST(LineCommandsTest, PortNamesALoader) {
    LineRig rig;
    rig.Plug(1)->SetVersion("FIRST");
    rig.Plug(2)->SetVersion("SECOND");
    EXPECT_EQ(rig.Run({"version", "--device", "1-1.2"}), cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "SECOND"));
    EXPECT_EQ(rig.Run({"list"}), cli::kExitOk);
    EXPECT_TRUE(Contains(rig.out(), "PORT"));
    EXPECT_TRUE(Contains(rig.out(), "1-1.2  hid:2")) << rig.out();
}

}  // namespace
}  // namespace vantor
