// vantor-demo.exe: the same dialog over a simulated loader, so the whole job can be watched
// without hardware.

#include <chrono>

#include "app/vantor_app.h"
#include "sim/sim_host.h"

namespace vantor {

std::unique_ptr<HidHost> MakeAppHidHost() {
    auto host = std::make_unique<sim::SimHost>();
    auto loader = host->AddLoader(0x0547, 0x6686, "sim:demo-loader");
    loader->SetVersion("LOADER V1.05 (simulated)");
    // Slow enough for the progress bar to be seen moving.
    loader->SetLatency(std::chrono::microseconds(500));
    return host;
}

}  // namespace vantor
