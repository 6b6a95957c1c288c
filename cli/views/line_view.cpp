/*
 * Turns the production line's results, port status and tally into JSON objects and console text.
 * The formatting functions only build and return values; ShowResultsTable alone writes, passing
 * ResultsTable's text to the console row by row. It cleans the port and message texts first,
 * because ResultsTable measures and pads the strings exactly as it gets them.
 */
#include "cli/views/line_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "cli/frame/result.h"
#include "cli/session/session.h"
#include "job/bytes.h"

namespace vantor::cli {

JsonValue PortJson(const line::PortResult& r) {
    JsonValue o = {{"port", r.target.port},
                   {"device", r.target.path},
                   {"vid", Hex4(r.target.ids.vendorId)},
                   {"pid", Hex4(r.target.ids.productId)},
                   {"attempt", r.attempt}};
    // An unread firmware value stays in the object as null, whereas a missing serial leaves its
    // key out altogether.
    if (r.firmwareBefore) {
        o["firmware_before"] = *r.firmwareBefore;
    } else {
        o["firmware_before"] = nullptr;
    }
    o["exit"] = r.code;
    o["status"] = job::ResultName(r.code);
    o["message"] = r.message;
    o["burn_sent"] = r.details.burnSent;
    o["burn_delivered"] = r.details.burnDelivered;
    o["signature_answers"] = r.details.signatureAnswers;
    // A matching signature counts as confirmed only if the burn command was also delivered.
    o["signature_confirmed"] = r.details.signatureMatched && r.details.burnDelivered;
    o["bytes_written"] = r.bytesWritten;
    o["bytes_skipped"] = r.bytesSkipped;
    // Rounds to milliseconds: 7.12345 becomes 7123 after scaling and rounding, then 7.123.
    o["seconds"] = std::round(r.seconds * 1000) / 1000;
    o["time"] = r.time;
    if (r.serial) {
        o["serial"] = *r.serial;
    }
    return o;
}

std::string ProgressLine(const line::PortStatus& s) {
    // Removal is tested first, so it hides whatever phase the port was in; any phase other than
    // opening or writing reads as burning.
    const char* phase = !s.connected                      ? "removed"
                        : s.phase == line::Phase::Opening ? "opening"
                        : s.phase == line::Phase::Writing ? "writing"
                                                          : "burning";
    const unsigned percent = line::PortPercent(s);
    char text[256];
    // The cast drops the fraction, and minutes are not carried into hours: 3700.9 seconds shows as
    // 61:40.
    const auto seconds = static_cast<long>(s.seconds);
    std::snprintf(text, sizeof text, "%s  %s  %-7s %3u%%  %s written, %s skipped  %ld:%02ld",
                  s.target.port.c_str(), IdPair(s.target.ids).c_str(), phase, percent,
                  job::FormatBytes(static_cast<double>(s.bytesWritten)).c_str(),
                  job::FormatBytes(static_cast<double>(s.bytesSkipped)).c_str(), seconds / 60,
                  seconds % 60);
    return text;
}

std::string TallyLine(const line::Tally& t) {
    return "done " + std::to_string(t.done) + ", failed " + std::to_string(t.failed) +
           ", in progress " + std::to_string(t.running);
}

std::string ResultsTable(std::span<const line::PortResult> results) {
    constexpr std::size_t kColumns = 8;
    std::vector<std::array<std::string, kColumns>> rows;
    rows.push_back(
        {"PORT", "VID:PID", "RESULT", "EXIT", "SECONDS", "WRITTEN", "SKIPPED", "MESSAGE"});
    for (const auto& r : results) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
        rows.push_back({r.target.port, IdPair(r.target.ids), job::ResultName(r.code),
                        std::to_string(r.code), seconds,
                        job::FormatBytes(static_cast<double>(r.bytesWritten)),
                        job::FormatBytes(static_cast<double>(r.bytesSkipped)), r.message});
    }
    // Widths start at zero and grow to the longest cell, header included, so the text can only be
    // laid out once every row exists.
    std::array<std::size_t, kColumns> width{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            if (c + 1 < kColumns) {
                // The width is at least the cell's size, so the subtraction can't wrap. With
                // "1-1.3" as the longest port, "PORT" gets 1 + 2 = 3 spaces. The last column is
                // left unpadded.
                line.append(width[c] - row[c].size() + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

void ShowResultsTable(Console& console, std::vector<line::PortResult> results) {
    for (auto& r : results) {
        r.target.port = Printable(r.target.port);
        r.message = Printable(r.message);
    }
    const std::string table = ResultsTable(results);
    for (std::size_t at = 0; at < table.size();) {
        // ResultsTable ends every row with a newline, so the search finds one each time and the
        // loop stops exactly at the table's end.
        const std::size_t end = table.find('\n', at);
        console.Info(std::string_view(table).substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace vantor::cli
