#pragma once
// A HidHost whose present interfaces are a list built by a test (or the demo), with simulated
// loaders behind the matching ones and the discovery faults a real system can show.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_host.h"
#include "sim/sim_loader.h"

namespace vantor::sim {

struct SimInterface {
    HidPath path;
    std::optional<HidAttributes> attributes;  // none: reading them fails
    std::shared_ptr<SimLoader> loader;        // null: some other HID device
    bool detailFails = false;                 // enumerated, but its path can't be read
    bool probeOpenFails = false;
    bool writeOpenFails = false;
    bool readOpenFails = false;
    std::optional<std::string> port{};  // the USB port the set names; none: on no USB port
    // The next this many sets taken can't read the port (a sysfs read that fails for a moment).
    unsigned portUnreadableSets = 0;
};

class SimHost : public HidHost {
public:
    // Adds an interface at the end of the enumeration order.
    void Add(SimInterface interface);
    // Adds a loader with this identifier pair; its path is made up when none is given.
    std::shared_ptr<SimLoader> AddLoader(std::uint16_t vendorId, std::uint16_t productId,
                                         HidPath path = {});
    // Edits an interface already added (found by path).
    void Change(const HidPath& path, const std::function<void(SimInterface&)>& edit);
    void Remove(const HidPath& path);
    void Clear();
    void FailInterfaceSet(bool fail);
    // The next count sets can't be obtained, and then they can again.
    void FailInterfaceSets(unsigned count);

    // Handles of this host that are still open.
    long OpenHandles() const { return openHandles_->load(); }
    // Every open call so far, in order.
    struct OpenCall {
        HidPath path;
        HidAccess access;
        bool ok;
    };
    std::vector<OpenCall> OpenCalls() const;
    unsigned InterfaceSetsTaken() const { return setsTaken_.load(); }

    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override;
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

private:
    mutable std::mutex mutex_;
    std::vector<SimInterface> interfaces_;
    bool failSet_ = false;
    unsigned failSets_ = 0;
    std::vector<OpenCall> openCalls_;
    std::shared_ptr<std::atomic<long>> openHandles_ = std::make_shared<std::atomic<long>>(0);
    std::atomic<unsigned> setsTaken_{0};
};

}  // namespace vantor::sim
