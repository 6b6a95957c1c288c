// The report's tail reader over a file whose content, size and read and write behaviour the input
// chooses: Prepare must accept only a report (and write nothing into anything else), and each
// Append must add its row exactly at the old end, closing whatever line the file ended in.
//
// Input: five bytes of settings, then the file's content; a settings byte picks how many of the
// content's last bytes become the row's firmware text instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "line/report.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using vantor::line::CsvRow;
using vantor::line::CsvTail;
using vantor::line::kReportHeader;
using vantor::line::ReportFile;
using vantor::line::ReportRow;

class MemoryReport : public ReportFile {
public:
    using ReportFile::Prepare;

    std::string bytes;
    std::size_t room = std::string::npos;  // what the next writes may add, in all
    std::size_t readLimit = 0;             // the most one read hands back; 0: all it is asked
    std::uint64_t sizeExtra = 0;           // a size that says more than the file holds

protected:
    bool TryLock(bool&, std::string&) override { return true; }
    void Unlock() override {}
    bool Size(std::uint64_t& size, std::string&) override {
        size = bytes.size() + sizeExtra;
        return true;
    }
    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::string&) override {
        const std::size_t want = readLimit ? std::min(readLimit, buffer.size()) : buffer.size();
        got = offset < bytes.size() ? bytes.copy(buffer.data(), want, offset) : 0;
        return true;
    }
    bool Write(std::string_view text, std::size_t& written, std::string& error) override {
        written = std::min(room, text.size());
        bytes.append(text.substr(0, written));
        room -= room == std::string::npos ? 0 : written;
        if (written < text.size()) {
            error = "No space left on device";
            return false;
        }
        return true;
    }
};

std::string_view LastLine(std::string_view text) {
    const std::size_t feed = text.rfind('\n');
    return feed == std::string_view::npos ? text : text.substr(feed + 1);
}

// One Append, checked: the file before it is kept whole, and what went in starts at its old end.
// When the row went in whole, it is the row after one of the closings, and it leaves the last
// line (which a report's rows never break inside a cell) ended.
void AppendAndCheck(MemoryReport& file, const ReportRow& row) {
    const std::string before = file.bytes;
    std::string error;
    const bool ok = file.Append(row, error);
    FUZZ_CHECK(file.bytes.size() >= before.size());
    FUZZ_CHECK(std::string_view(file.bytes).substr(0, before.size()) == before);
    if (!ok) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    const std::string_view added = std::string_view(file.bytes).substr(before.size());
    const std::string text = CsvRow(row);
    FUZZ_CHECK(added.size() >= text.size() && added.substr(added.size() - text.size()) == text);
    const std::string_view closing = added.substr(0, added.size() - text.size());
    FUZZ_CHECK(closing.empty() || closing == "\n" || closing == "\r\n" || closing == "\"\r\n");
    CsvTail tail;
    tail.Feed(LastLine(before));
    tail.Feed(added);
    FUZZ_CHECK(tail.Closing().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::uint8_t fillerKiB = data[1];
    const std::uint8_t limit = data[2];
    const std::uint8_t room = data[3];
    std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
    const std::size_t textLength = std::min<std::size_t>(data[4] % 64, rest.size());
    const std::string_view firmware = rest.substr(rest.size() - textLength);
    rest.remove_suffix(textLength);

    MemoryReport file;
    if (flags & 1) {
        file.bytes = std::string(kReportHeader) + (flags & 2 ? "\n" : "\r\n");
    }
    // Large files, so the tail is read in more than one piece: filler of one byte the input picks
    // (plain text, quotes, line breaks, a separator) between the head and the content.
    static constexpr char kFiller[] = {'x', '"', '\n', '\r', ','};
    file.bytes.append(std::size_t{fillerKiB} * 1024 * ((flags >> 2) & 1),
                      kFiller[((flags >> 3) & 7) % sizeof kFiller]);
    file.bytes.append(rest);
    file.readLimit = limit;
    file.sizeExtra = (flags & 0x40) ? 1 : 0;

    const std::string original = file.bytes;
    std::string error;
    if (!file.Prepare(error)) {
        FUZZ_CHECK(!error.empty());
        // Never a byte written into a file that was refused.
        FUZZ_CHECK(file.bytes == original);
        return 0;
    }
    if (original.empty()) {
        FUZZ_CHECK(file.bytes == std::string(kReportHeader) + "\r\n");
    } else {
        // An existing report is only read, and its first line is the header (perhaps cut short
        // after it, as a full disk may leave a new file).
        FUZZ_CHECK(file.bytes == original);
        FUZZ_CHECK(original.rfind(kReportHeader, 0) == 0);
        const std::string_view after =
            std::string_view(original).substr(std::string_view(kReportHeader).size());
        FUZZ_CHECK(after.empty() || after == "\r" || after[0] == '\n' ||
                   after.substr(0, 2) == "\r\n");
    }

    ReportRow row;
    row.time = "2026-12-15T14:03:07+01:00";
    row.port = "1-1.3";
    row.ids = "0547:6686";
    row.firmwareBefore = std::string(firmware);
    row.image = "image.hex";
    row.result = "ok";
    // A row holds one line break, its last; so a report's line feeds all lie outside cells.
    const std::string text = CsvRow(row);
    FUZZ_CHECK(text.find('\n') == text.size() - 1);

    // A full disk may cut the first row anywhere; the second must then close it.
    if (flags & 0x80) {
        file.room = room;
    }
    AppendAndCheck(file, row);
    file.room = std::string::npos;
    AppendAndCheck(file, row);
    return 0;
}
