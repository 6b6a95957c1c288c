/*
 * Checks how a listing of loaders answers whether a job's own loader is still there: yes, no, or
 * no value when the listing cannot tell. Each case places one listing against the same target,
 * first seen at path hidraw:3 on port 2-1.
 */
#include "job/target.h"

#include <gtest/gtest.h>

namespace vantor::job {
namespace {

LoaderInterface Listed(const HidPath& path, const std::string& port, bool portUnknown = false) {
    LoaderInterface l{};
    l.path = path;
    l.port = port;
    l.portUnknown = portUnknown;
    return l;
}

// The one rule for "is the job's loader still there", for flash and the line alike.
TEST(TargetTest, StillThereAtItsPathOrOnItsPortAndUnknownWhenTheListingCantTell) {
    const Target target = TargetOf(Listed("hidraw:3", "2-1"));
    EXPECT_EQ(target.port, "2-1");
    EXPECT_EQ(TargetOf(Listed("sim:a", "")).port, "sim:a") << "no port: the path is its identity";

    struct Case {
        const char* name;
        LoaderListing listing;
        // Ports known beforehand, by path. In the last case the listing could not read the port of
        // hidraw:9, but this map gives 2-2, which is not 2-1, so the answer turns from undecided
        // into a firm false.
        std::map<HidPath, std::string> known;
        // Empty means undecided, which must stay distinct from false.
        std::optional<bool> holds;
    };
    const Case cases[] = {
        {"at its path", {true, {Listed("hidraw:3", "2-1")}}, {}, true},
        {"on its port under another path", {true, {Listed("usb:2-1:1.0", "2-1")}}, {}, true},
        {"at its path, its port unread", {true, {Listed("hidraw:3", "hidraw:3", true)}}, {}, true},
        {"gone", {true, {Listed("hidraw:4", "2-2")}}, {}, false},
        {"none listed", {true, {}}, {}, false},
        {"the listing failed", {false, {}}, {}, std::nullopt},
        {"another loader's port unread",
         {true, {Listed("hidraw:9", "hidraw:9", true)}},
         {},
         std::nullopt},
        {"that loader known by its path",
         {true, {Listed("hidraw:9", "hidraw:9", true)}},
         {{"hidraw:9", "2-2"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Place(c.listing, c.known).Holds(target), c.holds);
    }
}

}  // namespace
}  // namespace vantor::job
