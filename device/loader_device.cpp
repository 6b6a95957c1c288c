#include "device/loader_device.h"

#include <algorithm>

#include "device/text.h"

namespace vantor {
namespace {

bool Send(LoaderDevice& device, const LoaderReport& report) {
    // Read the handle afresh for every report: a rescan may have replaced it since the last one.
    const std::shared_ptr<HidHandle> handle = device.writeHandle.load();
    return handle && handle->setOutputReport(report.bytes);
}

bool Fetch(LoaderDevice& device, LoaderReport& report) {
    report.bytes.fill(0x00);  // byte 0: the report ID asked for
    const std::shared_ptr<HidHandle> handle = device.readHandle.load();
    return handle && handle->getInputReport(report.bytes);
}

}  // namespace

std::optional<std::wstring> ReadFirmwareVersion(LoaderDevice& device) {
    std::lock_guard lock(device.exchangeLock);
    if (!Send(device, LoaderReport::Make(CMD_READ_VERSION))) {
        return std::nullopt;
    }
    LoaderReport answer;
    if (!Fetch(device, answer)) {
        return std::nullopt;
    }
    return DecodeVersionText(answer.response());
}

bool WriteBlock(LoaderDevice& device, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data) {
    std::lock_guard lock(device.exchangeLock);
    if (device.expectedAddress.load() != address) {
        // A lost set-address shows up as a protocol error on the device; the tool can't see it.
        (void)Send(device, LoaderReport::Make(CMD_SET_ADDRESS, address));
    }
    device.expectedAddress.store(address);
    if (!Send(device, LoaderReport::Make(CMD_WRITE_BLOCK, address, data))) {
        return false;
    }
    device.expectedAddress.store(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(address) + kBlockSize));
    return true;
}

void SendBurnCommand(LoaderDevice& device) {
    (void)SendBurnCommandDelivered(device);
}

bool SendBurnCommandDelivered(LoaderDevice& device) {
    std::lock_guard lock(device.exchangeLock);
    return Send(device, LoaderReport::Make(CMD_BURN, 0, kBurnParameters));
}

std::uint32_t ReadSignature(LoaderDevice& device) {
    return FetchSignature(device).value_or(0xFFFFFFFFu);
}

std::optional<std::uint32_t> FetchSignature(LoaderDevice& device) {
    std::lock_guard lock(device.exchangeLock);
    (void)Send(device, LoaderReport::Make(CMD_READ_SIGNATURE));
    LoaderReport answer;
    if (!Fetch(device, answer)) {
        return std::nullopt;
    }
    const auto r = answer.response();
    return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) |
           std::uint32_t{r[3]};
}

std::wstring DecodeVersionText(std::span<const std::uint8_t> response) {
    const auto end = std::find(response.begin(), response.end(), std::uint8_t{0});
    return AnsiToWide(response.first(static_cast<std::size_t>(end - response.begin())));
}

}  // namespace vantor
