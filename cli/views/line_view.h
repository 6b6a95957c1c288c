#pragma once
// The production line on the console: a line per port for its start and end, the progress of the
// running jobs, the tally, the results table, and the same as JSON events.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "cli/frame/console.h"
#include "cli/frame/json.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"
#include "line/production_line.h"

namespace vantor::cli {

// A loader's attempt as the JSON events and the result's "loaders" give it.
JsonValue PortJson(const line::PortResult& r);

// "1-1.3  0547:6686  writing  42%  110.2 KiB written, 3.0 KiB skipped  0:07"
std::string ProgressLine(const line::PortStatus& status);

// "done 3, failed 1, in progress 2"
std::string TallyLine(const line::Tally& tally);

// A header and one aligned row per result: port, VID:PID, result, exit code, seconds, bytes
// written and skipped, message.
std::string ResultsTable(std::span<const line::PortResult> results);

// The results table, a console line per row, with the ports and messages made printable.
void ShowResultsTable(Console& console, std::vector<line::PortResult> results);

// What the line tells, as lines (or JSON events) on the console. Calls come one at a time from
// the line's threads; the console keeps its own lines whole.
class LineOutput : public line::LineObserver {
public:
    explicit LineOutput(Console& console) : console_(console) {}

    void Started(const line::Target& t) override {
        console_.Info(Printable(t.port) + ": flashing the loader at " + Printable(t.path) + " (" +
                      IdPair(t.ids) + ").");
        console_.Json(JsonLine({{"event", "port-start"},
                                {"port", t.port},
                                {"device", t.path},
                                {"vid", Hex4(t.ids.vendorId)},
                                {"pid", Hex4(t.ids.productId)}}));
    }
    void Finished(const line::PortResult& r) override {
        const std::string serial =
            r.serial ? " [serial " + std::to_string(*r.serial) + "]" : std::string();
        const std::string text = Printable(r.target.port) + serial + ": " + Printable(r.message);
        if (r.code == kExitOk) {
            console_.Info(text);
        } else {
            console_.Error(text);
        }
        JsonValue o = {{"event", "port-result"}};
        o.update(PortJson(r));
        console_.Json(JsonLine(o));
    }
    void Denied(const line::Target& t) override {
        console_.Error(
            Printable(t.port) + ": a loader is there, but this user may not open it" +
            (t.openError.message.empty() ? "" : " (" + Printable(t.openError.message) + ")") +
            "; it is flashed once it can be opened.");
        console_.Json(JsonLine({{"event", "port-denied"}, {"port", t.port}, {"device", t.path}}));
    }
    void Unplugged(const line::Target& t) override {
        console_.Info(Printable(t.port) + ": unplugged.");
        console_.Json(JsonLine({{"event", "port-unplugged"}, {"port", t.port}}));
    }
    void ReportFailed(const std::string& why) override {
        console_.Error("--report: a row could not be written (" + Printable(why) + ").");
        console_.Json(JsonLine({{"event", "report-failed"}, {"message", why}}));
    }

private:
    Console& console_;
};

// Progress: on a terminal one bar with every running port; otherwise a line per port at each
// quarter of its image (and a JSON event at each tenth).
class ProgressShow {
public:
    explicit ProgressShow(Console& console) : console_(console) {}

    void Show(const std::vector<line::PortStatus>& running) {
        std::string bar;
        for (const auto& s : running) {
            const unsigned percent = line::PortPercent(s);
            bar += (bar.empty() ? "" : "  ") + Printable(s.target.port) + " " +
                   (s.phase == line::Phase::Burning ? std::string("burning")
                                                    : std::to_string(percent) + "%");
            const std::string key = s.target.path;
            auto& seen = shown_[key];
            if (percent / 25 > seen.quarter && percent < 100) {
                seen.quarter = percent / 25;
                console_.Info(Printable(ProgressLine(s)));
            }
            if (percent / 10 > seen.tenth) {
                seen.tenth = percent / 10;
                console_.Json(JsonLine({{"event", "port-progress"},
                                        {"port", s.target.port},
                                        {"percent", percent},
                                        {"bytes_written", s.bytesWritten},
                                        {"bytes_skipped", s.bytesSkipped}}));
            }
        }
        // Ports no longer running start afresh on their next plug-in.
        std::erase_if(shown_, [&](const auto& entry) {
            return std::none_of(running.begin(), running.end(), [&](const line::PortStatus& s) {
                return s.target.path == entry.first;
            });
        });
        if (!bar.empty()) {
            console_.Bar(bar);
        }
    }

private:
    struct Seen {
        unsigned quarter = 0;
        unsigned tenth = 0;
    };
    Console& console_;
    std::map<std::string, Seen> shown_;
};

}  // namespace vantor::cli
