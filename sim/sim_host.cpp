/*
 * Presents a mutex-guarded list of interfaces as a HID host: an enumeration takes a snapshot of
 * it, and an open turns a path into a handle that passes reports on to the loader behind it. A
 * handle keeps the loader's generation from the moment it was opened, so it goes dead once the
 * loader is replugged. Enumerating also moves simulated time on, as it ticks the loaders before
 * leaving out the absent ones. Locks nest host first, then loader; the loader knows nothing of the
 * host.
 */
#include "sim/sim_host.h"

#include <algorithm>
#include <cstdio>

namespace vantor::sim {
namespace {

class SimHandle : public HidHandle {
public:
    SimHandle(std::optional<HidAttributes> attributes, std::shared_ptr<SimLoader> loader,
              HidAccess access, std::shared_ptr<std::atomic<long>> counter)
        : attributes_(attributes),
          loader_(std::move(loader)),
          generation_(loader_ ? loader_->Generation() : 0),
          access_(access),
          counter_(std::move(counter)) {
        // The counter is shared with the host, so a handle that outlives its SimHost still counts
        // down in valid memory.
        ++*counter_;
    }
    ~SimHandle() override { --*counter_; }

    std::optional<HidAttributes> Attributes() override {
        // A vanished device answers nothing, as HidD_GetAttributes and HIDIOCGRAWINFO fail then.
        if (!Alive() || (loader_ && !loader_->Present())) {
            return std::nullopt;
        }
        return attributes_;
    }
    // The generation goes along although Alive() has just compared it, because a replug can still
    // happen while the loader waits out its latency.
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        // A handle opened without write access can't send, as on Windows.
        return access_ == HidAccess::Write && Alive() && loader_ &&
               loader_->HandleOutput(report, generation_);
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        return access_ == HidAccess::Read && Alive() && loader_ &&
               loader_->HandleInput(report, generation_);
    }

private:
    // Without a loader nothing can be replugged, so the handle stays alive.
    bool Alive() const { return !loader_ || loader_->Generation() == generation_; }

    std::optional<HidAttributes> attributes_;
    std::shared_ptr<SimLoader> loader_;
    std::uint64_t generation_;
    HidAccess access_;
    std::shared_ptr<std::atomic<long>> counter_;
};

class SimInterfaceSet : public HidInterfaceSet {
public:
    explicit SimInterfaceSet(std::vector<SimInterface> interfaces)
        : interfaces_(std::move(interfaces)) {}
    std::optional<HidPath> Path(unsigned index, bool& end) override {
        // Two results are empty, and end tells them apart: true past the last index, false for an
        // entry whose path can't be read, after which the enumeration goes on.
        end = index >= interfaces_.size();
        if (end || interfaces_[index].detailFails) {
            return std::nullopt;
        }
        return interfaces_[index].path;
    }
    std::optional<std::string> PortPath(unsigned index) override {
        return index < interfaces_.size() ? interfaces_[index].port : std::nullopt;
    }

private:
    std::vector<SimInterface> interfaces_;
};

}  // namespace

void SimHost::Add(SimInterface interface) {
    std::lock_guard lock(mutex_);
    interfaces_.push_back(std::move(interface));
}

std::shared_ptr<SimLoader> SimHost::AddLoader(std::uint16_t vendorId, std::uint16_t productId,
                                              HidPath path) {
    auto loader = std::make_shared<SimLoader>();
    std::lock_guard lock(mutex_);
    if (path.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "sim:hid#vid_%04x&pid_%04x#%zu", vendorId, productId,
                      interfaces_.size());
        path = text;
    }
    interfaces_.push_back(SimInterface{path, HidAttributes{vendorId, productId, 0x0100}, loader});
    return loader;
}

// The edit runs with the lock held, so it must not call back into this host. An unknown path
// changes nothing.
void SimHost::Change(const HidPath& path, const std::function<void(SimInterface&)>& edit) {
    std::lock_guard lock(mutex_);
    for (auto& interface : interfaces_) {
        if (interface.path == path) {
            edit(interface);
        }
    }
}

void SimHost::Remove(const HidPath& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(interfaces_, [&](const SimInterface& i) { return i.path == path; });
}

void SimHost::Clear() {
    std::lock_guard lock(mutex_);
    interfaces_.clear();
}

void SimHost::FailInterfaceSet(bool fail) {
    std::lock_guard lock(mutex_);
    failSet_ = fail;
}

void SimHost::FailInterfaceSets(unsigned count) {
    std::lock_guard lock(mutex_);
    failSets_ = count;
}

std::vector<SimHost::OpenCall> SimHost::OpenCalls() const {
    std::lock_guard lock(mutex_);
    return openCalls_;
}

std::unique_ptr<HidInterfaceSet> SimHost::PresentInterfaces() {
    std::lock_guard lock(mutex_);
    ++setsTaken_;
    const auto now = std::chrono::steady_clock::now();
    // Ticking comes first, so a due unplug or replug shows in this very set, and a set that fails
    // still moves the cycles on.
    for (const auto& interface : interfaces_) {
        if (interface.loader) {
            interface.loader->Tick(now);
        }
    }
    if (failSet_) {
        return nullptr;
    }
    if (failSets_ > 0) {
        --failSets_;
        return nullptr;
    }
    // An unplugged loader's interface is no longer present.
    std::vector<SimInterface> present;
    for (auto& interface : interfaces_) {
        if (!interface.loader || interface.loader->Present()) {
            present.push_back(interface);
            // Only the copy loses its port. With a count of 2, the next two sets holding this
            // interface show kPortUnreadable and the third shows the real port again.
            if (interface.portUnreadableSets > 0) {
                --interface.portUnreadableSets;
                present.back().port = kPortUnreadable;
            }
        }
    }
    return std::make_unique<SimInterfaceSet>(std::move(present));
}

HidOpenResult SimHost::Open(const HidPath& path, HidAccess access) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                                 [&](const SimInterface& i) { return i.path == path; });
    bool ok = it != interfaces_.end() && (!it->loader || it->loader->Present());
    if (ok) {
        switch (access) {
            case HidAccess::Probe:
                ok = !it->probeOpenFails;
                break;
            case HidAccess::Write:
                ok = !it->writeOpenFails;
                break;
            case HidAccess::Read:
                ok = !it->readOpenFails;
                break;
        }
    }
    // Refused opens are recorded too, with ok false.
    openCalls_.push_back(OpenCall{path, access, ok});
    if (!ok) {
        return {};
    }
    return {std::make_shared<SimHandle>(it->attributes, it->loader, access, openHandles_), {}};
}

}  // namespace vantor::sim
