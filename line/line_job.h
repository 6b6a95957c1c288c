#pragma once
// One attempt on one loader, as the line keeps it: inside the line only.

#include <memory>
#include <thread>

#include "job/progress.h"
#include "job/watchdog.h"
#include "line/production_line.h"

namespace vantor::line {

struct ProductionLine::Job {
    Job(Target t, unsigned n, std::span<const std::uint8_t> image, const job::Clock& clock)
        : target(std::move(t)), attempt(n), progress(image, clock) {}

    const Target target;
    const unsigned attempt;  // on its port since the line started
    job::Progress progress;
    std::shared_ptr<job::WatchedJob> watched;  // its flags and its stop, as the watchdog has them
    bool ended = false;                        // under the line's mutex: its result is in
    bool startFailed = false;
    std::thread thread;
};

// The line's ear on its watchdog: a watch that fails stops the line.
class ProductionLine::Ear : public job::WatchEvents {
public:
    explicit Ear(ProductionLine& line) : line_(line) {}
    void Failed(const std::string&) override { line_.WatchFailed(); }

private:
    ProductionLine& line_;
};

}  // namespace vantor::line
