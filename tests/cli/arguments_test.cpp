// The arguments as CLI11 reads them against the command table: where options may go, the words
// for their mistakes, --version, each command's help, the number parser and list's columns.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/frame/arguments.h"
#include "cli/frame/cli.h"
#include "cli/frame/json.h"
#include "cli/frame/options.h"
#include "tests/cli/cli_rig.h"
#include "vantor_version.h"

namespace vantor {
namespace {

using testing::CliRig;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct LoaderRig : CliRig {
    std::shared_ptr<sim::SimLoader> loader = host->AddLoader(0x0547, 0x6686, "sim:loader");
};

TEST(CliArgumentsTest, OptionsComeBeforeOrAfterTheCommand) {
    const std::vector<std::vector<std::string>> cases = {
        {"version", "--simulate", "--sim-fault", "version=V 2"},
        {"--simulate", "version", "--sim-fault", "version=V 2"},
        {"--sim-fault", "version=V 2", "--simulate", "version"},
        {"--sim-fault=version=V 2", "version", "--simulate"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        CliRig rig;
        EXPECT_EQ(rig.Run(args), 0) << rig.err();
        EXPECT_EQ(rig.out(), "V 2\n");
    }
    // A file name that is also a command's name is the file.
    LoaderRig rig;
    EXPECT_EQ(rig.Run({"flash", "list"}), cli::kExitBadImage) << rig.err();
    EXPECT_TRUE(Contains(rig.err(), "list")) << rig.err();
    // A path that starts with a slash is a path on Windows too, not a /option.
    EXPECT_EQ(rig.Run({"flash", "/no/such.rom"}), cli::kExitBadImage) << rig.err();
}

TEST(CliArgumentsTest, MistakesAreSaidInTheProgramsWords) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{"list", "--wait"}, "vantor-cli: --wait needs seconds, from 0 to 86400\n"},
        {{"list", "--json=1"}, "vantor-cli: --json takes no value\n"},
        {{"list", "--bogus"}, "vantor-cli: unknown option --bogus\n"},
        {{"list", "-x"}, "vantor-cli: unknown option -x\n"},
        {{"list", "--", "-x"}, "vantor-cli: unexpected argument '-x' after list\n"},
        {{"flash", "a.rom", "list"}, "vantor-cli: unexpected argument 'list' after flash\n"},
        {{"frobnicate"}, "vantor-cli: unknown command 'frobnicate'\n"},
        {{"--help", "frobnicate"}, "vantor-cli: unknown command 'frobnicate'\n"},
        {{"make-sample"}, "vantor-cli: make-sample needs a file name\n"},
        {{"--write-timeout", "1", "version"},
         "vantor-cli: --write-timeout is an option of flash and watch, not of version\n"},
        {{"make-sample", "x.rom", "--simulate"},
         "vantor-cli: --simulate is an option of list, version, flash and watch, not of "
         "make-sample\n"},
        {{"make-sample", "x.rom", "--size", "16777217"},
         "vantor-cli: --size 16777217: expected bytes, from 1 to 16777216\n"},
        {{"make-sample", "x.rom", "--seed", "-1"},
         "vantor-cli: --seed -1: expected a number below 4294967296\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        LoaderRig rig;
        EXPECT_EQ(rig.Run(c.args), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), c.said)) << rig.err();
        EXPECT_EQ(rig.loader->Sends(), 0u);
    }
}

// Every option that takes a value: an empty one, or none before the next --word, is a usage error
// that names the option, and the next word is never taken for the value (--log= --simulate once
// made a log file named --simulate and scanned the real HID host).
TEST(CliArgumentsTest, AnOptionWithoutItsValueIsAMistakeNamingIt) {
    const std::vector<std::string> names = cli::ValueOptionNames();
    ASSERT_GE(names.size(), 9u);
    for (const std::string& name : names) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"version", name + "=", "--simulate"},
                 {"version", name, "--simulate"},
                 {name + "=", "version"},
                 {"version", "--simulate", name},
             }) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            LoaderRig rig;
            const auto previous = std::filesystem::current_path();
            std::filesystem::current_path(rig.dir());
            EXPECT_EQ(rig.Run(args), cli::kExitUsage) << rig.out();
            std::filesystem::current_path(previous);
            EXPECT_TRUE(Contains(rig.err(), "vantor-cli: " + name + " needs ")) << rig.err();
            EXPECT_TRUE(std::filesystem::is_empty(rig.dir())) << "a file was made";
            EXPECT_EQ(rig.loader->Sends(), 0u);
            EXPECT_EQ(rig.out(), "");
        }
    }
    // The words each option's own.
    for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"version", "--log=", "--simulate"}, "--log needs a file name\n"},
             {{"version", "--device=", "--simulate"},
              "--device needs a path, as 'vantor-cli list' prints it\n"},
             {{"watch", "x.rom", "--report="}, "--report needs a file name\n"},
         }) {
        LoaderRig rig;
        EXPECT_EQ(rig.Run(args), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), said)) << rig.err();
    }
    // A value that starts with one dash is still a value; one after "=" may be anything.
    LoaderRig rig;
    EXPECT_EQ(rig.Run({"version", "--simulate", "--sim-fault=version=--x"}), 0) << rig.err();
    EXPECT_EQ(rig.out(), "--x\n");
}

// An option's range is one fact: a value at its bound is taken, one past it is refused in the
// words an empty value is told, and help shows the same bounds.
TEST(CliArgumentsTest, EachOptionSaysItsRangeOneWay) {
    struct Case {
        std::vector<std::string> command;
        const char* option;
        const char* inside;
        const char* outside;
        const char* takes;
    };
    const Case cases[] = {
        {{"list"}, "--wait", "86400", "86400.5", "seconds, from 0 to 86400"},
        {{"flash", "a.rom"},
         "--write-timeout",
         "0.001",
         "0",
         "seconds, more than 0 and at most 86400"},
        {{"flash", "a.rom"},
         "--write-timeout",
         "86400",
         "86401",
         "seconds, more than 0 and at most 86400"},
        {{"make-sample", "x.rom"}, "--size", "1", "0", "bytes, from 1 to 16777216"},
        {{"make-sample", "x.rom"}, "--size", "16777216", "16777217", "bytes, from 1 to 16777216"},
        {{"make-sample", "x.rom"},
         "--seed",
         "4294967295",
         "4294967296",
         "a number below 4294967296"},
        {{"list"}, "--simulate", "64", "65", "a number of loaders, 1 to 64"},
        {{"list"}, "--transport", "hidraw", "serial", "usb or hidraw"},
        {{"info", "a.hex"}, "--format", "srec", "s19", "auto, raw, hex, srec or elf"},
        {{"info", "a.hex"},
         "--base",
         "0XffffFFFF",
         "0x100000000",
         "an address, 0x hex or decimal, below 2^32"},
        {{"info", "a.hex"},
         "--base",
         "4294967295",
         "4294967296",
         "an address, 0x hex or decimal, below 2^32"},
        {{"info", "a.hex"},
         "--base",
         "0x08000000",
         "0x-1",
         "an address, 0x hex or decimal, below 2^32"},
        {{"info", "a.hex"}, "--base", "0", "+1", "an address, 0x hex or decimal, below 2^32"},
        {{"info", "a.hex"}, "--base", "010", "0x", "an address, 0x hex or decimal, below 2^32"},
    };
    const auto parse = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return cli::ParseArguments(args, "");
    };
    using Action = cli::ParsedArguments::Action;
    for (const auto& c : cases) {
        const std::string option = c.option;
        SCOPED_TRACE(option + " " + c.outside);
        EXPECT_EQ(parse(c.command, {option, c.inside}).action, Action::Run);
        const auto refused = parse(c.command, {option + "=" + c.outside});
        EXPECT_EQ(refused.action, Action::Usage);
        EXPECT_EQ(refused.text, option + " " + c.outside + ": expected " + c.takes);
        if (option != "--simulate") {  // a flag: bare, it needs nothing
            EXPECT_EQ(parse(c.command, {option + "="}).text, option + " needs " + c.takes);
        }
    }
    const std::string help = cli::ProgramHelp("");
    EXPECT_TRUE(Contains(help, "N from 1 to 64")) << help;
    EXPECT_TRUE(Contains(help, "the sample's size, 1 to 16777216\n")) << help;
}

// Where the system reaches a loader one way only (Windows), the platform's main gives the reason,
// and --transport is refused with it, before any device is asked for, and left out of help.
TEST(CliArgumentsTest, TransportRefusedAndHiddenWhereTheSystemHasOneWay) {
    LoaderRig rig;
    bool asked = false;
    rig.context.makeSystemHost = [&](HidTransport) {
        asked = true;
        return std::shared_ptr<HidHost>(rig.host);
    };
    ASSERT_EQ(rig.Run({"--help"}), 0);
    EXPECT_TRUE(Contains(rig.out(), "--transport T")) << rig.out();
    rig.context.transportRefusal = "--transport does not apply here";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "--transport", "usb"}, {"--transport=serial", "version"}}) {
        EXPECT_EQ(rig.Run(args), cli::kExitUsage);
        EXPECT_EQ(rig.err().rfind("vantor-cli: --transport does not apply here\n", 0), 0u)
            << rig.err();
        EXPECT_FALSE(asked);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help", "list"}}) {
        ASSERT_EQ(rig.Run(args), 0);
        EXPECT_FALSE(Contains(rig.out(), "--transport")) << rig.out();
    }
    EXPECT_EQ(rig.Run({}), cli::kExitUsage);  // the program's help goes with the mistake
    EXPECT_TRUE(Contains(rig.err(), "--device PATH")) << rig.err();
    EXPECT_FALSE(Contains(rig.err(), "--transport")) << rig.err();
    EXPECT_EQ(rig.Run({"list"}), 0) << rig.err();
}

TEST(CliArgumentsTest, VersionIsTheOneVersionNumber) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"list", "--version"}}) {
        LoaderRig rig;
        EXPECT_EQ(rig.Run(args), 0);
        EXPECT_EQ(rig.out(), std::string("vantor-cli ") + VANTOR_VERSION + "\n");
        EXPECT_EQ(rig.loader->Sends(), 0u) << "--version talks to no device";
    }
    LoaderRig rig;
    ASSERT_EQ(rig.Run({"--version", "--json"}), 0);
    EXPECT_EQ(rig.Result().at("tool_version"), VANTOR_VERSION);
    // Every result carries it, so a log of results says which tool wrote it.
    ASSERT_EQ(rig.Run({"version", "--json"}), 0);
    EXPECT_EQ(rig.Result().at("tool_version"), VANTOR_VERSION);
    EXPECT_EQ(rig.Result().at("version"), "SIM-LOADER 1.00");
}

TEST(CliArgumentsTest, ACommandsHelpShowsTheOptionsItTakes) {
    CliRig rig;
    ASSERT_EQ(rig.Run({"make-sample", "--help"}), 0);
    EXPECT_EQ(rig.out().rfind("Usage: vantor-cli make-sample [OPTIONS] FILE\n", 0), 0u);
    EXPECT_TRUE(Contains(rig.out(), "--seed N")) << rig.out();
    EXPECT_FALSE(Contains(rig.out(), "--device PATH")) << rig.out();
    ASSERT_EQ(rig.Run({"help", "flash"}), 0);
    EXPECT_TRUE(Contains(rig.out(), "--write-timeout S")) << rig.out();
    EXPECT_FALSE(Contains(rig.out(), "--seed")) << rig.out();
    ASSERT_EQ(rig.Run({"--help"}), 0);
    EXPECT_TRUE(Contains(rig.out(), "\n  flash IMAGE ")) << rig.out();
    EXPECT_TRUE(Contains(rig.out(), "Faults of the simulated loader")) << rig.out();
}

TEST(CliArgumentsTest, OneNumberParser) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
        std::optional<std::uint32_t> count;
    };
    const Case cases[] = {
        {"0", 0.0, 0u},
        {"12", 12.0, 12u},
        {"0.25", 0.25, std::nullopt},
        {".5", 0.5, std::nullopt},
        {"5.", 5.0, std::nullopt},
        {"4294967295", 4294967295.0, 4294967295u},
        {"4294967296", 4294967296.0, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::ParseNumber<double>(c.text), c.seconds);
        EXPECT_EQ(cli::ParseNumber<std::uint32_t>(c.text), c.count);
    }
    EXPECT_EQ(cli::ParseNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(cli::ParseNumber<std::uint64_t>("18446744073709551616"), std::nullopt);
}

// A host that names a transport per path, so that list has a column after the version.
class TransportHost : public HidHost {
public:
    explicit TransportHost(std::shared_ptr<HidHost> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_->PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        return inner_->Open(path, access);
    }
    std::string TransportOf(const HidPath& path) const override { return "via " + path; }

private:
    std::shared_ptr<HidHost> inner_;
};

TEST(CliArgumentsTest, ListColumnsAreAsWideAsTheirWidestCell) {
    CliRig rig;
    // 0xC9 is E-acute in Latin-1 and in Windows' Western code page: two bytes once in UTF-8.
    rig.host->AddLoader(0x292B, 0xC4B3, "sim:a-much-longer-path")->SetVersion("\xC9T\xC9");
    rig.host->AddLoader(0x0547, 0x6686, "sim:b")->SetVersion("A LONGER VERSION 1.0");
    auto inner = rig.host;
    rig.context.makeSystemHost = [inner](HidTransport) {
        return std::make_shared<TransportHost>(inner);
    };
    ASSERT_EQ(rig.Run({"list"}), 0) << rig.err();
    // Widths count characters, not bytes: the accented version pads like a plain one.
    EXPECT_EQ(rig.out(),
              "ROW  VID:PID    PATH                    FIRMWARE VERSION        TRANSPORT\n"
              "4    292B:C4B3  sim:a-much-longer-path  \"\xC3\x89T\xC3\x89\"                   "
              "via sim:a-much-longer-path\n"
              "1    0547:6686  sim:b                   \"A LONGER VERSION 1.0\"  via sim:b\n");
}

}  // namespace
}  // namespace vantor
