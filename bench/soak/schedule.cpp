#include "bench/soak/schedule.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "device/loader_report.h"

namespace vantor::soak {
namespace {

const char* ActName(Act act) {
    switch (act) {
        case Act::Cancel:
            return "cancel";
        case Act::Unplug:
            return "unplug";
        case Act::Replug:
            return "replug";
        case Act::Scan:
            return "scan";
        case Act::PlugLoader:
            return "plug";
    }
    return "?";
}

// The schedule's random numbers, in the order they are drawn: the same seed gives the same run.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : random_(seed) {}
    std::uint64_t Next() { return random_(); }
    // 0 .. n-1; 0 when n is 0.
    std::uint64_t Pick(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }

private:
    std::mt19937_64 random_;
};

struct ImageShape {
    std::uint64_t written = 0;  // blocks that are not erased
    std::uint64_t runs = 0;     // runs of them, each of which starts with a set-address
};

// An image: a few bytes, whole blocks, or blocks and a tail; with erased runs and blocks that are
// erased but for one byte.
ImageShape DrawImage(Draw& draw, std::vector<std::uint8_t>& image) {
    std::size_t length = 0;
    switch (draw.Pick(10)) {
        case 0:
            length = draw.Pick(6);
            break;
        case 1:
            length = kBlockSize * (1 + draw.Pick(4));
            break;
        default:
            length = kBlockSize * draw.Pick(40) + draw.Pick(kBlockSize);
    }
    image.resize(length);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(draw.Next());
    }
    ImageShape shape;
    bool previousWritten = false;
    for (std::size_t block = 0; block * kBlockSize < length; ++block) {
        const std::size_t begin = block * kBlockSize;
        const std::size_t end = std::min(length, begin + kBlockSize);
        const auto kind = draw.Pick(8);
        if (kind <= 1) {
            const std::size_t runEnd = std::min(length, begin + kBlockSize * (1 + draw.Pick(6)));
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(begin),
                      image.begin() + static_cast<std::ptrdiff_t>(runEnd), kErasedByte);
            block = (runEnd - 1) / kBlockSize;
            previousWritten = false;
            continue;
        }
        if (kind == 2) {
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(begin),
                      image.begin() + static_cast<std::ptrdiff_t>(end), kErasedByte);
            image[begin + draw.Pick(end - begin)] = 0xFE;
        }
        ++shape.written;
        shape.runs += previousWritten ? 0 : 1;
        previousWritten = true;
    }
    return shape;
}

// Sends that fail: some of one command, a stretch of consecutive sends, or every one; and
// fetches that fail.
void DrawSendFaults(Draw& draw, Schedule& s) {
    switch (draw.Pick(6)) {
        case 0: {
            const std::uint8_t commands[] = {CMD_SET_ADDRESS, CMD_WRITE_BLOCK, CMD_BURN,
                                             CMD_READ_SIGNATURE};
            s.failCommand = commands[draw.Pick(4)];
            s.failCommandCount = 1 + draw.Pick(5);
            break;
        }
        case 1:
            s.failFirst = 2 + draw.Pick(s.stepEstimate);  // the window's version query is send 1
            s.failCount = 1 + draw.Pick(4);
            break;
        case 2:
            s.failEverySend = draw.Pick(3) == 0;
            break;
        default:
            break;
    }
    s.failFetches = draw.Pick(8) == 0;
}

// Up to three things that happen to the job from outside, each at a step, with the window's scan
// that follows a device change; then sorted by step.
void DrawActions(Draw& draw, Schedule& s) {
    const auto at = [&] { return 1 + draw.Pick(s.stepEstimate + 3); };
    const unsigned actions = static_cast<unsigned>(draw.Pick(4));
    for (unsigned i = 0; i < actions; ++i) {
        const std::uint64_t k = at();
        switch (draw.Pick(7)) {
            case 0:
                s.actions.push_back({k, Act::Cancel});
                break;
            case 1:  // removal after any report, and the window's scan a little later
                s.actions.push_back({k, Act::Unplug});
                s.actions.push_back({k + draw.Pick(4), Act::Scan});
                break;
            case 2:  // a replug that the window sees as one change
                s.actions.push_back({k, Act::Replug});
                s.actions.push_back({k + draw.Pick(3), Act::Scan});
                break;
            case 3: {  // a replug that the window sees as two
                const std::uint64_t scanned = k + draw.Pick(3);
                const std::uint64_t back = scanned + draw.Pick(3);
                s.actions.push_back({k, Act::Unplug});
                s.actions.push_back({scanned, Act::Scan});
                s.actions.push_back({back, Act::Replug});
                s.actions.push_back({back + draw.Pick(3), Act::Scan});
                break;
            }
            case 4:
            case 5: {  // another loader, on a better row (the scan moves) or a worse one
                const bool better = s.jobRow > 1 && (s.jobRow == 4 || draw.Pick(2) == 0);
                const unsigned row =
                    better ? 1 + static_cast<unsigned>(draw.Pick(s.jobRow - 1))
                           : s.jobRow + 1 + static_cast<unsigned>(draw.Pick(4 - s.jobRow));
                s.actions.push_back({k, Act::PlugLoader, row});
                s.actions.push_back({k + draw.Pick(3), Act::Scan});
                break;
            }
            default:  // some other device changed
                s.actions.push_back({k, Act::Scan});
                break;
        }
    }
    if (s.failEverySend) {
        s.actions.push_back({at(), Act::Cancel});  // nothing else ends a job that can't write
    }
    std::stable_sort(s.actions.begin(), s.actions.end(),
                     [](const Action& a, const Action& b) { return a.step < b.step; });
}

}  // namespace

std::string Describe(const Schedule& s) {
    std::string text = "image " + std::to_string(s.image.size()) + " bytes, job on row " +
                       std::to_string(s.jobRow) + ", signature after " +
                       std::to_string(s.signatureAfter);
    if (s.failFetches) {
        text += ", fetches fail";
    }
    if (s.failEverySend) {
        text += ", every send fails";
    }
    if (s.failCommandCount) {
        char t[64];
        std::snprintf(t, sizeof t, ", %llu sends of 0x%02X fail",
                      static_cast<unsigned long long>(s.failCommandCount), s.failCommand);
        text += t;
    }
    if (s.failCount) {
        text += ", sends " + std::to_string(s.failFirst) + ".." +
                std::to_string(s.failFirst + s.failCount - 1) + " fail";
    }
    for (const Action& a : s.actions) {
        text += ", " + std::string(ActName(a.act));
        if (a.act == Act::PlugLoader) {
            text += " row " + std::to_string(a.row);
        }
        text += " at " + std::to_string(a.step);
    }
    return text;
}

Schedule MakeSchedule(std::uint64_t seed) {
    Draw draw(seed);
    Schedule s;
    s.seed = seed;
    const ImageShape shape = DrawImage(draw, s.image);
    s.jobRow = 1 + static_cast<unsigned>(draw.Pick(4));
    s.signatureAfter = static_cast<unsigned>(draw.Pick(5));  // 4: right only after the third poll
    // Steps of an undisturbed job: its first message, each block's reports and message, the burn
    // and its message, three polls, the note and the final message.
    s.stepEstimate = 1 + 2 * shape.written + shape.runs + 2 + 6 + 2;
    DrawSendFaults(draw, s);
    DrawActions(draw, s);
    return s;
}

}  // namespace vantor::soak
