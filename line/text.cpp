/*
 * Turns port states, tallies and results into console text and returns it, leaving the printing to
 * the caller. The functions keep no state. Progress lines and the table share the same helpers for
 * ids and byte counts, so both show them alike.
 */
#include "line/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "line/bytes.h"
#include "line/verdict.h"

namespace vantor::line {

// The cast drops the fraction, so 99.9 shows as 99, and the cap keeps the figure from passing 100.
unsigned PortPercent(const PortStatus& s) {
    return static_cast<unsigned>(std::min(
        100.0, Percent(s.bytesWritten, s.bytesToWrite, s.phase == Phase::Burning ? 100.0 : 0.0)));
}

std::string ProgressLine(const PortStatus& s) {
    // Removal is tested first, so a loader that has gone shows as removed whatever phase its job
    // had reached.
    const char* phase = !s.connected                ? "removed"
                        : s.phase == Phase::Opening ? "opening"
                        : s.phase == Phase::Writing ? "writing"
                                                    : "burning";
    const unsigned percent = PortPercent(s);
    char text[256];
    // Whole seconds only: 127.9 becomes 127 and prints as 2:07.
    const auto seconds = static_cast<long>(s.seconds);
    std::snprintf(text, sizeof text, "%s  %s  %-7s %3u%%  %s written, %s skipped  %ld:%02ld",
                  s.target.port.c_str(), IdPair(s.target.ids).c_str(), phase, percent,
                  FormatBytes(static_cast<double>(s.bytesWritten)).c_str(),
                  FormatBytes(static_cast<double>(s.bytesSkipped)).c_str(), seconds / 60,
                  seconds % 60);
    return text;
}

std::string TallyLine(const Tally& t) {
    return "done " + std::to_string(t.done) + ", failed " + std::to_string(t.failed) +
           ", in progress " + std::to_string(t.running);
}

std::string ResultsTable(std::span<const PortResult> results) {
    constexpr std::size_t kColumns = 8;
    std::vector<std::array<std::string, kColumns>> rows;
    rows.push_back(
        {"PORT", "VID:PID", "RESULT", "EXIT", "SECONDS", "WRITTEN", "SKIPPED", "MESSAGE"});
    for (const auto& r : results) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
        rows.push_back({r.target.port, IdPair(r.target.ids), ResultName(r.code),
                        std::to_string(r.code), seconds,
                        FormatBytes(static_cast<double>(r.bytesWritten)),
                        FormatBytes(static_cast<double>(r.bytesSkipped)), r.message});
    }
    // The header row counts too, so a column is never narrower than its title, and no results
    // still give a header line.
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
                // Pads to the widest cell plus two spaces: with a widest port of 5 characters,
                // "PORT" gets 5 - 4 + 2 = 3. The last column gets none, so no line ends in
                // padding.
                line.append(width[c] - row[c].size() + 2, ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace vantor::line
