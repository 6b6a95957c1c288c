// The line's own work on each listing: in watch mode, a job for every loader plugged in (once per
// plug-in), a word for one that may not be opened, and the loaders gone since.

#include <algorithm>

#include "line/line_job.h"
#include "line/production_line.h"

namespace vantor::line {

void ProductionLine::AfterListing(const job::Sighting& seen) {
    Reap();
    const std::set<std::string> replugged = Replugged(seen);
    std::vector<Target> unplugged;
    Arrivals arrivals;
    {
        std::unique_lock lock(mutex_);
        if (watching_) {
            ForgetGoneLocked(seen, replugged, unplugged);
            StartArrivalsLocked(seen, lock, arrivals);
        }
        std::map<std::string, Target> present = seen.byPort;
        if (!seen.whole) {
            present.merge(present_);  // those this listing could not place stay as they were
        }
        present_ = std::move(present);
    }
    TakeTokens(arrivals);
    for (const auto& t : unplugged) {
        Notify([&](LineObserver& o) { o.Unplugged(t); });
    }
    for (const auto& t : arrivals.denied) {
        Notify([&](LineObserver& o) { o.Denied(t); });
    }
    for (Job* job : arrivals.failedStarts) {
        StartFailed(*job);
    }
}

void ProductionLine::TakeTokens(const Arrivals& arrivals) {
    for (const auto& [port, path] : arrivals.started) {
        std::shared_ptr<HidHandle> token = host_.Open(path, HidAccess::Probe).handle;
        std::lock_guard lock(mutex_);
        if (const auto it = flashedThisPlug_.find(port); it != flashedThisPlug_.end()) {
            it->second = std::move(token);
        }
    }
}

// A loader unplugged and plugged in again between two listings may come back under the same path
// (a USB port path does; a hidraw node often does): the probe handle taken when its job began
// answers no more. Asked only once its job is over, and outside the lock.
std::set<std::string> ProductionLine::Replugged(const job::Sighting& seen) const {
    std::vector<std::pair<std::string, std::shared_ptr<HidHandle>>> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [port, token] : flashedThisPlug_) {
            const bool running = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& j) {
                return !j->ended && j->target.port == port;
            });
            if (token && seen.byPort.contains(port) && !running) {
                tokens.emplace_back(port, token);
            }
        }
    }
    std::set<std::string> replugged;
    for (const auto& [port, token] : tokens) {
        if (!token->Attributes()) {
            replugged.insert(port);
        }
    }
    return replugged;
}

void ProductionLine::ForgetGoneLocked(const job::Sighting& seen,
                                      const std::set<std::string>& replugged,
                                      std::vector<Target>& unplugged) {
    for (auto it = flashedThisPlug_.begin(); it != flashedThisPlug_.end();) {
        const std::string& port = it->first;
        if ((!seen.whole || seen.byPort.contains(port)) && !replugged.contains(port)) {
            ++it;
            continue;
        }
        if (const auto p = present_.find(port); p != present_.end()) {
            unplugged.push_back(p->second);
        }
        it = flashedThisPlug_.erase(it);
    }
    std::erase_if(deniedThisPlug_,
                  [&](const HidPath& p) { return seen.whole && !seen.byPort.contains(p); });
}

void ProductionLine::StartArrivalsLocked(const job::Sighting& seen,
                                         std::unique_lock<std::mutex>& lock, Arrivals& arrivals) {
    for (const auto& [port, target] : seen.byPort) {
        if (stopping_.load() || flashedThisPlug_.contains(port)) {
            continue;
        }
        if (!target.accessible) {
            // Often udev has not yet given access to a loader just plugged in: it is tried again
            // at every listing, and told about once.
            if (deniedThisPlug_.insert(port).second) {
                arrivals.denied.push_back(target);
            }
            continue;
        }
        // A job still winding down on this interface: the new plug-in waits for its end.
        if (StartLocked(target, lock)) {
            flashedThisPlug_[port] = nullptr;
            arrivals.started.emplace_back(port, target.path);
            if (jobs_.back()->startFailed) {
                arrivals.failedStarts.push_back(jobs_.back().get());
            }
        }
    }
}

}  // namespace vantor::line
