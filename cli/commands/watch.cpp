// watch: flash every loader as it is plugged in, until Ctrl-C.

#include "cli/frame/commands.h"
#include "cli/commands/line_run.h"

namespace vantor::cli {
namespace {

// Hands the whole command to RunLine, with true as the one thing added here, and returns its exit
// code unchanged. The help text below therefore describes behaviour that comes from RunLine, not
// from this function.
int RunWatch(const Options& options, CliContext& context, Console& console) {
    return RunLine(options, context, console, true);
}

}  // namespace

// Needed for the same linkage reason as any const defined at namespace scope: without an extern
// declaration the name would stay private to this source file.
extern const Command kWatchCommand;
// The members are set by position: name, summary, help text, operand, option mask, function.
// Adjacent string literals join into one, so each line break needs its own \n, and the lone \n
// lines separate paragraphs. The options are bits joined with |, so an option described in the
// text must also have its bit in the mask, as --units has kOptUnits. Exit codes 8 and 10 are
// written out as digits, so a change to those codes has to be made here too.
const Command kWatchCommand = {
    "watch",
    "wait for loaders and flash IMAGE into each one as it\n"
    "is plugged in, several at once",
    "Waits for loaders and flashes IMAGE into each one once per plug-in, as flash\n"
    "does, several at once: a loader unplugged and plugged in again is flashed\n"
    "again; one that stays plugged in is not. A loader this user may not open yet\n"
    "(udev has not applied its rule) is flashed once it can be opened. Each job's\n"
    "start, progress and end get a line headed by the loader's USB port (its\n"
    "identity: loaders have no serial number), followed by a running tally of\n"
    "those done, failed and in progress.\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops waiting and ends running jobs at their next\n"
    "checkpoint; a second one quits at once. The results table follows. The exit\n"
    "code is the worst of the attempts' codes (0 when none failed, or none came);\n"
    "8 when none failed but a row of the report could not be written.\n"
    "--report FILE.csv appends a row per attempt: time, port, VID:PID, firmware\n"
    "version before, image name and SHA-256, result, exit code, seconds, bytes\n"
    "written and skipped; the header goes into a new file, and each row reaches the\n"
    "disk as soon as its loader is done. Stations may share one file. Text from the\n"
    "loader is escaped as on the console; a row cut short (a full disk, a crash) is\n"
    "closed before the next. --log must not be the report.\n"
    "\n"
    "The station's record (--record FILE, or the default that --help names; an\n"
    "SQLite file several programs and stations may share on a local disk) gets a\n"
    "row for each unit before anything is written to it, completed when its job\n"
    "ends: a unit whose program was killed stays on record as interrupted. A row\n"
    "that can't be written stops the line (exit code 10): no unit is flashed\n"
    "without its row. --serial writes a serial number into each unit's own image\n"
    "(its signature and SHA-256 then are that image's), reserved on record before\n"
    "the job, committed when the unit is confirmed, voided when it fails: no serial\n"
    "is ever given twice, whatever the loaders and programs at once. --units N ends\n"
    "after N confirmed units of the job (--job NAME, default the image's name and\n"
    "SHA-256), counting those already on record. 'vantor-cli record' reads it.",
    "IMAGE",
    kOptTransport | kOptSimulate | kOptSimFault | kOptLog | kOptJson | kOptWriteTimeout |
        kOptReport | kRecordOptions | kOptUnits | kImageOptions,
    RunWatch,
};

}  // namespace vantor::cli
