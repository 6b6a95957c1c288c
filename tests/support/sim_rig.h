#pragma once
// A loader device linked to one simulated loader, with helpers to read back what crossed the wire.

#include <cstdio>
#include <string>
#include <vector>

#include "device/loader_device.h"
#include "sim/sim_host.h"

namespace vantor::testing {

inline constexpr const char* kSimPath = "sim:loader";

struct SimRig {
    sim::SimHost host;
    std::shared_ptr<sim::SimLoader> loader = host.AddLoader(0x0547, 0x6686, kSimPath);
    LoaderDevice device{host};

    SimRig() { Link(); }

    // Opens the write and read handles the way a successful scan leaves them.
    void Link() {
        device.writeHandle.store(host.Open(kSimPath, HidAccess::Write).handle);
        device.readHandle.store(host.Open(kSimPath, HidAccess::Read).handle);
    }

    // Output reports the device accepted, in order.
    std::vector<std::vector<std::uint8_t>> Accepted() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& entry : loader->Log()) {
            if (entry.direction == sim::Direction::Out && entry.ok) {
                out.emplace_back(entry.bytes.begin(), entry.bytes.end());
            }
        }
        return out;
    }

    // A compact view of the accepted output reports: "set 0x0000b4", "write 0x00003c", "burn",
    // "version", "signature".
    std::vector<std::string> Commands() const;
};

inline std::vector<std::string> SimRig::Commands() const {
    std::vector<std::string> out;
    for (const auto& r : Accepted()) {
        const unsigned address = (unsigned{r[2]} << 16) | (unsigned{r[3]} << 8) | r[4];
        char text[32];
        switch (r[1]) {
            case CMD_SET_ADDRESS:
                std::snprintf(text, sizeof text, "set %u", address);
                break;
            case CMD_WRITE_BLOCK:
                std::snprintf(text, sizeof text, "write %u", address);
                break;
            case CMD_BURN:
                std::snprintf(text, sizeof text, "burn");
                break;
            case CMD_READ_VERSION:
                std::snprintf(text, sizeof text, "version");
                break;
            case CMD_READ_SIGNATURE:
                std::snprintf(text, sizeof text, "signature");
                break;
            default:
                std::snprintf(text, sizeof text, "cmd 0x%02x", r[1]);
        }
        out.emplace_back(text);
    }
    return out;
}

}  // namespace vantor::testing
