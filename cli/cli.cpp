/*
 * Turns a command line into one of the commands list, version, flash or make-sample, and its end
 * into an exit code with a message or a JSON result. RunCli parses first, since the options choose
 * the output mode, and RunCommand reports the first mistake through the console. Device commands
 * work on the host that OpenSession prepares. For flash the job runs on the calling thread, while
 * a JobWatch thread steers it through shared JobFlags. Commands end in Finish, which adds a failed
 * report log to the result; CheckOutput then settles the exit code, because writing the output may
 * itself fail.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/console.h"
#include "cli/file_io.h"
#include "cli/flash_progress.h"
#include "cli/image_file.h"
#include "cli/json.h"
#include "cli/logging_host.h"
#include "cli/sim_faults.h"
#include "device/discovery.h"
#include "device/loader_device.h"
#include "device/text.h"
#include "download/download_job.h"
#include "sim/sim_host.h"

namespace vantor::cli {

// The platform is fixed when the program is built. RunCli falls back on this text when the context
// brings no hint of its own.
std::string DefaultPermissionHint() {
#if defined(_WIN32)
    return "Windows refused access to the loader. Close any other program that holds it open, or "
           "run vantor-cli as a user with access to the device.";
#else
    return "Install the udev rule that gives the logged-in user access to the loader, then unplug "
           "and replug it:\n"
           "  sudo install -m 0644 packaging/linux/70-vantor-loader.rules /etc/udev/rules.d/\n"
           "  sudo udevadm control --reload-rules\n"
           "  sudo udevadm trigger --subsystem-match=hidraw --subsystem-match=usb";
#endif
}

namespace {

// The simulated loader is registered under this path, so --device with this text selects it when
// --simulate is given.
constexpr const char* kSimPath = "sim:loader";
constexpr double kDefaultWriteTimeout = 10;
constexpr double kMaxSeconds = 24 * 3600;
// 262144 + 17 = 262161 bytes, the number the make-sample help gives. In blocks of 60 bytes that is
// 4369 whole ones and a tail of 21 bytes.
constexpr std::size_t kDefaultSampleSize = 256 * 1024 + 17;  // an odd tail on purpose

// ---- help -------------------------------------------------------------------------------------

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  done (flash: burned and the signature confirmed)\n"
    "  1  flash: burned, but the loader answered with another signature, three times\n"
    "  2  usage error\n"
    "  3  no loader found (or none at the --device path)\n"
    "  4  a loader is present but this user may not open it\n"
    "  5  bad image: missing, unreadable, empty, over 16 MiB, or changed while read\n"
    "  6  the loader was lost, a block write kept failing, the burn command was not\n"
    "     delivered, or the loader did not answer (flash: no poll after the burn)\n"
    "  7  cancelled (Ctrl-C, SIGTERM, SIGHUP, the console closed)\n"
    "  8  a file the command writes (--log, make-sample, standard output) can't be\n"
    "     written, or --log names the image or something that is no regular file\n"
    "  9  the program itself failed (out of memory, a thread could not be started)\n";

// Shared by the general help and the help of the three device commands. The transport lines are
// left out on Windows, where ParseArgument refuses that option.
constexpr const char* kDeviceOptionsHelp =
    "  --device PATH        use the loader at PATH, as list prints it, instead of the one the\n"
    "                       identifier table picks first\n"
    "  --wait SECONDS       wait up to SECONDS for a loader to be plugged in\n"
#if !defined(_WIN32)
    "  --transport T        usb: the control pipe through libusb, as Windows uses it;\n"
    "                       hidraw: the kernel's HID driver. Default: usb where this user\n"
    "                       may open the loader's USB device, hidraw otherwise\n"
#endif
    "  --simulate           use the built-in simulated loader instead of a real device\n"
    "  --sim-fault LIST     faults of the simulated loader, NAME[=VALUE][,...]; may be repeated\n"
    "  --log FILE           write every report, both directions, in hex with a time stamp\n"
    "  --json               one JSON object per line per event, then a result object\n";

// The first literal is made a std::string because two character pointers can't be joined with +.
std::string GeneralHelp() {
    return std::string(
               "Usage: vantor-cli [OPTIONS] COMMAND [ARGS]\n"
               "\n"
               "Writes firmware into a USB HID loader device.\n"
               "\n"
               "Commands:\n"
               "  list              every present loader: table row, VID:PID, path, firmware "
               "version\n"
               "  version           the firmware version of the loader the tool picks\n"
               "  flash IMAGE       write IMAGE (a raw .rom file), burn it and check its "
               "signature\n"
               "  make-sample FILE  write a sample image with erased gaps (try it with "
               "--simulate)\n"
               "  help [COMMAND]    this text, or a command's\n"
               "\n"
               "Options (before or after the command):\n") +
           kDeviceOptionsHelp +
           "  --write-timeout S    flash: end the job when no block could be written for S "
           "seconds\n"
           "                       while the loader stays present (default 10)\n"
           "  -h, --help           help; 'vantor-cli COMMAND --help' for a command\n"
           "\n"
           "Faults of the simulated loader (--sim-fault):\n" +
           kSimFaultHelp + "\n" + kExitCodesHelp;
}

// A name without a branch here falls through to the general help. RunCommand refuses unknown names
// before it calls this, so a new command needs both a branch here and an entry in kCommands.
std::string CommandHelp(const std::string& command) {
    if (command == "list") {
        return std::string(
                   "Usage: vantor-cli list [OPTIONS]\n"
                   "\n"
                   "Lists every present loader interface: its row in the identifier table, "
                   "VID:PID,\n"
                   "its path (for --device) and its firmware version.\n"
                   "\n"
                   "Options:\n") +
               kDeviceOptionsHelp + "\n" + kExitCodesHelp;
    }
    if (command == "version") {
        return std::string(
                   "Usage: vantor-cli version [OPTIONS]\n"
                   "\n"
                   "Prints the firmware version of the loader: the first one in identifier-table\n"
                   "order, or the one --device names.\n"
                   "\n"
                   "Options:\n") +
               kDeviceOptionsHelp + "\n" + kExitCodesHelp;
    }
    if (command == "flash") {
        return std::string(
                   "Usage: vantor-cli flash IMAGE [OPTIONS]\n"
                   "\n"
                   "Writes IMAGE into the loader in 60-byte blocks, leaving out blocks that are "
                   "all\n"
                   "0xFF, orders the burn, and polls the loader up to three times for a signature\n"
                   "equal to the image's first four bytes. Images over 16 MiB, empty ones and\n"
                   "unreadable ones are refused before anything is sent. A last block shorter "
                   "than\n"
                   "60 bytes is padded with 0xFF.\n"
                   "\n"
                   "Ctrl-C (or SIGTERM, SIGHUP) ends the job at its next checkpoint (after the\n"
                   "block being written) and says whether the burn command was sent; a second one\n"
                   "quits at once. The job also ends when the loader is removed, or when no block\n"
                   "could be written for --write-timeout seconds. When standard output is closed\n"
                   "(| head) the job still runs to its end. --log must name a new or regular file\n"
                   "other than the image.\n"
                   "\n"
                   "Options:\n") +
               kDeviceOptionsHelp +
               "  --write-timeout S    end the job when no block could be written for S seconds\n"
               "                       while the loader stays present (default 10)\n"
               "\n" +
               kExitCodesHelp;
    }
    if (command == "make-sample") {
        return std::string(
                   "Usage: vantor-cli make-sample FILE [--size BYTES] [--seed N] [--force] "
                   "[--json]\n"
                   "\n"
                   "Writes a sample image: pseudo-random data with runs of erased (0xFF) blocks,\n"
                   "the same for the same seed. The default size, 262161 bytes, ends in a short\n"
                   "block. An existing FILE is only replaced with --force, and only when it is a\n"
                   "regular file; the sample is written beside it and renamed onto it when whole.\n"
                   "\n") +
               kExitCodesHelp;
    }
    return GeneralHelp();
}

// ---- options ----------------------------------------------------------------------------------

struct Options {
    // The first argument that is no option, wherever it stands; empty when there is none. For
    // help, RunCommand replaces it with the command asked about.
    std::string command;
    // The plain arguments after the command, in order. CheckOptionsFit holds flash and make-sample
    // to exactly one, the others to none, so those two may read operands[0] without a test.
    std::vector<std::string> operands;
    bool help = false;
    bool json = false;
    bool simulate = false;
    bool force = false;
    // The optional members stay empty when their option is absent. That lets CheckOptionsFit
    // refuse a misplaced option whatever its value, and leaves the defaults to the code that uses
    // them.
    std::optional<double> wait;
    std::optional<std::string> device;
    std::optional<std::string> log;
    std::optional<HidTransport> transport;
    std::optional<double> writeTimeout;
    SimFaults faults;
    // Kept apart from faults, which doesn't itself tell whether the option was given.
    bool faultsGiven = false;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> seed;
};

// Takes digits with at most one point: "2", "2.5", ".5" and "5." pass, "." and "1.2.3" do not. The
// result is stored even when it is over the limit, so use it only after true.
bool ParseSeconds(const std::string& text, double& seconds) {
    // Digits with an optional fraction; nothing else (no signs, exponents or infinities).
    std::size_t dots = 0;
    bool digits = false;
    for (const char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            digits = true;
        } else {
            return false;
        }
    }
    // An empty text has no digit either and is refused here.
    if (!digits || dots > 1) {
        return false;
    }
    // Builds the value by hand, with a point as the decimal sign whatever the locale. For "12.5"
    // it goes 1, 12, and then scale becomes 0.1 and 5 * 0.1 is added, giving 12.5.
    double value = 0;
    double scale = 1;
    bool fraction = false;
    for (const char c : text) {
        if (c == '.') {
            fraction = true;
        } else if (fraction) {
            scale /= 10;
            value += (c - '0') * scale;
        } else {
            value = value * 10 + (c - '0');
        }
    }
    seconds = value;
    // A very long run of digits grows towards infinity, which fails this comparison like any other
    // number that is too large.
    return seconds <= kMaxSeconds;
}

template <typename T>
bool ParseUnsigned(const std::string& text, T& value) {
    // from_chars takes no sign for an unsigned type and no leading blank, and reports a number too
    // big for T. The pointer test demands that the whole text was used: "12x" stops at the x and
    // fails.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Reads args[i] (and its value, moving i on to it). False with a message when it is wrong.
bool ParseArgument(const std::vector<std::string>& args, std::size_t& i, bool& optionsEnded,
                   Options& options, std::string& error) {
    std::string arg = args[i];
    // Plain arguments are the empty text, a lone dash, whatever doesn't begin with a dash, and
    // everything after "--". The first becomes the command, so "--json flash a" still runs flash
    // with operand a.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
        if (options.command.empty()) {
            options.command = arg;
        } else {
            options.operands.push_back(arg);
        }
        return true;
    }
    if (arg == "--") {
        optionsEnded = true;
        return true;
    }
    std::optional<std::string> inlineValue;
    // Only options with two dashes are split, and at the first equals sign: "--log=a=b" names
    // --log with the value "a=b". "-h=1" stays whole and ends as an unknown option.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
    }
    // An inline value goes before the next argument. Otherwise the next argument is taken even if
    // it begins with a dash, and i moves onto it so that ParseOptions doesn't read it a second
    // time as an option.
    const auto value = [&](std::string& out) {
        if (inlineValue) {
            out = *inlineValue;
            return true;
        }
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };
    // "--json=no" is an error here, so that nobody believes the option was switched off.
    const auto flag = [&](bool& out) {
        if (inlineValue) {
            error = arg + " takes no value";
            return false;
        }
        out = true;
        return true;
    };
    const auto refuse = [&](std::string message) {
        error = std::move(message);
        return false;
    };
    // Null means that the argument is no plain switch, and the chain below goes on to the options
    // with values.
    bool* const flagOption = arg == "-h" || arg == "--help" ? &options.help
                             : arg == "--json"              ? &options.json
                             : arg == "--simulate"          ? &options.simulate
                             : arg == "--force"             ? &options.force
                                                            : nullptr;
    std::string v;
    if (flagOption) {
        if (!flag(*flagOption)) {
            return false;
        }
    } else if (arg == "--wait") {
        double seconds = 0;
        if (!value(v)) {
            return false;
        }
        if (!ParseSeconds(v, seconds)) {
            return refuse("--wait " + v + ": expected seconds, from 0 to 86400");
        }
        options.wait = seconds;
    } else if (arg == "--write-timeout") {
        double seconds = 0;
        if (!value(v)) {
            return false;
        }
        // Zero is refused as well: the watcher compares the time since the last progress with >=,
        // so a limit of zero would end the job at its first check while writing.
        if (!ParseSeconds(v, seconds) || seconds <= 0) {
            return refuse("--write-timeout " + v +
                          ": expected seconds, more than 0 and at most 86400");
        }
        options.writeTimeout = seconds;
    } else if (arg == "--device" || arg == "--log") {
        if (!value(v)) {
            return false;
        }
        // Catches "--log=" and an empty argument, which would otherwise count as given without
        // naming anything.
        if (v.empty()) {
            return refuse(arg == "--device"
                              ? "--device needs a path, as 'vantor-cli list' prints it"
                              : "--log needs a file name");
        }
        (arg == "--device" ? options.device : options.log) = v;
    } else if (arg == "--transport") {
        if (!value(v)) {
            return false;
        }
#if defined(_WIN32)
        // Windows reaches the loader through its own HID driver only: nothing to choose.
        return refuse(
            "--transport is for Linux: on Windows the loader is always reached through "
            "Windows' HID driver");
#else
        if (v != "usb" && v != "hidraw") {
            return refuse("--transport " + v + ": expected usb or hidraw");
        }
        // When the option is left out this stays empty, and OpenSession asks for
        // HidTransport::Auto.
        options.transport = v == "usb" ? HidTransport::Usb : HidTransport::Hidraw;
#endif
    } else if (arg == "--sim-fault") {
        // Repeated options are parsed into the same faults object, which OpenSession applies once
        // to the simulated loader.
        if (!value(v) || !ParseSimFaults(v, options.faults, error)) {
            return false;
        }
        options.faultsGiven = true;
    } else if (arg == "--size") {
        std::uint64_t n = 0;
        if (!value(v)) {
            return false;
        }
        // The parser already refuses what doesn't fit 64 bits; the tests here keep the size from 1
        // to the address space.
        if (!ParseUnsigned(v, n) || n == 0 || n > kAddressSpace) {
            return refuse("--size " + v + ": expected bytes, from 1 to 16777216");
        }
        options.size = n;
    } else if (arg == "--seed") {
        std::uint32_t n = 0;
        if (!value(v)) {
            return false;
        }
        // The 32-bit type sets the limit: 4294967295 is accepted, while 4294967296 is reported as
        // out of range by from_chars.
        if (!ParseUnsigned(v, n)) {
            return refuse("--seed " + v + ": expected a number below 4294967296");
        }
        options.seed = n;
    } else {
        return refuse("unknown option " + arg);
    }
    return true;
}

// False with the first mistake's message on a bad command line. The parser alone says what each
// argument is: it reads on past a mistake, so that a --json further on still chooses how the
// mistake is reported, and a --json taken as another option's value (--log --json) never does.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    // Lives across the calls, so that one "--" turns the rest of the line into plain arguments.
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string why;
        // The text also serves as the mark of failure: a refusal in ParseArgument has to come with
        // a message, or the line would count as correct.
        if (!ParseArgument(args, i, optionsEnded, options, why) && error.empty()) {
            error = why;
        }
    }
    return error.empty();
}

// Options that only some commands take: a wrong one is a mistake worth saying, not ignoring.
bool CheckOptionsFit(const Options& o, std::string& error) {
    // RunCommand has refused unknown names before this is called, so a command that is none of
    // these three is make-sample.
    const bool deviceCommand =
        o.command == "list" || o.command == "version" || o.command == "flash";
    // Returns true when the option is absent. The chains below therefore stop at the first
    // misplaced option and keep its message; "make-sample f --wait 3" is told that --wait is an
    // option of list, version and flash.
    const auto refuse = [&](bool given, const char* option, const char* takers) {
        if (given) {
            error = std::string(option) + " is an option of " + takers + ", not of " + o.command;
        }
        return !given;
    };
    if (!deviceCommand) {
        if (!refuse(o.wait.has_value(), "--wait", "list, version and flash") ||
            !refuse(o.device.has_value(), "--device", "list, version and flash") ||
            !refuse(o.transport.has_value(), "--transport", "list, version and flash") ||
            !refuse(o.simulate, "--simulate", "list, version and flash") ||
            !refuse(o.log.has_value(), "--log", "list, version and flash")) {
            return false;
        }
    }
    if (o.command != "flash" && !refuse(o.writeTimeout.has_value(), "--write-timeout", "flash")) {
        return false;
    }
    if (o.command != "make-sample" && (!refuse(o.size.has_value(), "--size", "make-sample") ||
                                       !refuse(o.seed.has_value(), "--seed", "make-sample") ||
                                       !refuse(o.force, "--force", "make-sample"))) {
        return false;
    }
    // Without this test the faults would be dropped silently, since OpenSession applies them in
    // its simulated branch.
    if (o.faultsGiven && !o.simulate) {
        error = "--sim-fault needs --simulate";
        return false;
    }
    const std::size_t operands = o.command == "flash" || o.command == "make-sample" ? 1 : 0;
    if (o.operands.size() < operands) {
        error = o.command + " needs a file name";
        return false;
    }
    // Names the first surplus argument: for "flash a b" that is index 1, b, and for "list x" index
    // 0, x.
    if (o.operands.size() > operands) {
        error = "unexpected argument '" + o.operands[operands] + "' after " + o.command;
        return false;
    }
    return true;
}

// ---- results ----------------------------------------------------------------------------------

const char* StatusName(int code) {
    // These words go into the status field of the JSON result, which programs read. The fixed line
    // in InternalFailure repeats "internal" by hand and has to agree with this table.
    switch (code) {
        case kExitOk:
            return "ok";
        case kExitNotConfirmed:
            return "not-confirmed";
        case kExitUsage:
            return "usage";
        case kExitNoDevice:
            return "no-device";
        case kExitNoPermission:
            return "no-permission";
        case kExitBadImage:
            return "bad-image";
        case kExitDeviceFailed:
            return "device-failed";
        case kExitCancelled:
            return "cancelled";
        case kExitFileError:
            return "file-error";
        case kExitInternal:
            return "internal";
        default:
            return "error";
    }
}

// The command's end: the human message (stdout for success, stderr otherwise) or the JSON result
// object, whose extra fields the command adds. A file the command wrote that failed (the report
// log) makes a success exit 8, and is named in any result.
int Finish(Console& console, const std::string& command, int code, const std::string& what,
           const std::function<void(JsonObject&)>& extra = {}) {
    std::string message = what;
    // Asks the file checks registered with WatchFile, before the code and the text are used, so
    // both output modes tell the same story.
    const std::string fileProblem = console.FileProblem();
    if (!fileProblem.empty()) {
        // The line break is left out when the command had no message of its own, as with a
        // successful list.
        message += (message.empty() ? "" : "\n") + fileProblem;
        // Other codes stay as they are: a lost loader still exits 6, with the file problem added
        // to its message.
        if (code == kExitOk) {
            code = kExitFileError;
        }
    }
    // Kept for CheckOutput, which may have to repeat the message on standard error.
    console.RememberResult(message);
    if (console.json()) {
        JsonObject result;
        result.Add("event", "result")
            .Add("command", command)
            .Add("exit", code)
            .Add("status", StatusName(code))
            .Add("message", message);
        if (!fileProblem.empty()) {
            result.Add("file_error", fileProblem);
        }
        // Called here at once and only for JSON, so callers may capture their local variables by
        // reference. Their fields follow the common ones.
        if (extra) {
            extra(result);
        }
        console.Json(result.Text());
    } else if (!message.empty()) {
        if (code == kExitOk) {
            console.Info(message);
        } else {
            console.Error(message);
        }
    }
    return code;
}

// Pads with zeros, so 0x0547 becomes "0547". Sixteen bits need no more than four digits, which
// leaves room in the buffer.
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string IdPair(const HidAttributes& a) {
    return Hex4(a.vendorId) + ":" + Hex4(a.productId);
}

// ---- the host ---------------------------------------------------------------------------------

// The --log file, its stream and the log on it; shared with the console's check of it, which may
// outlive the session.
struct LogOutput {
    explicit LogOutput(File f) : file(std::move(f)) {}
    File file;
    // Members are built in the order of declaration: the buffer works on the file and the stream
    // on the buffer, so the three must keep this order.
    FileStreamBuf buffer{file};
    std::ostream stream{&buffer};
    // Set by OpenSession once the object exists, because the log writes to this object's stream.
    std::shared_ptr<ReportLog> log;
};

// The HID services a command talks to: the system's or the simulated loader's, with the report
// log wrapped round them when --log asks for it.
struct Session {
    // Members are destroyed from the last to the first. The logging host, which refers to the host
    // below it and writes to the log, is therefore gone before the log's file and the base host.
    std::shared_ptr<HidHost> base;
    std::shared_ptr<sim::SimLoader> simLoader;
    std::shared_ptr<LogOutput> logOutput;
    std::unique_ptr<LoggingHidHost> logging;
    // Not owned: points to logging when there is a report log, otherwise to base. The commands go
    // through this pointer, so that --log sees their traffic.
    HidHost* host = nullptr;
};

// image: the image flash will send, which the log must not overwrite.
int OpenSession(const Options& options, CliContext& context, Console& console, Session& session,
                const LoadedImage* image) {
    // The simulated loader takes the first entry of the identifier table. In this branch the
    // system's host isn't created at all, whatever --transport says.
    if (options.simulate) {
        auto simHost = std::make_shared<sim::SimHost>();
        session.simLoader =
            simHost->AddLoader(kLoaderIds[0].vendorId, kLoaderIds[0].productId, kSimPath);
        // The tool's own --log records reports; the device model need not keep a second copy.
        session.simLoader->SetLogging(false);
        ApplySimFaults(options.faults, *session.simLoader);
        session.base = std::move(simHost);
    } else if (context.makeSystemHost) {
        session.base = context.makeSystemHost(options.transport.value_or(HidTransport::Auto));
    }
    // Reached with an empty base both when the context has no maker for a system host and when the
    // maker returned none.
    if (!session.base) {
        return Finish(console, options.command, kExitNoDevice,
                      "The system's HID services are not available.");
    }
    session.host = session.base.get();
    if (options.log) {
        // Written only where the operator says, created or replaced; refused, before anything is
        // sent, when it is the image itself or anything but a regular file.
        std::string why;
        // Passes on the identity that LoadImage recorded, when there is an image, rather than its
        // name. For list and version there is nothing to protect and the identity is empty.
        File file = OpenOutputFile(*options.log, true, image ? image->id : std::nullopt, why);
        if (!file.isOpen()) {
            return Finish(console, options.command, kExitFileError, Printable(why),
                          [&](JsonObject& o) { o.Add("log", *options.log); });
        }
        auto output = std::make_shared<LogOutput>(std::move(file));
        output->log = std::make_shared<ReportLog>(output->stream);
        // Asked once the log has been created on the stream and before any command uses the host.
        if (!output->log->good()) {
            // Not even its first line went in (a full disk): better no run than a run unlogged.
            return Finish(console, options.command, kExitFileError,
                          Printable(*options.log) + ": can't be written (" +
                              Describe(output->file.error()) + ")",
                          [&](JsonObject& o) { o.Add("log", *options.log); });
        }
        session.logOutput = output;
        // The check holds its own share of the output and its own copy of the name, because the
        // console lives on in RunCli after the session has gone. InternalFailure, for one, calls
        // Finish at that point, and Finish runs the check.
        console.WatchFile([output, name = *options.log]() -> std::string {
            if (output->log->good()) {
                return {};
            }
            return Printable(name) + ": the report log could not be written (" +
                   Describe(output->file.error()) + "); it is incomplete.";
        });
        // Wraps the host chosen above, so a log works the same for the simulated loader and the
        // system's. The pointer is replaced only after the wrapper has been built on the old one.
        session.logging = std::make_unique<LoggingHidHost>(*session.host, output->log);
        session.host = session.logging.get();
    }
    return kExitOk;
}

// A context without a flag counts as not interrupted.
bool Interrupted(const CliContext& context) {
    return context.interrupted && context.interrupted->load();
}

// ---- finding the loader -----------------------------------------------------------------------

struct Scan {
    // Every loader interface, in enumeration order; those this user may not open (named by the
    // system without opening them) have accessible false.
    std::vector<LoaderInterface> loaders;
    unsigned interfaces = 0;     // filled by Diagnose
    unsigned deniedUnknown = 0;  // filled by Diagnose: refused interfaces nobody could name
    bool noSet = false;          // filled by Diagnose
};

// Counts the present interfaces and the ones this user may not open whose identifiers the system
// won't tell: the loader may be one of them, which the operator should hear about.
void Diagnose(HidHost& host, Scan& scan) {
    // Fills the counts that NoLoaderMessage reads, so it has to run first. It compares with
    // scan.loaders, which the caller must have filled already.
    auto set = host.PresentInterfaces();
    if (!set) {
        scan.noSet = true;
        return;
    }
    // The set gives no count: the loop runs until Path sets end. A missing path without end is a
    // single interface that couldn't be named, so the loop goes on.
    for (unsigned index = 0;; ++index) {
        bool end = false;
        const auto path = set->Path(index, end);
        if (end) {
            break;
        }
        // Counted before the tests below, so the total in the message includes interfaces without
        // a path.
        ++scan.interfaces;
        // No probe is needed where there is no path to open, where the system tells the
        // identifiers anyway, or where the interface is already listed as a loader.
        if (!path || set->IdsWithoutOpening(index) ||
            std::any_of(scan.loaders.begin(), scan.loaders.end(),
                        [&](const LoaderInterface& l) { return l.path == *path; })) {
            continue;
        }
        // Failures for other reasons than permission aren't counted, because the permission hint
        // wouldn't help with them.
        if (const HidOpenResult probe = host.Open(*path, HidAccess::Probe);
            !probe.handle && probe.error.permissionDenied) {
            ++scan.deniedUnknown;
        }
    }
}

// The loader a command uses: the one at --device, or the one the identifier table picks (the
// lowest row, the first in enumeration order within it, among those that can be opened), as the
// dialog's scan picks it.
std::optional<LoaderInterface> Pick(const Scan& scan, const std::optional<std::string>& device) {
    // With --device the matching loader is returned even when it can't be opened, so callers must
    // look at accessible. Without it the strict comparison keeps the earlier of two equal rows:
    // for rows 3, 1, 1 the second loader is picked.
    std::optional<LoaderInterface> best;
    for (const auto& loader : scan.loaders) {
        if (device ? loader.path == *device
                   : loader.accessible && (!best || loader.row < best->row)) {
            best = loader;
            if (device) {
                break;
            }
        }
    }
    return best;
}

// The hint goes on a line of its own, and the system's reason is put in brackets only when there
// is one.
std::string PermissionMessage(const LoaderInterface& loader, const HidOpenError& why,
                              const CliContext& context) {
    return "The loader at " + Printable(loader.path) + " (" + IdPair(loader.attributes) +
           ") is present, but this user may not open it" +
           (why.message.empty() ? "" : " (" + Printable(why.message) + ")") + ".\n" +
           context.permissionHint;
}

// Serves both places where a refusal shows: Acquire learns of it from the listing, OpenLoader when
// it opens the handles.
int NoPermission(Console& console, const std::string& command, const LoaderInterface& loader,
                 const HidOpenError& why, const CliContext& context) {
    return Finish(console, command, kExitNoPermission, PermissionMessage(loader, why, context),
                  [&](JsonObject& o) { o.Add("device", loader.path); });
}

// Relies on the counts from Diagnose; without that call the message would speak of 0 interfaces. A
// missing interface list goes before the --device wording, since then nothing is known about that
// path.
std::string NoLoaderMessage(const Scan& scan, const std::optional<std::string>& device,
                            const CliContext& context) {
    std::string message;
    if (scan.noSet) {
        message = "No loader found: the list of HID interfaces could not be obtained.";
    } else if (device) {
        message =
            "No loader at " + Printable(*device) + ". 'vantor-cli list' shows the loaders present.";
    } else {
        message = "No loader found among " + std::to_string(scan.interfaces) + " HID interface" +
                  (scan.interfaces == 1 ? "" : "s") + ".";
    }
    if (scan.deniedUnknown > 0) {
        message += "\n" + std::to_string(scan.deniedUnknown) + " HID interface" +
                   (scan.deniedUnknown == 1 ? "" : "s") +
                   " could not be opened for lack of permission; if the loader is one of them:\n" +
                   context.permissionHint;
    }
    return message;
}

// Waits (when asked) until the loader is there; on failure returns the exit code after saying why.
int Acquire(const Options& options, CliContext& context, Console& console, HidHost& host,
            LoaderInterface& chosen) {
    // Converts the fraction too: 2.5 becomes 2500 ms in the clock's units. Without --wait the
    // deadline is now, but the loop also tests options.wait and so doesn't wait at all.
    const auto deadline =
        context.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.wait.value_or(0)));
    bool announced = false;
    while (true) {
        // Built anew in each round, so the final message describes the last look and not a state
        // from before the wait.
        Scan scan;
        scan.loaders = ListLoaderInterfaces(host);
        const auto picked = Pick(scan, options.device);
        if (picked && picked->accessible) {
            chosen = *picked;
            return kExitOk;
        }
        // Tested after the look, so a loader found in the same round is still returned. Commands
        // that must not start after Ctrl-C have to ask again, as RunFlash does.
        if (Interrupted(context)) {
            return Finish(console, options.command, kExitCancelled,
                          "Cancelled while waiting for a loader.");
        }
        // A loader just plugged in may stay closed to this user until udev has applied its rule:
        // one that can't be opened is waited for too.
        if (options.wait && context.clock() < deadline) {
            if (!announced) {
                announced = true;
                char text[160];
                std::snprintf(text, sizeof text, "Waiting up to %g s for %s...", *options.wait,
                              options.device ? "the loader at --device" : "a loader");
                console.Info(text);
                console.Json(
                    JsonObject().Add("event", "waiting").Add("seconds", *options.wait).Text());
            }
            // Sleep in short steps, so Ctrl-C is seen at once.
            const auto wake = context.clock() + context.rescanInterval;
            while (context.clock() < wake && !Interrupted(context)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // No loader to use: say why as precisely as the system lets us.
        const auto denied =
            std::find_if(scan.loaders.begin(), scan.loaders.end(), [&](const LoaderInterface& l) {
                // With --device a refused loader at another path doesn't matter: the operator
                // asked about this one, and it is simply not there.
                return !l.accessible && l.openError.permissionDenied &&
                       (!options.device || l.path == *options.device);
            });
        // A loader that was seen but refused ends with exit code 4 and the hint; the remaining
        // cases end with 3.
        if (denied != scan.loaders.end()) {
            return NoPermission(console, options.command, *denied, denied->openError, context);
        }
        // Left until the failure is certain, because it goes through the interfaces again and may
        // probe some of them just for the message.
        Diagnose(host, scan);
        return Finish(console, options.command, kExitNoDevice,
                      NoLoaderMessage(scan, options.device, context),
                      [&](JsonObject& o) { o.Add("interfaces", scan.interfaces); });
    }
}

// Opens the write and read handles of the chosen loader into the device.
int OpenLoader(const Options& options, CliContext& context, Console& console,
               const LoaderInterface& loader, LoaderDevice& device) {
    // Links the very interface that Acquire chose, without a new scan, so a loader on a better row
    // plugged in meanwhile can't take its place.
    const InterfaceLink link = LinkInterface(device, loader.path);
    if (link.Complete()) {
        return kExitOk;
    }
    const HidOpenError& why = link.error;
    // The listing said that the loader could be opened, but that may have changed since, so a
    // refusal is told apart once more here.
    if (why.permissionDenied) {
        return NoPermission(console, options.command, loader, why, context);
    }
    return Finish(console, options.command, kExitNoDevice,
                  "The loader at " + Printable(loader.path) + " could not be opened" +
                      (why.message.empty() ? "" : " (" + Printable(why.message) + ")") + ".",
                  [&](JsonObject& o) { o.Add("device", loader.path); });
}

// Compares paths alone. A loader that comes back under the same path counts as present, one that
// comes back under another path does not.
bool LoaderPresent(HidHost& host, const HidPath& path) {
    const auto loaders = ListLoaderInterfaces(host);
    return std::any_of(loaders.begin(), loaders.end(),
                       [&](const LoaderInterface& l) { return l.path == path; });
}

// ---- commands ---------------------------------------------------------------------------------

int RunList(const Options& options, CliContext& context, Console& console, Session& session) {
    HidHost& host = *session.host;
    if (options.wait) {
        // Acquire serves only as the wait here. Its choice is dropped, because the listing below
        // is made afresh and covers the other loaders too.
        LoaderInterface ignored;
        if (const int code = Acquire(options, context, console, host, ignored); code != kExitOk) {
            return code;
        }
    }
    Scan scan;
    scan.loaders = ListLoaderInterfaces(host);
    if (options.device) {
        std::erase_if(scan.loaders,
                      [&](const LoaderInterface& l) { return l.path != *options.device; });
    }
    Diagnose(host, scan);

    // Where the system has more than one way in, each loader's is named, with why.
    const bool transports =
        std::any_of(scan.loaders.begin(), scan.loaders.end(),
                    [&](const LoaderInterface& l) { return !host.TransportOf(l.path).empty(); });
    if (!scan.loaders.empty()) {
        console.Info(std::string("ROW  VID:PID    PATH  FIRMWARE VERSION") +
                     (transports ? "  TRANSPORT" : ""));
    }
    // Counts the loaders that weren't refused, even one that gave no answer. It decides below
    // between exit codes 0 and 4.
    std::size_t usable = 0;
    // Points into scan.loaders, which must therefore stay unchanged from here to the end of the
    // function.
    const LoaderInterface* denied = nullptr;
    HidOpenError deniedWhy;
    for (const auto& loader : scan.loaders) {
        // Each version query may take a while on a slow loader: Ctrl-C is heard between them.
        if (Interrupted(context)) {
            return Finish(console, "list", kExitCancelled, "Cancelled.");
        }
        std::optional<std::string> version;
        std::string problem;
        // Starts with the reason from the listing. If the loader was accessible then, the result
        // of the actual link replaces it.
        HidOpenError why = loader.openError;
        if (loader.accessible) {
            // A device of its own for each loader, so its handles are let go before the next one
            // is opened.
            LoaderDevice device(host);
            const InterfaceLink link = LinkInterface(device, loader.path);
            why = link.error;
            if (link.Complete()) {
                if (const auto text = ReadFirmwareVersion(device)) {
                    version = WideToUtf8(*text);
                } else {
                    problem = "no answer";
                }
            }
        }
        // No problem has been noted yet when the loader was closed to this user from the start or
        // when one of the two handles didn't open.
        if (!version && problem.empty()) {
            problem = why.permissionDenied ? "no permission" : "can't be opened";
        }
        if (problem == "no permission" && !denied) {
            denied = &loader;
            deniedWhy = why;
        }
        usable += problem == "no permission" ? 0 : 1;
        char row[16];
        // Five characters wide, like "ROW" and its two blanks in the heading, so a row number of
        // up to four digits keeps the columns aligned.
        std::snprintf(row, sizeof row, "%-4u ", loader.row);
        const std::string transport = host.TransportOf(loader.path);
        console.Info(std::string(row) + IdPair(loader.attributes) + "  " + Printable(loader.path) +
                     "  " + (version ? "\"" + Printable(*version) + "\"" : "(" + problem + ")") +
                     (transports ? "  " + Printable(transport) : ""));
        JsonObject o;
        o.Add("event", "loader")
            .Add("row", loader.row)
            .Add("vid", Hex4(loader.attributes.vendorId))
            .Add("pid", Hex4(loader.attributes.productId))
            .Add("path", loader.path);
        if (version) {
            o.Add("version", *version);
        } else {
            // The key stays in the object with null as its value, so a reader finds "version" for
            // each loader, and the problem beside it.
            o.AddRaw("version", "null").Add("problem", problem);
        }
        if (!transport.empty()) {
            o.Add("transport", transport);
        }
        console.Json(o.Text());
    }
    const auto extra = [&](JsonObject& o) {
        o.Add("loaders", std::uint64_t{scan.loaders.size()}).Add("interfaces", scan.interfaces);
    };
    if (scan.loaders.empty()) {
        return Finish(console, "list", kExitNoDevice,
                      NoLoaderMessage(scan, options.device, context), extra);
    }
    // Exit code 4 is for the case where refused loaders are the only ones. With rows refused,
    // usable, refused the command succeeds and prints the hint once.
    if (denied && usable == 0) {
        return Finish(console, "list", kExitNoPermission,
                      PermissionMessage(*denied, deniedWhy, context), extra);
    }
    if (denied) {
        console.Info(context.permissionHint);
    }
    return Finish(console, "list", kExitOk, "", extra);
}

int RunVersion(const Options& options, CliContext& context, Console& console, Session& session) {
    HidHost& host = *session.host;
    LoaderInterface loader;
    if (const int code = Acquire(options, context, console, host, loader); code != kExitOk) {
        return code;
    }
    LoaderDevice device(host);
    if (const int code = OpenLoader(options, context, console, loader, device); code != kExitOk) {
        return code;
    }
    const auto version = ReadFirmwareVersion(device);
    // Used for success and failure alike; the version field is missing when the loader gave no
    // answer.
    const auto extra = [&](JsonObject& o) {
        o.Add("device", loader.path).Add("vid", Hex4(loader.attributes.vendorId));
        o.Add("pid", Hex4(loader.attributes.productId));
        if (version) {
            o.Add("version", WideToUtf8(*version));
        }
    };
    // The loader is there and could be opened, so this is a device failure, exit code 6, and not a
    // missing loader.
    if (!version) {
        return Finish(
            console, "version", kExitDeviceFailed,
            "The loader at " + Printable(loader.path) + " did not answer the version query.",
            extra);
    }
    return Finish(console, "version", kExitOk, Printable(WideToUtf8(*version)), extra);
}

// Watches a running job the way the dialog's rescans and Close do: the loader's presence becomes
// the connected flag, Ctrl-C sets cancel, and a block that keeps failing while the loader stays
// present sets cancel once --write-timeout has passed without progress. A watcher that fails
// (out of memory) cancels the job too: unwatched, it could neither see a removal nor Ctrl-C.
class JobWatch {
public:
    // Why the watcher cancelled the job. Removal is not among them: that is told through the
    // connected flag.
    enum class Cause { None, Interrupted, WriteTimeout, WatchFailed };

    // Starting the thread is the last initialiser, so Run finds the other members ready. The
    // references must outlive the object. If the thread can't be started the constructor throws
    // and nothing is left to join.
    JobWatch(CliContext& context, Console& console, HidHost& host, HidPath path, JobFlags& flags,
             const FlashProgress& progress, std::chrono::duration<double> writeTimeout)
        : context_(context),
          console_(console),
          host_(host),
          path_(std::move(path)),
          flags_(flags),
          progress_(progress),
          writeTimeout_(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(writeTimeout)),
          thread_(context.startThread([this] { Run(); })) {}

    ~JobWatch() { Stop(); }

    // May be called twice: RunFlash calls it to read the results, and the destructor again for the
    // paths that didn't get so far. After the first join the thread is no longer joinable. It must
    // not be called from the watcher's own thread, which would wait for itself.
    void Stop() {
        {
            // With the mutex held, the flag can't change between the loop's test of stop_ and its
            // wait, where the notification would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Cause cause() const { return cause_.load(); }
    // Why the watcher failed (read once it has stopped).
    const std::string& failure() const { return failure_; }

private:
    void Run() {
        // Ctrl-C and the write timeout are looked at on each tick, at most 20 ms apart plus the
        // time a check takes, while the costlier scan keeps to rescanInterval. A shorter interval
        // shortens the tick as well.
        const auto tick = std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), context_.rescanInterval);
        auto nextScan = context_.clock() + context_.rescanInterval;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, tick);
            // Asked again after the wait, so that a stop doesn't have to sit through one more
            // scan.
            if (stop_) {
                break;
            }
            // Check may enumerate devices and write output. Without the mutex held, Stop can set
            // its flag meanwhile and has only the join to wait for.
            lock.unlock();
            // An exception that left the thread's function would end the whole process, so it is
            // turned into a cancelled job with a reason.
            try {
                Check(nextScan);
            } catch (const std::bad_alloc&) {
                failure_ = "out of memory";
                Cancel(Cause::WatchFailed);
                lock.lock();
                break;
            } catch (const std::exception& e) {
                failure_ = e.what();
                Cancel(Cause::WatchFailed);
                lock.lock();
                break;
            }
            lock.lock();
        }
    }

    // Each call makes three tests in turn. Ctrl-C comes first, so it is recorded as the cause when
    // the write timeout runs out in the same pass.
    void Check(std::chrono::steady_clock::time_point& nextScan) {
        // The flag stays set for the rest of the run; Cancel succeeds once, and so the message is
        // printed once.
        if (context_.interrupted && context_.interrupted->load() && Cancel(Cause::Interrupted)) {
            console_.Info("Cancelling: the job ends at its next checkpoint.");
            console_.Json(JsonObject().Add("event", "cancel").Add("reason", "interrupt").Text());
        }
        const auto now = context_.clock();
        if (now >= nextScan) {
            // The job stays on the loader it started on: it never moves to another one that the
            // table would pick, nor onto the same one after a replug, which has lost what it
            // received.
            const bool present = LoaderPresent(host_, path_);
            // Compared with the flag, so the message appears when the presence changes and not
            // after each scan.
            if (present != flags_.connected.load()) {
                flags_.connected.store(present);
                console_.Info(present ? "The loader is back." : "The loader was removed.");
                console_.Json(JsonObject().Add("event", "device").Add("connected", present).Text());
            }
            // Counted from the end of the scan: one that takes longer than the interval is still
            // followed by a full pause.
            nextScan = context_.clock() + context_.rescanInterval;
        }
        // The limit applies while blocks are being written, not during the signature polls. With
        // 10 seconds and the last progress at 3, the first check from 13 on cancels the job.
        if (progress_.Writing() && now - progress_.LastProgress() >= writeTimeout_ &&
            Cancel(Cause::WriteTimeout)) {
            console_.Info("No block could be written for the write timeout: ending the job.");
            console_.Json(
                JsonObject().Add("event", "cancel").Add("reason", "write-timeout").Text());
        }
    }

    // True for the first cause only.
    bool Cancel(Cause cause) {
        // A failed exchange overwrites the expected value with the cause found, which is why it is
        // a fresh local variable in each call.
        Cause none = Cause::None;
        if (!cause_.compare_exchange_strong(none, cause)) {
            return false;
        }
        flags_.cancel.store(true);
        return true;
    }

    CliContext& context_;
    Console& console_;
    HidHost& host_;
    HidPath path_;
    JobFlags& flags_;
    const FlashProgress& progress_;
    std::chrono::steady_clock::duration writeTimeout_;
    // Atomic, since cause() may be called while the watcher is still running.
    std::atomic<Cause> cause_{Cause::None};
    // Guards stop_ alone. failure_ needs no lock: it is read after the join in Stop, which comes
    // after the watcher's last write.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string failure_;
    // Must stay the last member: it is then initialised last, and the thread uses the ones above
    // it.
    std::thread thread_;
};

// Joins the first four bytes, high byte first: 12 34 56 78 gives 0x12345678. With 0xFF as the
// erased byte, a two-byte image AA BB gives 0xAABBFFFF.
std::uint32_t ImageSignature(const std::vector<std::uint8_t>& image) {
    std::uint32_t signature = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Bytes past a short image's end count as erased.
        signature = (signature << 8) | (i < image.size() ? image[i] : kErasedByte);
    }
    return signature;
}

// Ends flash before its job: nothing has been written to the loader.
int FlashNotStarted(Console& console, const LoaderInterface& loader, int code,
                    const std::string& message) {
    // The fixed fields say in the JSON result what a finished job would say from its details, so a
    // reader can ask for burn_sent in either case. It needs a chosen loader; failures in Acquire
    // go to Finish directly.
    return Finish(console, "flash", code, message, [&](JsonObject& o) {
        o.Add("outcome", "not-started")
            .Add("device", loader.path)
            .Add("burn_sent", false)
            .Add("burn_delivered", false)
            .Add("signature_confirmed", false);
    });
}

// Goes from the chosen loader through the job under a JobWatch to a verdict. Up to the start it
// tests for Ctrl-C itself, and from then on the watcher does. The exit code is worked out only
// after the watcher has stopped, from the job's outcome and details, the connected flag and the
// watcher's cause.
int RunFlash(const Options& options, CliContext& context, Console& console, Session& session,
             const LoadedImage& image) {
    HidHost& host = *session.host;
    const std::string& name = options.operands[0];
    LoaderInterface loader;
    if (const int code = Acquire(options, context, console, host, loader); code != kExitOk) {
        return code;
    }
    const char* const cancelledBefore =
        "Cancelled before the job began: nothing was written to the loader.";
    if (Interrupted(context)) {
        return FlashNotStarted(console, loader, kExitCancelled, cancelledBefore);
    }
    LoaderDevice device(host);
    if (const int code = OpenLoader(options, context, console, loader, device); code != kExitOk) {
        return code;
    }
    // As the dialog does before a job: show what is in the loader now.
    const auto version = ReadFirmwareVersion(device);
    std::string loaderLine =
        "Loader: " + Printable(loader.path) + " (" + IdPair(loader.attributes) + "), firmware ";
    // A loader that gives no answer here isn't turned away: the line says so, and the job goes
    // ahead.
    if (version) {
        loaderLine.append(1, '"').append(Printable(WideToUtf8(*version))).append(1, '"');
    } else {
        loaderLine.append("version: no answer");
    }
    console.Info(loaderLine);
    // Ctrl-C while the loader was opened or asked its version: the job must not begin at all.
    if (Interrupted(context)) {
        return FlashNotStarted(console, loader, kExitCancelled, cancelledBefore);
    }
    const std::uint32_t signature = ImageSignature(image.bytes);
    char signatureText[16];
    std::snprintf(signatureText, sizeof signatureText, "0x%08X", signature);
    console.Info("Image: " + Printable(name) + ", " + std::to_string(image.bytes.size()) +
                 " bytes, signature " + signatureText);
    // The firmware field is an empty text when the version query had no answer.
    console.Json(JsonObject()
                     .Add("event", "start")
                     .Add("device", loader.path)
                     .Add("vid", Hex4(loader.attributes.vendorId))
                     .Add("pid", Hex4(loader.attributes.productId))
                     .Add("firmware", version ? WideToUtf8(*version) : std::string())
                     .Add("image", name)
                     .Add("length", std::uint64_t{image.bytes.size()})
                     .Add("signature", signatureText)
                     .Text());

    JobFlags flags;
    // The loader has just been opened, so it counts as present until the watcher's first scan says
    // otherwise.
    flags.connected.store(true);
    flags.cancel.store(false);
    flags.running.store(true);
    // Shared by the job, which reports to it, and the watcher, which reads it. It is declared
    // outside the block below so that it outlives the watcher.
    FlashProgress progress(console, image.bytes, context.clock);
    const DownloadJob job{image.bytes, device, flags, progress};
    DownloadDetails details;
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    JobWatch::Cause cause;
    std::string watchFailure;
    std::string failure;  // what ended the job from inside this program, if anything
    {
        // The optional lets the constructor run inside a try block while the watcher lives on
        // after it. At the end of the enclosing block the thread is gone, whichever way it was
        // left.
        std::optional<JobWatch> watch;
        try {
            watch.emplace(
                context, console, host, loader.path, flags, progress,
                std::chrono::duration<double>(options.writeTimeout.value_or(kDefaultWriteTimeout)));
        } catch (const std::system_error& e) {
            // The watcher comes before the job, so at this point no block has been sent and
            // "not-started" is true.
            return FlashNotStarted(console, loader, kExitInternal,
                                   "A thread could not be started (" + Describe(e.code()) +
                                       "): nothing was written to the loader.");
        }
        // Exceptions are held here rather than left to RunCli, because the result has to tell
        // whether the burn command had gone out.
        try {
            outcome = RunDownloadJob(job, &details);
        } catch (const std::bad_alloc&) {
            failure = "Out of memory: the job ended early.";
        } catch (const std::exception& e) {
            failure = std::string("The program failed (") + e.what() + "): the job ended early.";
        }
        // The job returned no outcome, so it is derived from what details had recorded by then:
        // stopped once the burn was sent, aborted before that.
        if (!failure.empty()) {
            outcome = details.burnSent ? DownloadOutcome::Stopped : DownloadOutcome::Aborted;
        }
        // Must come before the two reads below: only then are the cause final and the failure text
        // no longer being written.
        watch->Stop();
        cause = watch->cause();
        watchFailure = watch->failure();
    }
    const double seconds =
        std::chrono::duration<double>(context.clock() - progress.Started()).count();

    int code = kExitOk;
    std::string message;
    char text[256];
    const std::string writtenText = FormatBytes(double(progress.BytesWritten()));
    // The presence as the watcher last saw it: a removal after its last scan doesn't show here.
    const bool removed = !flags.connected.load();
    // What the device was left with, said after any reason the job ended.
    std::string when;
    // Each text begins with a blank because it is appended to the reason. It separates a burn not
    // sent, sent but not delivered, and delivered, the last by whether any poll was answered.
    if (!details.burnSent) {
        when = " The burn command was not sent (" + writtenText + " had been written).";
    } else if (!details.burnDelivered) {
        when = " Burn failed: the burn command was not delivered.";
    } else {
        when = details.signatureAnswers == 0
                   ? " The burn command had been sent; the signature was not checked."
                   : " The burn command had been sent; the signature was not confirmed.";
    }
    // The order of this chain decides the verdict. The finished cases come first, and among them
    // the undelivered burn goes before the match, so that a matching signature can't turn it into
    // success. Below them come the reasons for an early end.
    if (outcome == DownloadOutcome::Finished && !details.burnDelivered) {
        // Whatever the polls said, a burn the loader never received confirms nothing.
        code = kExitDeviceFailed;
        message = "Burn failed: the burn command was not delivered (" + writtenText +
                  " had been written)." + (removed ? " The loader was removed." : "");
    } else if (outcome == DownloadOutcome::Finished && details.signatureMatched) {
        std::snprintf(text, sizeof text,
                      "Done: %s written in %llu blocks, %llu erased blocks left out, signature "
                      "%s confirmed (%.1f s).",
                      writtenText.c_str(), static_cast<unsigned long long>(details.blocksWritten),
                      static_cast<unsigned long long>(details.blocksSkipped), signatureText,
                      seconds);
        message = text;
    } else if (outcome == DownloadOutcome::Finished && details.signatureAnswers == 0) {
        // Delivered, yet without a single answer: exit code 6, as nothing is known about the
        // signature.
        code = kExitDeviceFailed;
        message = "No answer: the loader did not answer after the burn (" +
                  std::to_string(details.signaturePolls) + " signature polls failed)." +
                  (removed ? " The loader was removed." : "");
    } else if (outcome == DownloadOutcome::Finished) {
        // Here at least one poll was answered and none matched, which is exit code 1 and not a
        // device failure.
        code = kExitNotConfirmed;
        std::snprintf(text, sizeof text,
                      "Burned, but the loader did not confirm the signature %s after %u polls.",
                      signatureText, details.signaturePolls);
        message = text;
    } else if (!failure.empty()) {
        code = kExitInternal;
        message = failure + when;
    } else if (details.imageRefused) {
        // LoadImage refuses such images first; the job's own check is the last word.
        code = kExitBadImage;
        message = "The image does not fit the loader's 16 MiB address space; nothing was sent.";
    } else if (removed) {
        // Goes before the watcher's causes: if the loader was pulled out and Ctrl-C pressed as
        // well, the result is exit code 6 for the lost loader and not 7.
        code = kExitDeviceFailed;
        message = "Device lost: the loader was removed." + when;
    } else if (cause == JobWatch::Cause::WriteTimeout) {
        code = kExitDeviceFailed;
        std::snprintf(text, sizeof text,
                      "Write failed: no block could be written for %g s while the loader stayed "
                      "present.",
                      options.writeTimeout.value_or(kDefaultWriteTimeout));
        message = text + when;
    } else if (cause == JobWatch::Cause::Interrupted) {
        code = kExitCancelled;
        message = "Cancelled." + when;
    } else if (cause == JobWatch::Cause::WatchFailed) {
        code = kExitInternal;
        message = "The job could no longer be watched (" + watchFailure + ") and was ended." + when;
    } else {
        // The job ended although the loader stayed present and the watcher had cancelled nothing.
        code = kExitDeviceFailed;
        message = "The job ended early." + when;
    }
    // Confirmed takes both a match and a delivered burn, in line with the chain above. The blocks
    // and retries come from the job's details, the bytes from the progress object.
    return Finish(console, "flash", code, message, [&](JsonObject& o) {
        o.Add("outcome", outcome == DownloadOutcome::Finished  ? "finished"
                         : outcome == DownloadOutcome::Stopped ? "stopped"
                                                               : "aborted")
            .Add("burn_sent", details.burnSent)
            .Add("burn_delivered", details.burnDelivered)
            .Add("signature_confirmed", details.signatureMatched && details.burnDelivered)
            .Add("signature", signatureText)
            .Add("signature_polls", details.signaturePolls)
            .Add("signature_answers", details.signatureAnswers)
            .Add("device", loader.path)
            .Add("image", name)
            .Add("length", std::uint64_t{image.bytes.size()})
            .Add("bytes_written", progress.BytesWritten())
            .Add("bytes_skipped", progress.BytesSkipped())
            .Add("blocks_written", details.blocksWritten)
            .Add("blocks_skipped", details.blocksSkipped)
            .Add("write_retries", details.writeRetries)
            .Add("seconds", seconds);
    });
}

int RunMakeSample(const Options& options, Console& console) {
    const std::string& name = options.operands[0];
    // Without --seed the seed is 1, so two plain calls make the same image.
    const auto bytes =
        MakeSampleImage(static_cast<std::size_t>(options.size.value_or(kDefaultSampleSize)),
                        options.seed.value_or(1));
    std::string error;
    if (!WriteImageFile(name, bytes, options.force, error)) {
        return Finish(console, "make-sample", kExitFileError, error);
    }
    // Counts from the bytes themselves, in the blocks in which flash would send them.
    std::uint64_t data = 0, erased = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kBlockSize) {
        // Cuts the last block at the end of the image: 130 bytes give blocks at 0, 60 and 120, the
        // last with 10 bytes. That tail counts as erased if those 10 are.
        const auto end = std::min(bytes.size(), offset + kBlockSize);
        const bool isErased = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(end),
                                          [](std::uint8_t b) { return b == kErasedByte; });
        (isErased ? erased : data) += 1;
    }
    return Finish(console, "make-sample", kExitOk,
                  "Wrote " + Printable(name) + ": " + std::to_string(bytes.size()) + " bytes, " +
                      std::to_string(data) + " blocks of data, " + std::to_string(erased) +
                      " erased blocks.",
                  [&](JsonObject& o) {
                      o.Add("file", name)
                          .Add("length", std::uint64_t{bytes.size()})
                          .Add("data_blocks", data)
                          .Add("erased_blocks", erased);
                  });
}

// The command itself, once the arguments are read.
int RunCommand(Options& options, const std::string& parseError, CliContext& context,
               Console& console) {
    // The command name in the result is whatever has been read so far, which may be empty on a
    // usage error.
    const auto usage = [&](const std::string& why) {
        return Finish(console, options.command, kExitUsage,
                      "vantor-cli: " + Printable(why) + "\nTry 'vantor-cli --help'.");
    };
    // Goes before help: a line with a mistake is reported even if it also holds --help.
    if (!parseError.empty()) {
        return usage(parseError);
    }
    // Makes "help flash" the same as "flash --help", and "help" alone the general text. Further
    // operands are dropped.
    if (options.command == "help") {
        options.help = true;
        options.command = options.operands.empty() ? "" : options.operands[0];
        options.operands.clear();
    }
    // The names this tool runs. The end of this function sends whatever isn't handled earlier to
    // RunFlash, so a new name needs its own branch there.
    static const char* const kCommands[] = {"list", "version", "flash", "make-sample"};
    const bool known = std::find(std::begin(kCommands), std::end(kCommands), options.command) !=
                       std::end(kCommands);
    if (options.help) {
        if (!options.command.empty() && !known) {
            return usage("unknown command '" + options.command + "'");
        }
        // Help is for reading: plain text on stdout, even with --json.
        *context.out << (options.command.empty() ? GeneralHelp() : CommandHelp(options.command));
        context.out->flush();
        return kExitOk;
    }
    if (options.command.empty()) {
        // A bare call gets the whole help on standard error before the usage error. With --json
        // the result object stands alone.
        if (!console.json()) {
            *context.err << GeneralHelp();
        }
        return usage("no command given");
    }
    // Has to come before CheckOptionsFit, which would treat an unknown name like make-sample.
    if (!known) {
        return usage("unknown command '" + options.command + "'");
    }
    std::string error;
    if (!CheckOptionsFit(options, error)) {
        return usage(error);
    }

    // Needs neither an image nor a session, so it leaves before both.
    if (options.command == "make-sample") {
        return RunMakeSample(options, console);
    }
    // A bad image is refused before any device is looked at, let alone written to.
    LoadedImage image;
    if (options.command == "flash") {
        // Loading it this early also gives OpenSession the identity that keeps --log from
        // overwriting the image.
        image = LoadImage(options.operands[0]);
        if (!image.ok) {
            return Finish(console, "flash", kExitBadImage, Printable(image.error),
                          [&](JsonObject& o) { o.Add("image", options.operands[0]); });
        }
    }
    Session session;
    if (const int code = OpenSession(options, context, console, session,
                                     options.command == "flash" ? &image : nullptr);
        code != kExitOk) {
        return code;
    }
    if (options.command == "list") {
        return RunList(options, context, console, session);
    }
    if (options.command == "version") {
        return RunVersion(options, context, console, session);
    }
    return RunFlash(options, context, console, session, image);
}

// The last word when the program itself failed. Finish needs memory; when even that fails, a
// fixed line still ends the output (a JSON reader gets its result object).
int InternalFailure(Console& console, const std::string& command, const char* message) {
    // Finish builds strings and may itself run out of memory, hence the second try with a literal
    // that has no text to put together. Its exit number is written out by hand and has to stay
    // equal to kExitInternal.
    try {
        return Finish(console, command, kExitInternal, message);
    } catch (const std::exception&) {
        console.Fixed(console.json() ? "{\"event\":\"result\",\"exit\":9,\"status\":\"internal\","
                                       "\"message\":\"Out of memory.\"}"
                                     : "vantor-cli: out of memory.");
        return kExitInternal;
    }
}

// Standard output that could not be written: a reader that went away (a closed pipe) only stopped
// the output, and the exit code still tells what happened to the device; any other failure is an
// error of the command. Either way stderr gets the word that was lost.
int CheckOutput(int code, CliContext& context, Console& console) {
    // Pushes out what is still buffered, so that a full disk or a closed pipe shows now and not
    // after the exit code has been chosen.
    context.out->flush();
    if (!context.out->fail()) {
        return code;
    }
    // A context that can't tell the reason leaves it empty. That isn't a closed pipe, so a success
    // then becomes exit code 8.
    const std::error_code why = context.outError ? context.outError() : std::error_code();
    const bool readerGone = why == std::errc::broken_pipe;
    std::ostream& err = *context.err;
    if (readerGone) {
        err << "vantor-cli: standard output was closed; the command went on to its end.\n";
    } else {
        err << "vantor-cli: can't write to standard output ("
            << (why ? Describe(why) : std::string("write error")) << ").\n";
    }
    const std::string result = console.Result();
    // As text, a failure went to standard error already, so only a success has to be repeated.
    // With --json the result was meant for standard output whatever the code.
    if (!result.empty() && (console.json() || code == kExitOk)) {
        err << result << '\n';  // it was meant for standard output
    }
    err.flush();
    // Only a success is changed, and only when the reader hadn't simply gone: a full disk turns 0
    // into 8, a closed pipe leaves 0, and a 6 stays 6 in both cases.
    return !readerGone && code == kExitOk ? kExitFileError : code;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, CliContext& context) {
    // Stored in the caller's context, where the messages about permissions pick it up.
    if (context.permissionHint.empty()) {
        context.permissionHint = DefaultPermissionHint();
    }
    Options options;
    std::string parseError;
    try {
        // The returned bool isn't needed: a non-empty parseError says the same, and RunCommand
        // reports it once there is a console to report through.
        ParseOptions(args, options, parseError);
    } catch (const std::bad_alloc&) {
        *context.err << "vantor-cli: out of memory.\n";
        // There is no console yet, so this end is plain text even when --json was given.
        return kExitInternal;
    }
    // What the parser made of the arguments decides the output, and nothing else does.
    Console console(*context.out, *context.err,
                    options.json       ? OutputMode::Json
                    : context.terminal ? OutputMode::Bar
                                       : OutputMode::Lines,
                    context.terminalWidth);
    int code;
    // The narrower exceptions come first, because std::exception would catch them too and their
    // own wording would be lost. RunCommand has unwound by then, so the session and its devices
    // are closed before the message is made.
    try {
        code = RunCommand(options, parseError, context, console);
    } catch (const std::bad_alloc&) {
        code = InternalFailure(console, options.command,
                               "Out of memory: vantor-cli could not get the memory it needed.");
    } catch (const std::system_error& e) {
        code = InternalFailure(
            console, options.command,
            ("The program failed: " + Describe(e.code()) + " (" + e.what() + ").").c_str());
    } catch (const std::exception& e) {
        code = InternalFailure(console, options.command,
                               (std::string("The program failed: ") + e.what() + ".").c_str());
    }
    // Applies to each way out of the try block, so output lost after an internal failure is
    // noticed as well.
    return CheckOutput(code, context, console);
}

}  // namespace vantor::cli
