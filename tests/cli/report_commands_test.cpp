// --report and --log together, what the report keeps of a loader's text, and the refusals before a
// run, in-process against simulated loaders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "tests/cli/cli_rig.h"
#include "tests/support/csv_reader.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using testing::CliRig;

struct ReportRig : CliRig {
    std::string imagePath = WriteFile("fw.rom", cli::MakeSampleImage(3000, 7));

    std::shared_ptr<sim::SimLoader> Plug() { return host->AddLoader(0x0547, 0x6686, "hid:1"); }
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The log is replaced from its first byte, so a log that is the report would wipe the record: it
// is refused before any file is created or written, whatever name reaches the report.
TEST(ReportCommandsTest, LogThatIsTheReportIsRefusedBeforeAnyFileIsTouched) {
    ReportRig rig;
    auto loader = rig.Plug();
    const std::string report = rig.Scratch("line.csv");
    ASSERT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--report", report}), cli::kExitOk)
        << rig.err();
    const std::string kept = ReportRig::Read(report);
    fs::create_hard_link(report, rig.Scratch("alias.csv"));
    const std::string fresh = rig.Scratch("new.csv");
    const std::string sameFresh = (rig.dir() / "." / "new.csv").string();
    const struct {
        std::string report;
        std::string log;
        const char* says;
    } cases[] = {
        {report, report, "that is the report file"},
        {report, rig.Scratch("alias.csv"), "that is the report file"},
        {fresh, sameFresh, "that is the report file"},
        {fresh, rig.dir().string(), "not a regular file"},
        {fresh, rig.imagePath, "the image"},
#if !defined(_WIN32)
        {"/dev/null", rig.Scratch("log.txt"), "not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report + " " + c.log);
        EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--report", c.report, "--log", c.log}),
                  cli::kExitFileError);
        EXPECT_NE(rig.err().find(c.says), std::string::npos) << rig.err();
        EXPECT_TRUE(ReportRig::Read(report) == kept) << "the report was changed";
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_FALSE(fs::exists(rig.Scratch("log.txt")));
    }
    EXPECT_EQ(loader->Burns(), 1u);
    // Two new names that differ only outside the system's ANSI code page are two files (Windows
    // would take both for "??.csv" if they were not read as UTF-8).
    const std::string alpha = rig.dir().string() + "/\xCE\xB1\xCE\xB1.csv";
    const std::string beta = rig.dir().string() + "/\xCE\xB2\xCE\xB2.csv";
    EXPECT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--report", alpha, "--log", beta}),
              cli::kExitOk)
        << rig.err();
    EXPECT_TRUE(fs::exists(rig.dir() / std::u8string(u8"\u03B1\u03B1.csv")));
    EXPECT_TRUE(fs::exists(rig.dir() / std::u8string(u8"\u03B2\u03B2.csv")));
}

// A loader's version text reaches the report escaped as the console shows it: one record, on one
// line, with nothing a terminal would obey.
TEST(ReportCommandsTest, LoaderTextIsEscapedInTheReport) {
    ReportRig rig;
    rig.Plug()->SetVersion("\x1b[2J1.0\r\n\"x\"\xe2\x80\xae");
    const std::string report = rig.Scratch("line.csv");
    ASSERT_EQ(rig.Run({"flash", rig.imagePath, "--all", "--report", report}), cli::kExitOk)
        << rig.err();
    const std::string text = ReportRig::Read(report);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    if (const auto records = testing::ReadCsv(report)) {
        ASSERT_EQ(records->size(), 2u);
        EXPECT_EQ((*records)[1][3], "\\x1b[2J1.0\\x0d\\x0a\"x\"\\u202e");
    }
}

// Each refusal before the run ends it once, naming in the result object the file (or the count)
// it is about, whichever command and step refused.
TEST(ReportCommandsTest, ARefusalBeforeTheRunNamesWhatItIsAbout) {
    ReportRig names;
    const std::string folder = names.dir().string();
    const std::string fresh = names.Scratch("new.csv");
    const std::string other = names.Scratch("other.csv");
    std::ofstream(other) << "not,a,report\n";
    const struct {
        std::vector<std::string> args;
        bool loader;
        int exit;
        const char* field;
        std::string value;
    } cases[] = {
        {{"flash", "--all", "--report", folder}, true, cli::kExitFileError, "report", folder},
        {{"flash", "--all", "--report", fresh, "--log", fresh},
         true,
         cli::kExitFileError,
         "log",
         fresh},
        {{"watch", "--report", other}, true, cli::kExitFileError, "report", other},
        {{"flash", "--all", "--log", folder}, true, cli::kExitFileError, "log", folder},
        {{"version", "--log", folder}, true, cli::kExitFileError, "log", folder},
        {{"flash", "--all"}, false, cli::kExitNoDevice, "interfaces", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.field);
        ReportRig rig;
        if (c.loader) {
            rig.Plug();
        }
        std::vector<std::string> args = c.args;
        if (args[0] != "version") {
            args.insert(args.begin() + 1, rig.imagePath);
        }
        args.push_back("--json");
        EXPECT_EQ(rig.Run(args), c.exit) << rig.out();
        const auto result = rig.Result();
        EXPECT_EQ(result.at("command"), c.args[0]);
        EXPECT_EQ(result.at(c.field), c.value);
    }
    ReportRig rig;
    EXPECT_EQ(rig.Run({"watch", rig.Scratch("none.rom"), "--json"}), cli::kExitBadImage);
    EXPECT_EQ(rig.Result().at("image"), rig.Scratch("none.rom"));
}

}  // namespace
}  // namespace vantor
