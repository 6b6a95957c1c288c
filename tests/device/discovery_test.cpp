/*
 * Runs device discovery against a simulated HID host and checks which interface a scan picks,
 * which handles it opens and closes, and what a job holding older handles may still do. A test
 * adds interfaces to a SimHost, builds a LoaderDevice on it, scans, and then reads the device
 * record and the host's log of opens. The record is shared state: a successful scan replaces its
 * handles, path and generation together, while a failed one leaves them alone. A LoaderBinding is
 * a copy of that record taken at one moment, and StillBound compares it with what later scans
 * stored. Two wrapper hosts add behaviour SimHost is not asked for here: holding a report back,
 * and refusing opens with a chosen reason.
 */
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "sim/sim_host.h"

namespace vantor {
namespace {

using sim::SimHost;
using sim::SimInterface;
using namespace std::chrono_literals;

// Put into the record before a scan and compared afterwards, so that a scan which reset or
// advanced the address would show. It only has to differ from what such a reset would leave.
constexpr std::int32_t kSomeAddress = 0x1E0;

// Adds an interface with these identifiers and no simulated loader behind it: enough for a scan,
// which only reads attributes, and far cheaper than a loader's 16 MiB of flash.
void AddOther(SimHost& host, const HidPath& path, std::uint16_t vid, std::uint16_t pid) {
    host.Add(SimInterface{path, HidAttributes{vid, pid, 0x0001}, nullptr});
}

// Filters the host's open log by kind of access and keeps its order, so callers can check the
// sequence of probes as well as take the last write open with back().
std::vector<SimHost::OpenCall> CallsOf(const SimHost& host, HidAccess access) {
    std::vector<SimHost::OpenCall> out;
    for (const auto& call : host.OpenCalls()) {
        if (call.access == access) {
            out.push_back(call);
        }
    }
    return out;
}

// Each case builds its own host, runs one scan and compares the record, the open log and the
// number of handles left open. The cases cover the priority between table rows, the order within a
// row, whole-pair matching and each step that can fail.
TEST(FindLoaderDeviceTest, ScanTable) {
    struct Case {
        const char* name;
        std::function<void(SimHost&)> setup;
        bool found;
        // Empty for an unsuccessful scan. The old handles are stored directly and not by a scan,
        // so the record has no path to keep, and the same comparison serves both outcomes.
        HidPath path;  // the interface whose handles the scan opens
        // These two matter only when found is true. They default to true so that just the cases
        // with a failing write or read open need to spell them out.
        bool writeValid = true;
        bool readValid = true;
    };
    // Builds a setup with two interfaces on the same row, the faulty one enumerated first. It
    // would win if the scan did not skip it, so finding "good" proves that the skip happened and
    // that one bad interface does not end the scan.
    auto failing = [](const char* fault) {
        return [fault](SimHost& h) {
            AddOther(h, "bad", 0x0547, 0x6686);
            h.Change("bad", [fault](SimInterface& i) {
                // Copied into a string so that == below compares the text and not two pointers.
                const std::string f = fault;
                i.detailFails = f == "detail";
                i.probeOpenFails = f == "probe";
                if (f == "attributes") {
                    // With no attributes the probe open still succeeds, so the scan holds a handle
                    // to an interface it then skips. If it forgot to close that one, the handle
                    // count at the end of the case would be 3 instead of 2.
                    i.attributes.reset();
                }
            });
            AddOther(h, "good", 0x0547, 0x6686);
        };
    };
    const Case cases[] = {
        {"rows 1 and 3, row 3 enumerated first: row 1 wins",
         [](SimHost& h) {
             AddOther(h, "row3", 0x152A, 0x85D5);
             AddOther(h, "row1", 0x0547, 0x6686);
         },
         true, "row1"},
        {"rows 1 and 3, row 1 enumerated first: row 1 wins",
         [](SimHost& h) {
             AddOther(h, "row1", 0x0547, 0x6686);
             AddOther(h, "row3", 0x152A, 0x85D5);
         },
         true, "row1"},
        {"row 4 behind other HID devices",
         [](SimHost& h) {
             AddOther(h, "keyboard", 0x046D, 0xC31C);
             AddOther(h, "row4", 0x292B, 0xC4B3);
         },
         true, "row4"},
        {"two interfaces on row 2: the first in enumeration order wins",
         [](SimHost& h) {
             AddOther(h, "first", 0x0486, 0x6686);
             AddOther(h, "second", 0x0486, 0x6686);
         },
         true, "first"},
        {"0x0547:0x85D5 matches no row (pairs match whole)",
         [](SimHost& h) { AddOther(h, "mixed", 0x0547, 0x85D5); }, false, ""},
        {"no HID interfaces at all", [](SimHost&) {}, false, ""},
        {"the interface set can't be obtained",
         [](SimHost& h) {
             // A row 1 loader is present, so the scan can fail only because the set is refused,
             // not because nothing matches.
             AddOther(h, "row1", 0x0547, 0x6686);
             h.FailInterfaceSet(true);
         },
         false, ""},
        {"detail fails: skipped, the next one found", failing("detail"), true, "good"},
        {"probe open fails: skipped, the next one found", failing("probe"), true, "good"},
        {"attributes fail: skipped, the next one found", failing("attributes"), true, "good"},
        {"the only loader's probe open fails",
         [](SimHost& h) {
             AddOther(h, "row1", 0x0547, 0x6686);
             h.Change("row1", [](SimInterface& i) { i.probeOpenFails = true; });
         },
         false, ""},
        {"write open fails: found, write handle invalid",
         [](SimHost& h) {
             AddOther(h, "row1", 0x0547, 0x6686);
             h.Change("row1", [](SimInterface& i) { i.writeOpenFails = true; });
         },
         true, "row1", false, true},
        {"read open fails: found, read handle invalid",
         [](SimHost& h) {
             AddOther(h, "row1", 0x0547, 0x6686);
             h.Change("row1", [](SimInterface& i) { i.readOpenFails = true; });
         },
         true, "row1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Handles of an earlier scan, which an unsuccessful scan must leave in place.
        SimHost earlier;
        // A separate host keeps these handles out of the counts and the open log of the host under
        // test, so OpenHandles() below speaks for this scan alone.
        AddOther(earlier, "earlier", 0x0547, 0x6686);
        SimHost host;
        c.setup(host);
        LoaderDevice device(host);
        const auto oldWrite = earlier.Open("earlier", HidAccess::Write).handle;
        const auto oldRead = earlier.Open("earlier", HidAccess::Read).handle;
        // Stored past the scan, so the generation stays at 0 and the path stays empty. That is why
        // a failed scan is expected to show 0 and a successful one 1.
        device.writeHandle.store(oldWrite);
        device.readHandle.store(oldRead);
        device.expectedAddress.store(kSomeAddress);

        ASSERT_EQ(FindLoaderDevice(device), c.found);

        EXPECT_EQ(device.expectedAddress.load(), kSomeAddress) << "a scan never touches it";
        const auto write = device.writeHandle.load();
        const auto read = device.readHandle.load();
        // A replacement is counted with the interface it came from; a failed scan counts nothing.
        EXPECT_EQ(device.Generation(), c.found ? 1u : 0u);
        EXPECT_EQ(device.Binding().path, c.path);
        if (!c.found) {
            // Comparing the pointers themselves shows that the earlier handles are still in place,
            // not merely that some handle is.
            EXPECT_EQ(write, oldWrite);
            EXPECT_EQ(read, oldRead);
            // Write and read opens come only after a match, so an unsuccessful scan may have made
            // nothing but probes.
            EXPECT_TRUE(CallsOf(host, HidAccess::Write).empty());
            EXPECT_TRUE(CallsOf(host, HidAccess::Read).empty());
            EXPECT_EQ(host.OpenHandles(), 0) << "every probe closed";
            continue;
        }
        EXPECT_EQ(write != nullptr, c.writeValid);
        EXPECT_EQ(read != nullptr, c.readValid);
        const auto writes = CallsOf(host, HidAccess::Write);
        const auto reads = CallsOf(host, HidAccess::Read);
        // Exactly one open of each kind, even when that open fails: the scan neither retries it
        // nor moves on to another interface.
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(writes[0].path, c.path);
        EXPECT_EQ(reads[0].path, c.path);
        // 2 when both opens succeed and 1 when either fails. The local copies of the handles share
        // ownership with the record and add nothing to the count.
        EXPECT_EQ(host.OpenHandles(), int{c.writeValid} + int{c.readValid})
            << "the probes closed once their attributes were read";
    }
}

// The row is the outer loop of the search and the interface the inner one. The row 2 loader is
// enumerated first on purpose: a scan that took the first interface matching any row would stop
// there after a single probe.
TEST(FindLoaderDeviceTest, EveryInterfaceIsTriedAgainstRowOneBeforeRowTwo) {
    SimHost host;
    AddOther(host, "row2", 0x0486, 0x6686);
    AddOther(host, "mouse", 0x046D, 0xC077);
    AddOther(host, "row1", 0x0547, 0x6686);
    LoaderDevice device(host);
    ASSERT_TRUE(FindLoaderDevice(device));
    std::vector<HidPath> probed;
    for (const auto& call : CallsOf(host, HidAccess::Probe)) {
        probed.push_back(call.path);
    }
    // Row 1's pass finds its loader at the third interface; row 2 is never tried.
    EXPECT_EQ(probed, (std::vector<HidPath>{"row2", "mouse", "row1"}));
    // One snapshot serves the whole scan, so the passes over the rows can't see different sets of
    // interfaces.
    EXPECT_EQ(host.InterfaceSetsTaken(), 1u);
}

TEST(FindLoaderDeviceTest, AfterAnUnplugTheScanFailsAndTheHandlesStay) {
    SimHost host;
    const auto loader = host.AddLoader(0x152A, 0x85D5, "row3");
    LoaderDevice device(host);
    ASSERT_TRUE(FindLoaderDevice(device));
    // These copies keep the old handle objects alive past the rescan. Without them a new handle
    // could be allocated at a freed address, and the inequality check below could fail by chance.
    const auto write = device.writeHandle.load();
    const auto read = device.readHandle.load();
    ASSERT_TRUE(write && read);

    loader->Unplug();
    EXPECT_FALSE(FindLoaderDevice(device));
    EXPECT_EQ(device.writeHandle.load(), write);
    EXPECT_EQ(device.readHandle.load(), read);

    loader->Replug();
    ASSERT_TRUE(FindLoaderDevice(device));
    EXPECT_NE(device.writeHandle.load(), write) << "a replugged device needs new handles";
    // A differing pointer alone would not show that the new handles work; a version read needs
    // both a send and a fetch to go through.
    EXPECT_TRUE(ReadFirmwareVersion(device).has_value());
}

TEST(OpenDeviceByIdTest, MatchesOnlyTheGivenPair) {
    SimHost host;
    AddOther(host, "row1", 0x0547, 0x6686);
    AddOther(host, "odd", 0x1234, 0x5678);
    LoaderDevice device(host);
    // Both halves exist in the set, but on different interfaces: 0x0547 on "row1" and 0x5678 on
    // "odd". A match that tested vendor and product independently across interfaces would wrongly
    // succeed.
    EXPECT_FALSE(OpenDeviceById(device, 0x0547, 0x5678));
    EXPECT_FALSE(OpenDeviceById(device, 0x1234, 0x6686));
    EXPECT_TRUE(OpenDeviceById(device, 0x1234, 0x5678)) << "any pair, not only the table's";
    EXPECT_EQ(CallsOf(host, HidAccess::Write).back().path, "odd");
}

// Five interfaces go in and two come out. "kbd" and "mixed" match no row, and "c" matches row 2
// but can't be probed. The result keeps enumeration order, so row 4 stands before row 1; only a
// scan ranks by row.
TEST(ListLoaderInterfacesTest, EveryLoaderInEnumerationOrderWithItsRow) {
    SimHost host;
    AddOther(host, "a", 0x292B, 0xC4B3);
    AddOther(host, "kbd", 0x046D, 0xC31C);
    AddOther(host, "mixed", 0x0547, 0x85D5);
    AddOther(host, "b", 0x0547, 0x6686);
    AddOther(host, "c", 0x0486, 0x6686);
    host.Change("c", [](SimInterface& i) { i.probeOpenFails = true; });
    const auto list = ListLoaderInterfaces(host);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "a");
    EXPECT_EQ(list[0].row, 4u);
    EXPECT_EQ(list[1].path, "b");
    EXPECT_EQ(list[1].row, 1u);
    EXPECT_EQ(host.OpenHandles(), 0);
}

// A listing that could not be made is not an empty one, and a port that could not be read is
// marked, not replaced by the path unremarked.
TEST(ListLoaderInterfacesTest, TellsWhatItCouldNotRead) {
    SimHost host;
    AddOther(host, "a", 0x0547, 0x6686);
    AddOther(host, "b", 0x0547, 0x6686);
    AddOther(host, "uhid", 0x0547, 0x6686);
    host.Change("a", [](SimInterface& i) { i.port = "1-1"; });
    // The port is unreadable in the first set taken and readable from the second on, so the same
    // loader is marked unknown in one listing and has port "1-2" in the next.
    host.Change("b", [](SimInterface& i) {
        i.port = "1-2";
        i.portUnreadableSets = 1;
    });
    LoaderListing listing = ListLoaders(host);
    ASSERT_TRUE(listing.listed);
    ASSERT_EQ(listing.loaders.size(), 3u);
    // Only "b" makes the listing incomplete. "uhid" has no port either, but the listing after this
    // one counts as complete with it still present.
    EXPECT_FALSE(listing.PortsComplete());
    EXPECT_EQ(listing.loaders[0].port, "1-1");
    EXPECT_FALSE(listing.loaders[0].portUnknown);
    EXPECT_TRUE(listing.loaders[1].portUnknown);
    EXPECT_EQ(listing.loaders[2].port, "uhid") << "on no USB port: the path is its port";
    EXPECT_FALSE(listing.loaders[2].portUnknown);

    listing = ListLoaders(host);
    EXPECT_TRUE(listing.PortsComplete());
    EXPECT_EQ(listing.loaders[1].port, "1-2");

    // Fails one set only: this listing reports that it could not be made, and the one after it
    // succeeds again.
    host.FailInterfaceSets(1);
    listing = ListLoaders(host);
    EXPECT_FALSE(listing.listed);
    EXPECT_TRUE(listing.loaders.empty());
    EXPECT_TRUE(ListLoaders(host).listed);
}

// A job whose write open failed at the scan it began with sent nothing: a later scan that opens
// the same interface gives it the new handles. One that opens another interface does not.
TEST(LoaderBindingTest, AnEmptyWriteHandleTakesTheSameInterfaceOpenedAfresh) {
    for (const bool samePath : {true, false}) {
        SCOPED_TRACE(samePath ? "same interface" : "another interface");
        SimHost host;
        const auto loader = host.AddLoader(0x152A, 0x85D5, "row3");
        // The scan still succeeds with a failed write open and records a null write handle, which
        // is the state a job would start from here.
        host.Change("row3", [](SimInterface& i) { i.writeOpenFails = true; });
        LoaderDevice device(host);
        ASSERT_TRUE(FindLoaderDevice(device));
        LoaderBinding binding = device.Binding();
        ASSERT_FALSE(binding.write);
        host.Change("row3", [](SimInterface& i) { i.writeOpenFails = false; });
        if (!samePath) {
            // The replacement has the same identifiers and differs in its path, so the path is
            // what must decide that the binding does not carry over.
            host.Remove("row3");
            host.AddLoader(0x152A, 0x85D5, "row3-again");
        }
        ASSERT_TRUE(FindLoaderDevice(device));
        // Besides answering, the call updates the binding: on success it fills in the new write
        // handle and the current generation. The binding is therefore not const, and the checks
        // below read it after the call.
        EXPECT_EQ(StillBound(device, binding), samePath);
        if (samePath) {
            ASSERT_TRUE(binding.write);
            EXPECT_EQ(binding.generation, device.Generation());
            std::array<std::uint8_t, kBlockSize> block{};
            // Sent through the binding and counted at the loader added first, which shows that the
            // handle taken over reaches the same device.
            EXPECT_TRUE(WriteBlock(device, binding, 0, block));
            EXPECT_EQ(loader->CommandCount(CMD_WRITE_BLOCK), 1u);
        }
    }
}

// A write handle whose sends wait at a gate until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    // Returns false if no report arrived within 10 seconds, so that a send which never starts
    // fails the test instead of hanging it.
    bool WaitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return entered; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Forwards everything to the wrapped handle and delays only output reports. It holds the gate by
// reference, so the gate must outlive the handle, including the time a report spends waiting
// inside it.
class GatedHandle : public HidHandle {
public:
    GatedHandle(std::shared_ptr<HidHandle> inner, Gate& gate)
        : inner_(std::move(inner)), gate_(gate) {}
    std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        {
            // The inner scope releases the mutex before the report goes on, so the gate is not
            // locked during the real send. If nobody opens the gate, the wait gives up after 10
            // seconds and the report is sent anyway.
            std::unique_lock lock(gate_.mutex);
            gate_.entered = true;
            gate_.changed.notify_all();
            gate_.changed.wait_for(lock, 10s, [&] { return gate_.open; });
        }
        return inner_->SetOutputReport(report);
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        return inner_->GetInputReport(report);
    }

private:
    std::shared_ptr<HidHandle> inner_;
    Gate& gate_;
};

// Passes calls through to the simulated host and wraps just the write handle of one path. Probes,
// reads and other interfaces are unaffected, so a scan runs normally while a report to that path
// is held.
class GatedHost : public HidHost {
public:
    GatedHost(SimHost& inner, HidPath gatedPath, Gate& gate)
        : inner_(inner), gatedPath_(std::move(gatedPath)), gate_(gate) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        HidOpenResult opened = inner_.Open(path, access);
        // A failed open must stay a null handle. Wrapping it would make the failure look like a
        // success and crash at the first report.
        if (opened.handle && path == gatedPath_ && access == HidAccess::Write) {
            // Moving the inner handle makes the wrapper its owner here, so dropping the last
            // reference to the wrapper also closes the simulated handle. The expiry and handle
            // counts in the rescan test depend on this.
            opened.handle = std::make_shared<GatedHandle>(std::move(opened.handle), gate_);
        }
        return opened;
    }

private:
    SimHost& inner_;
    HidPath gatedPath_;
    Gate& gate_;
};
// The returned count and the visitor's index both include interfaces whose details can't be read.
// With "hidden" at position 1, "a" and "b" are visited with indexes 0 and 2, and a full walk
// returns 3.
TEST(WalkInterfacesTest, SkipsUnreadableDetailsCountsThemAndStopsWhenAsked) {
    SimHost host;
    AddOther(host, "a", 0x0001, 0x0001);
    AddOther(host, "hidden", 0x0547, 0x6686);
    host.Change("hidden", [](SimInterface& i) { i.detailFails = true; });
    AddOther(host, "b", 0x0001, 0x0002);

    std::vector<std::pair<unsigned, HidPath>> seen;
    const auto all = WalkInterfaces(host, [&](const PresentInterface& interface) {
        seen.emplace_back(interface.index, interface.path);
        return true;
    });
    EXPECT_EQ(all, 3u);  // the unreadable one counts, though it is never visited
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, HidPath>>{{0, "a"}, {2, "b"}}));

    // The interface at which the visitor stops is counted too. Stopping at "a" gives 1 after one
    // visit; stopping at "b" gives 3 after two visits, since "hidden" lies between them.
    for (const auto& [stopAt, counted] : {std::pair<HidPath, unsigned>{"a", 1}, {"b", 3}}) {
        SCOPED_TRACE(stopAt);
        unsigned visits = 0;
        EXPECT_EQ(WalkInterfaces(host,
                                 [&](const PresentInterface& interface) {
                                     ++visits;
                                     return interface.path != stopAt;
                                 }),
                  counted);
        EXPECT_EQ(visits, stopAt == "a" ? 1u : 2u);
    }

    host.FailInterfaceSet(true);
    // A set that could not be obtained gives no value, which keeps it apart from a walk over zero
    // interfaces.
    EXPECT_EQ(WalkInterfaces(host, [](const PresentInterface&) { return true; }), std::nullopt);
}

// Refuses the opens of the chosen kinds with the given reasons; the rest reach the simulated host.
class RefusingHost : public HidHost {
public:
    explicit RefusingHost(SimHost& inner) : inner_(inner) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        // A refused open does not reach the simulated host. It returns a null handle with the
        // configured reason, as a failed open does.
        if (const auto refused = refuse.find(access); refused != refuse.end()) {
            return {nullptr, refused->second};
        }
        return inner_.Open(path, access);
    }
    std::map<HidAccess, HidOpenError> refuse;

private:
    SimHost& inner_;
};

// One InterfaceLink has to report up to two failures with a single error. A permission failure
// wins whichever open it came from; otherwise the read's reason is taken if the read failed, else
// the write's.
TEST(LinkInterfaceTest, StoresBothHandlesWithThePathAndSaysWhyAnOpenFailed) {
    // The three messages differ, so the message in the result identifies which of the two reasons
    // was kept.
    const HidOpenError denied{true, "row1: Permission denied"};
    const HidOpenError busy{false, "row1: Device or resource busy"};
    const HidOpenError gone{false, "row1: No such device"};
    struct Case {
        const char* name;
        std::optional<HidOpenError> write, read;  // none: that open succeeds
        HidOpenError expected;
    };
    const Case cases[] = {
        {"both open", {}, {}, {}},
        {"write fails", busy, {}, busy},
        {"read fails", {}, gone, gone},
        {"both fail: the read's reason", busy, gone, gone},
        {"a refused write outranks the read's reason", denied, gone, denied},
        {"a refused read outranks the write's reason", busy, denied, denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost sims;
        // A full loader and not a bare interface, because the last check of each case reads the
        // version through the stored handles.
        const auto loader = sims.AddLoader(0x0547, 0x6686, "row1");
        loader->SetVersion("LDR 1");
        RefusingHost host(sims);
        if (c.write) {
            host.refuse[HidAccess::Write] = *c.write;
        }
        if (c.read) {
            host.refuse[HidAccess::Read] = *c.read;
        }
        LoaderDevice device(host);

        const InterfaceLink link = LinkInterface(device, "row1");

        EXPECT_EQ(link.writeOpened, !c.write);
        EXPECT_EQ(link.readOpened, !c.read);
        EXPECT_EQ(link.Complete(), !c.write && !c.read);
        EXPECT_EQ(link.error.permissionDenied, c.expected.permissionDenied);
        EXPECT_EQ(link.error.message, c.expected.message);
        // Stored as a scan stores them, failed opens as null handles.
        const LoaderBinding binding = device.Binding();
        EXPECT_EQ(binding.path, "row1");
        // The link counts as a replacement of the record even when both opens failed, so the
        // generation is 1 in every case.
        EXPECT_EQ(binding.generation, 1u);
        EXPECT_EQ(binding.write == nullptr, c.write.has_value());
        EXPECT_EQ(binding.read == nullptr, c.read.has_value());
        // The version query needs the write handle and its answer the read handle, so one missing
        // handle is enough to make it fail.
        EXPECT_EQ(ReadFirmwareVersion(device).has_value(), link.Complete());
    }
}

// Replacing the record must not close a handle under a report that is still being sent. The gate
// holds the report inside the old handle while the main thread rescans, which makes the overlap
// certain instead of a matter of timing.
TEST(RescanTest, AReportInFlightFinishesOnTheOldHandleAndTheNextGoesToTheNew) {
    SimHost sims;
    const auto oldLoader = sims.AddLoader(0x0486, 0x6686, "old");  // row 2
    Gate gate;
    GatedHost host(sims, "old", gate);
    LoaderDevice device(host);
    ASSERT_TRUE(FindLoaderDevice(device));
    // Weak references watch the old handles without keeping them open. A strong copy here would
    // make the expiry checks below meaningless.
    std::weak_ptr<HidHandle> oldWrite = device.writeHandle.load();
    std::weak_ptr<HidHandle> oldRead = device.readHandle.load();

    std::array<std::uint8_t, kBlockSize> block;
    block.fill(0x5A);
    device.expectedAddress.store(0);  // so the gated report is the block itself
    bool firstOk = false;
    std::thread job([&] { firstOk = WriteBlock(device, 0, block); });
    ASSERT_TRUE(gate.WaitEntered());  // the job's report is inside the old handle

    // A row-1 loader appears; the window rescans while the report is blocked.
    const auto newLoader = sims.AddLoader(0x0547, 0x6686, "new");
    ASSERT_TRUE(FindLoaderDevice(device));
    EXPECT_FALSE(oldWrite.expired()) << "the report in flight keeps the old handle open";
    EXPECT_TRUE(oldRead.expired()) << "nothing uses the old read handle";

    gate.Open();
    // Joining comes first for two reasons: firstOk is written by the job's thread, and that
    // thread's reference to the old handle must be gone before its expiry is checked.
    job.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(oldWrite.expired()) << "the old handle closes once its report is done";
    EXPECT_EQ(oldLoader->CommandCount(CMD_WRITE_BLOCK), 1u);

    EXPECT_TRUE(WriteBlock(device, kBlockSize, block));
    EXPECT_EQ(oldLoader->CommandCount(CMD_WRITE_BLOCK), 1u);
    EXPECT_EQ(newLoader->CommandCount(CMD_WRITE_BLOCK), 1u);
    // The two are the new loader's write and read handles; both of the old loader's are closed by
    // now.
    EXPECT_EQ(sims.OpenHandles(), 2);
}

// What a job learns at a checkpoint about the handles it took at its start.
TEST(LoaderBindingTest, StillBoundAfterEachKindOfScan) {
    struct Case {
        const char* name;
        // Runs between taking the binding and checking it, standing for whatever happens while a
        // job is busy between two checkpoints.
        std::function<void(SimHost&, sim::SimLoader&, LoaderDevice&)> meanwhile;
        bool stillBound;
    };
    // The result is dropped on purpose: some cases scan while the loader is unplugged, and there
    // failure is the expected outcome.
    const auto scan = [](LoaderDevice& d) { (void)FindLoaderDevice(d); };
    const Case cases[] = {
        {"no scan since", [](SimHost&, sim::SimLoader&, LoaderDevice&) {}, true},
        {"a rescan finds the same loader, never unplugged (another device changed)",
         [&](SimHost&, sim::SimLoader&, LoaderDevice& d) {
             scan(d);
             scan(d);
         },
         true},
        {"unplugged: the scan fails and leaves the handles (connected tells this one)",
         [&](SimHost&, sim::SimLoader& l, LoaderDevice& d) {
             // The failed scan changes nothing in the record, so the binding still matches it.
             // StillBound therefore says nothing about whether the loader is plugged in.
             l.Unplug();
             scan(d);
         },
         true},
        {"a loader on a better row plugged in",
         [&](SimHost& h, sim::SimLoader&, LoaderDevice& d) {
             AddOther(h, "row1", 0x0547, 0x6686);
             scan(d);
         },
         false},
        {"unplugged and replugged, seen by one scan",
         [&](SimHost&, sim::SimLoader& l, LoaderDevice& d) {
             // The later scan finds the loader again, but the handles taken before the unplug do
             // not serve the replugged device, so finding the same loader is not enough to stay
             // bound.
             l.Unplug();
             l.Replug();
             scan(d);
         },
         false},
        {"unplugged, scanned, replugged, scanned",
         [&](SimHost&, sim::SimLoader& l, LoaderDevice& d) {
             l.Unplug();
             scan(d);
             l.Replug();
             scan(d);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost host;
        const auto loader = host.AddLoader(0x152A, 0x85D5, "row3");
        LoaderDevice device(host);
        ASSERT_TRUE(FindLoaderDevice(device));
        LoaderBinding binding = device.Binding();
        EXPECT_EQ(binding.path, "row3");
        c.meanwhile(host, *loader, device);
        EXPECT_EQ(StillBound(device, binding), c.stillBound);
        if (c.stillBound) {
            EXPECT_EQ(binding.generation, device.Generation()) << "the scan was taken in";
        }
    }
}

// Both the direct opens and the scan use "row1", yet the answer turns to false. Handles stored
// directly carry no path, and without one StillBound can't establish that the scan reopened the
// same interface.
TEST(LoaderBindingTest, HandlesStoredDirectlyAndThenReplacedCantBeVouchedFor) {
    SimHost host;
    host.AddLoader(0x0547, 0x6686, "row1");
    LoaderDevice device(host);
    device.writeHandle.store(host.Open("row1", HidAccess::Write).handle);
    device.readHandle.store(host.Open("row1", HidAccess::Read).handle);
    LoaderBinding binding = device.Binding();
    // True while no scan has replaced the record, so the missing path matters only after a
    // replacement.
    EXPECT_TRUE(StillBound(device, binding));
    ASSERT_TRUE(FindLoaderDevice(device));
    EXPECT_FALSE(StillBound(device, binding)) << "no path was known to compare with";
}

// After a scan moved the record to another loader, the window's exchanges follow it and a job's
// go on through the handles it started with.
TEST(LoaderBindingTest, ABoundExchangeNeverReachesTheNewHandles) {
    SimHost host;
    const auto row3 = host.AddLoader(0x152A, 0x85D5, "row3");
    LoaderDevice device(host);
    ASSERT_TRUE(FindLoaderDevice(device));
    // Taken before the better loader appears. From the second scan on, the record points to row 1
    // and this copy still points to row 3.
    const LoaderBinding binding = device.Binding();
    const auto row1 = host.AddLoader(0x0547, 0x6686, "row1");
    ASSERT_TRUE(FindLoaderDevice(device));

    std::array<std::uint8_t, kBlockSize> block;
    block.fill(0x21);
    EXPECT_TRUE(WriteBlock(device, binding, 0, block));
    EXPECT_TRUE(SendBurnCommandDelivered(device, binding));
    // The signature is the first four bytes burned, here four times 0x21. An erased loader would
    // answer 0xFFFFFFFF, so the value also shows that the block and the burn reached row 3.
    EXPECT_EQ(FetchSignature(device, binding), std::optional<std::uint32_t>(0x21212121u));
    // Sends and fetches are added up so that a stray exchange of either kind would show. The check
    // has to come before the version read below, which goes to row 1 on purpose.
    EXPECT_EQ(row1->Sends() + row1->Fetches(), 0u);
    EXPECT_EQ(row3->Burns(), 1u);

    EXPECT_TRUE(ReadFirmwareVersion(device).has_value());
    EXPECT_EQ(row1->CommandCount(CMD_READ_VERSION), 1u) << "the window follows the scan";
    EXPECT_EQ(row3->CommandCount(CMD_READ_VERSION), 0u);
}

TEST(RescanTest, ThousandsOfRescansLeakNoHandle) {
    SimHost host;
    const auto loader = host.AddLoader(0x0547, 0x6686, "row1");
    AddOther(host, "kbd", 0x046D, 0xC31C);
    LoaderDevice device(host);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(FindLoaderDevice(device));
        // True for i = 999, 1999, 2999, 3999 and 4999, so five failed scans are mixed in. With the
        // loader gone they go over the keyboard, which shows that probes of other devices are
        // closed too.
        if (i % 1000 == 999) {
            loader->Unplug();  // unsuccessful scans in between keep what they found
            ASSERT_FALSE(FindLoaderDevice(device));
            loader->Replug();
        }
    }
    // The last pass of the loop ends with a replug, after which the record still holds handles
    // from before it. This scan renews them, or the version read below would have nothing usable.
    ASSERT_TRUE(FindLoaderDevice(device));
    EXPECT_EQ(host.OpenHandles(), 2);
    EXPECT_TRUE(ReadFirmwareVersion(device).has_value());
}

}  // namespace
}  // namespace vantor
