/*
 * Gets a line's station record ready before any unit is flashed, and turns what stands in the way
 * into a Refusal with an exit code and a message. OpenLineRecord settles the record's path, then
 * the serial numbers, then opens the record, names the job, counts its confirmed units if asked,
 * and last builds the book. Results gather in the caller's LineRecord, while a local BookSettings
 * collects what the book needs and is moved into it at the end. An empty optional means the run
 * may go on, with a record or without one.
 */
#include "cli/commands/line_record.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "cli/frame/console.h"
#include "vantor_version.h"

namespace vantor::cli {
namespace {

// A list of serials larger than this is no list an operator keeps.
constexpr std::uintmax_t kMaxListBytes = 64u << 20;

// Either system's: the job's name is only a label.
constexpr const char* kPathSeparators = "/\\";

Refusal Usage(const std::string& message) {
    return Refusal{kExitUsage, "vantor-cli: " + message + "\nTry 'vantor-cli --help'.", {}};
}

// Reads the whole list and parses it in the placement's format. values is assigned only on
// success, so a refusal leaves it as it was.
std::optional<Refusal> ReadList(const std::string& name, record::SerialPlacement& placement,
                                std::vector<std::uint64_t>& values) {
    const auto path = std::filesystem::u8path(name);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // file_size reports through ec and the stream through its own state, so both are tested; if
    // only the stream failed, the message has no bracketed reason. This comes before the size
    // check because size means nothing once ec is set.
    if (ec || !in) {
        return Refusal{kExitUsage,
                       "--serial: the list " + Printable(name) + " can't be read" +
                           (ec ? " (" + Printable(ec.message()) + ")" : std::string()) + ".",
                       {}};
    }
    // Tested before the read below pulls the whole file into memory. A list of exactly 64 MiB
    // still passes.
    if (size > kMaxListBytes) {
        return Refusal{
            kExitUsage, "--serial: the list " + Printable(name) + " is over 64 MiB.", {}};
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    auto parsed = record::ParseSerialList(text, placement.format, why);
    if (!parsed) {
        return Refusal{
            kExitUsage, "--serial: the list " + Printable(name) + ": " + Printable(why) + ".", {}};
    }
    values = std::move(*parsed);
    return std::nullopt;
}

// --serial's placement and scheme, checked against the image.
std::optional<Refusal> PrepareSerial(const std::string& text, std::span<const std::uint8_t> image,
                                     LineRecord& out, line::BookSettings& book) {
    std::string why;
    auto placement = record::ParseSerialPlacement(text, why);
    if (!placement) {
        return Usage("--serial " + Printable(text) + ": " + Printable(why));
    }
    const unsigned width = placement->format.width;
    // The address is compared first so that the unsigned subtraction can't wrap. With a 100-byte
    // image and a width of 4, address 96 fits exactly, 98 leaves only 2 bytes and is refused, and
    // 101 is caught by the first test.
    if (placement->address > image.size() || image.size() - placement->address < width) {
        return Usage("--serial " + Printable(text) + ": its " + std::to_string(width) +
                     " bytes at " + std::to_string(placement->address) +
                     " lie outside the image (" + std::to_string(image.size()) + " bytes)");
    }
    if (placement->listFile) {
        std::vector<std::uint64_t> values;
        if (auto refused = ReadList(*placement->listFile, *placement, values)) {
            return refused;
        }
        book.scheme = record::SerialScheme::List(std::move(values));
    } else {
        // A start equal to the maximum is still accepted: were MaxValue() 255, 255 would pass and
        // 256 be refused. This has its own exit code, unlike the usage errors above.
        if (placement->start > placement->format.MaxValue()) {
            return Refusal{kExitNoSerial,
                           "--serial " + Printable(text) + ": the first serial, " +
                               std::to_string(placement->start) + ", does not fit " +
                               placement->format.Name() + " (at most " +
                               std::to_string(placement->format.MaxValue()) + ").",
                           {}};
        }
        book.scheme = record::SerialScheme::Counter(placement->start, placement->step,
                                                    placement->format.MaxValue());
    }
    // Copied before the move on the next line empties it: OpenLineRecord still reads out.placement
    // to choose the lease, and the run's start message shows its format and address.
    out.placement = placement;
    book.placement = std::move(placement);
    return std::nullopt;
}

// path is captured by value because the Refusal, and the function in it, outlive this call.
Refusal RecordRefusal(const std::string& path, const record::Error& error) {
    return Refusal{kExitRecord, RecordOpenMessage(path, error),
                   [path](JsonValue& o) { o["record"] = path; }};
}

}  // namespace

// Chooses the explanation by error.failure, with a general one for kinds not listed, and adds the
// record's own message in brackets when there is one.
std::string RecordOpenMessage(const std::string& path, const record::Error& error) {
    using record::Failure;
    std::string why;
    switch (error.failure) {
        case Failure::kDirectory:
            why = "that is a folder, not a record file";
            break;
        case Failure::kReadOnly:
            why = "it can't be written (the file, its folder or its side files are read-only)";
            break;
        case Failure::kLocked:
            why = "another program held it for longer than the busy timeout";
            break;
        case Failure::kNotADatabase:
            why = "it is no SQLite database; name a new file or a station record";
            break;
        case Failure::kForeignSchema:
            why =
                "it is another program's SQLite database, not a station record; it was left as "
                "it was";
            break;
        case Failure::kNewerSchema:
            why = "it is a station record of a later vantor version; use that version";
            break;
        case Failure::kDiskFull:
            why = "the disk is full";
            break;
        case Failure::kNetworkShare:
            why =
                "it is on a network share, whose locks SQLite can't rely on (a serial number "
                "could be given twice); keep the record on a local disk";
            break;
        default:
            why = "it could not be used";
            break;
    }
    std::string message = "--record " + Printable(path) + ": " + why;
    if (!error.message.empty()) {
        message += " (" + Printable(error.message) + ")";
    }
    // This holds because the record is opened while the run is being prepared, before the line
    // starts its first job.
    return message + ". Nothing was written to any loader.";
}

// When no record is kept, this succeeds with out.path empty and out.book null; callers test the
// path to tell. On a refusal out may be partly filled, so it should not be used.
std::optional<Refusal> OpenLineRecord(const Options& options, const CliContext& context,
                                      std::span<const std::uint8_t> image,
                                      const std::string& sha256, LineRecord& out) {
    const bool needsRecord = options.serial || options.units || options.job || options.station;
    if (options.noRecord) {
        // An explicit --record contradicts --no-record even when no other option needs a record.
        if (needsRecord || options.record) {
            return Usage(
                "--no-record keeps no record: --record, --serial, --units, --job and "
                "--station need one");
        }
        return std::nullopt;
    }
    const bool byDefault = !options.record;
    out.path = options.record.value_or(context.defaultRecord);
    // Without a default place the run simply goes unrecorded, unless an option depends on the
    // record.
    if (out.path.empty()) {
        if (needsRecord) {
            return Usage(
                "--serial, --units, --job and --station need --record FILE (this "
                "system names no default place for it)");
        }
        return std::nullopt;
    }
    line::BookSettings book;
    // Done before the record is opened, so a bad --serial or an unreadable list is refused without
    // touching the record file.
    if (options.serial) {
        if (auto refused = PrepareSerial(*options.serial, image, out, book)) {
            return refused;
        }
    }
    if (byDefault) {
        // The user's own folder may not be there yet; a record named on the command line is
        // made only where its folder already is.
        std::error_code ec;
        // ec keeps a failure here from throwing; whether the record can be used is decided by Open
        // below.
        std::filesystem::create_directories(std::filesystem::u8path(out.path).parent_path(), ec);
    }
    record::Settings settings;
    // A list's values are scarce: taken one at a time, so that a program ending loses none.
    settings.serialLease = out.placement && out.placement->listFile ? 1 : 64;
    record::Error error;
    out.record = record::StationRecord::Open(out.path, settings, error);
    if (!out.record) {
        Refusal refusal = RecordRefusal(out.path, error);
        if (byDefault) {
            refusal.message +=
                " This is the default record: --record FILE names another, "
                "--no-record keeps none.";
        }
        return refusal;
    }
    // The file's own name: the same image run from another folder is the same job.
    const std::string& operand = *options.operand;
    // With no separator the whole operand is the file name; otherwise what follows the last one,
    // so build/fw.hex gives fw.hex.
    const std::size_t slash = operand.find_last_of(kPathSeparators);
    const std::string fileName = slash == std::string::npos ? operand : operand.substr(slash + 1);
    // Twelve hash digits follow the name, so a changed image under the same name becomes a new job
    // with its own count, unless --job names one.
    out.job = options.job.value_or(fileName + "@" + sha256.substr(0, 12));
    // Counted only for --units; otherwise confirmedBefore stays 0. A watch run whose job already
    // has enough confirmed units ends before the line starts.
    if (options.units) {
        const auto confirmed = out.record->CountConfirmed(out.job, error);
        if (!confirmed) {
            return RecordRefusal(out.path, error);
        }
        out.confirmedBefore = static_cast<std::uint64_t>(*confirmed);
    }
    book.station =
        options.station.value_or(context.hostName.empty() ? "localhost" : context.hostName);
    book.imageName = *options.operand;
    book.imageSha256 = sha256;
    book.toolVersion = VANTOR_VERSION;
    // Copied, not moved: out.job is still needed for messages and the JSON result.
    book.job = out.job;
    // The book works on *out.record, so it is made only after a successful open. LineRecord
    // declares book after record, which destroys the book first.
    out.book = std::make_unique<line::StationBook>(*out.record, image, std::move(book));
    return std::nullopt;
}

}  // namespace vantor::cli
