// The production line against the built-in simulated loaders (--simulate N): several loaders, each
// with faults of its own, and boards swapped over and over for watch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

using testing::CliRig;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct SimLineRig : CliRig {
    SimLineRig() {
        // --simulate never touches the system's devices.
        context.makeSystemHost = nullptr;
    }
    std::vector<std::uint8_t> image = cli::MakeSampleImage(3000, 7);
    std::string imagePath = WriteFile("fw.rom", image);

    // The report's rows past the header, each as its fields (the test's texts hold no commas),
    // quotes taken off.
    std::vector<std::vector<std::string>> Rows(const std::string& name) const {
        std::ifstream in(name, std::ios::binary);
        std::vector<std::vector<std::string>> rows;
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, ',');) {
                std::erase_if(cell, [](char c) { return c == '"' || c == '\r'; });
                fields.push_back(cell);
            }
            rows.push_back(std::move(fields));
        }
        return rows;
    }
};

// Field numbers of a report row.
constexpr std::size_t kPort = 1, kResult = 6, kExit = 7;

TEST(SimLineTest, FlashAllOverFourSimulatedLoadersWithOneFailing) {
    SimLineRig rig;
    const std::string report = rig.Scratch("four.csv");
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--simulate", "4", "--sim-fault",
                       "3:no-signature", "--report", report, "--json"}),
              cli::kExitNotConfirmed)
        << rig.out() << rig.err();
    std::map<std::string, std::pair<std::string, std::string>> byPort;
    for (const auto& row : rig.Rows(report)) {
        ASSERT_GT(row.size(), kExit);
        EXPECT_TRUE(byPort.emplace(row[kPort], std::pair(row[kResult], row[kExit])).second)
            << "two rows for " << row[kPort];
    }
    const std::pair<std::string, std::string> ok{"ok", "0"};
    EXPECT_EQ(byPort,
              (std::map<std::string, std::pair<std::string, std::string>>{
                  {"sim-1", ok}, {"sim-2", ok}, {"sim-3", {"not-confirmed", "1"}}, {"sim-4", ok}}));
}

// A fault common to all and one loader's own add up; a fault for a loader that is not simulated,
// or a count out of range, is a mistake on the command line.
TEST(SimLineTest, CountsAndLoaderNumbersAreChecked) {
    SimLineRig rig;
    EXPECT_EQ(rig.Run({"list", "--simulate", "3", "--sim-fault", "version=ALL", "--sim-fault",
                       "2:version=TWO"}),
              cli::kExitOk)
        << rig.err();
    for (const char* line : {"sim-1  sim:loader1  \"ALL\"", "sim-2  sim:loader2  \"TWO\"",
                             "sim-3  sim:loader3  \"ALL\""}) {
        EXPECT_THAT(rig.out(), HasSubstr(line));
    }
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"list", "--simulate", "0"}, "--simulate 0: expected a number of loaders, 1 to 64"},
        {{"list", "--simulate", "65"}, "--simulate 65: expected a number of loaders, 1 to 64"},
        {{"list", "--simulate", "2", "--sim-fault", "3:no-signature"},
         "--sim-fault 3:...: there are 2 simulated loaders"},
        {{"list", "--simulate", "--sim-fault", "2:no-signature"},
         "--sim-fault 2:...: there is 1 simulated loader"},
        {{"list", "--simulate", "--sim-fault", "0:no-signature"},
         "expected a loader's number from 1 before the ':'"},
        {{"list", "--simulate", "--sim-fault", "replug=0"},
         "replug=0: expected milliseconds, from 1 to 3600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(rig.Run(c.args), cli::kExitUsage);
        EXPECT_THAT(rig.err(), HasSubstr(c.error));
    }
    // A bare --simulate still takes no value: what follows is the command, or its file.
    EXPECT_EQ(rig.Run({"--simulate", "version"}), cli::kExitOk) << rig.err();
}

// watch over loaders that are unplugged and plugged in again after each burn: every plug-in is
// flashed once and gets its row. Ctrl-C may land in the middle of a plug-in's job, whose row then
// says cancelled and the exit 7; any other end is a fault.
TEST(SimLineTest, WatchOverSimulatedReplugs) {
    SimLineRig rig;
    const std::string report = rig.Scratch("watch.csv");
    int exit = -1;
    std::thread run([&] {
        exit = rig.Run({"watch", rig.imagePath, "--simulate", "2", "--sim-fault", "replug=150",
                        "--report", report});
    });
    const auto resultsOf = [&](const std::string& port) {
        std::vector<std::string> results;
        for (const auto& row : rig.Rows(report)) {
            if (row.size() > kExit && row[kPort] == port) {
                results.push_back(row[kResult]);
            }
        }
        return results;
    };
    for (int i = 0; i < 10000 && (resultsOf("sim-1").size() < 3 || resultsOf("sim-2").size() < 3);
         ++i) {
        std::this_thread::sleep_for(2ms);
    }
    rig.interrupted = true;
    run.join();
    bool cancelled = false;
    for (const std::string port : {"sim-1", "sim-2"}) {
        SCOPED_TRACE(port);
        std::vector<std::string> results = resultsOf(port);
        ASSERT_GE(results.size(), 3u);
        if (results.back() == "cancelled") {
            cancelled = true;
            results.pop_back();
        }
        EXPECT_EQ(results, std::vector<std::string>(results.size(), "ok"));
    }
    EXPECT_EQ(exit, cancelled ? cli::kExitCancelled : cli::kExitOk) << rig.out() << rig.err();
    EXPECT_THAT(rig.out(), HasSubstr("sim-1: unplugged"));
}

// The single flash knows its loader by path or port: one that Linux shows under another path
// mid-job (hidraw, then the control pipe), or a listing that fails for a moment, is no removal.
TEST(SimLineTest, FlashKeepsItsLoaderThroughAPathChangeAndAFailedListing) {
    CliRig rig;
    const auto image = cli::MakeSampleImage(3000, 7);
    const std::string imagePath = rig.WriteFile("fw.rom", image);
    auto loader = rig.host->AddLoader(0x0547, 0x6686, "/dev/hidraw0");
    rig.host->Change("/dev/hidraw0", [](sim::SimInterface& i) { i.port = "1-1"; });
    loader->SetLatency(3ms);
    int exit = -1;
    std::thread run([&] { exit = rig.Run({"flash", imagePath}); });
    for (int i = 0; i < 5000 && loader->Sends() < 5; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    rig.host->Change("/dev/hidraw0", [](sim::SimInterface& i) { i.path = "usb:1-1:1.0"; });
    const unsigned sets = rig.host->InterfaceSetsTaken();
    for (int i = 0; i < 5000 && rig.host->InterfaceSetsTaken() < sets + 2; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    rig.host->FailInterfaceSets(3);
    run.join();
    EXPECT_EQ(exit, cli::kExitOk) << rig.out() << rig.err();
    EXPECT_THAT(rig.out(), Not(HasSubstr("removed")));
    EXPECT_GE(rig.host->InterfaceSetsTaken(), sets + 2) << "the job outlasted the scans";
    EXPECT_EQ(loader->Flash(0, image.size()), image);
}

// watch whose line stopped itself (a scan failed: out of memory) has not ended well, though no
// loader was flashed.
TEST(SimLineTest, WatchThatStoppedItselfDoesNotEndWell) {
    class FailingHost : public sim::SimHost {
    public:
        std::unique_ptr<HidInterfaceSet> PresentInterfaces() override { throw std::bad_alloc(); }
    };
    SimLineRig rig;
    rig.context.makeSystemHost = [](HidTransport) { return std::make_shared<FailingHost>(); };
    EXPECT_EQ(rig.Run({"watch", rig.imagePath}), cli::kExitInternal) << rig.out() << rig.err();
    EXPECT_THAT(rig.out() + rig.err(), Not(HasSubstr("No loader was flashed.")));
    EXPECT_THAT(rig.out() + rig.err(), HasSubstr("could no longer scan"));
}

}  // namespace
}  // namespace vantor
