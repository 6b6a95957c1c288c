#include "device/loader_device.h"

#include <algorithm>

#include "device/text.h"

namespace vantor {
namespace {

// Where a report goes: a job's own handles, or (no binding) the record's handles read afresh for
// every report, since a rescan may have replaced them since the last one.
std::shared_ptr<HidHandle> WriteHandle(LoaderDevice& device, const LoaderBinding* through) {
    return through ? through->write : device.writeHandle.load();
}

std::shared_ptr<HidHandle> ReadHandle(LoaderDevice& device, const LoaderBinding* through) {
    return through ? through->read : device.readHandle.load();
}

bool Send(LoaderDevice& device, const LoaderBinding* through, const LoaderReport& report) {
    const std::shared_ptr<HidHandle> handle = WriteHandle(device, through);
    return handle && handle->SetOutputReport(report.bytes);
}

bool Fetch(LoaderDevice& device, const LoaderBinding* through, LoaderReport& report) {
    report.bytes.fill(0x00);  // byte 0: the report ID asked for
    const std::shared_ptr<HidHandle> handle = ReadHandle(device, through);
    return handle && handle->GetInputReport(report.bytes);
}

bool WriteBlockThrough(LoaderDevice& device, const LoaderBinding* through, std::int32_t address,
                       std::span<const std::uint8_t, kBlockSize> data) {
    std::lock_guard lock(device.exchangeLock);
    if (device.expectedAddress.load() != address &&
        !Send(device, through, LoaderReport::Make(CMD_SET_ADDRESS, address))) {
        // Without it the block would be stored wherever the device's write pointer is, and
        // nothing would tell: the job retries, and the retry asks for the address again.
        return false;
    }
    device.expectedAddress.store(address);
    if (!Send(device, through, LoaderReport::Make(CMD_WRITE_BLOCK, address, data))) {
        return false;
    }
    device.expectedAddress.store(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(address) + kBlockSize));
    return true;
}

bool SendBurnThrough(LoaderDevice& device, const LoaderBinding* through) {
    std::lock_guard lock(device.exchangeLock);
    return Send(device, through, LoaderReport::Make(CMD_BURN, 0, kBurnParameters));
}

std::optional<std::uint32_t> FetchSignatureThrough(LoaderDevice& device,
                                                   const LoaderBinding* through) {
    std::lock_guard lock(device.exchangeLock);
    (void)Send(device, through, LoaderReport::Make(CMD_READ_SIGNATURE));
    LoaderReport answer;
    if (!Fetch(device, through, answer)) {
        return std::nullopt;
    }
    const auto r = answer.response();
    return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) |
           std::uint32_t{r[3]};
}

}  // namespace

void LoaderDevice::ReplaceHandles(const HidPath& path, std::shared_ptr<HidHandle> write,
                                  std::shared_ptr<HidHandle> read) {
    std::lock_guard lock(bindingLock_);
    // A job may hold the old handles mid-report; they close when it lets go of them.
    writeHandle.store(std::move(write));
    readHandle.store(std::move(read));
    path_ = path;
    generation_.fetch_add(1);
}

InterfaceLink LinkInterface(LoaderDevice& device, const HidPath& path) {
    HidOpenResult write = device.host.Open(path, HidAccess::Write);
    HidOpenResult read = device.host.Open(path, HidAccess::Read);
    InterfaceLink link;
    link.writeOpened = write.handle != nullptr;
    link.readOpened = read.handle != nullptr;
    if (!link.writeOpened) {
        link.error = std::move(write.error);
    }
    if (!link.readOpened && !link.error.permissionDenied) {
        link.error = std::move(read.error);
    }
    // A running job keeps the handles it started with; it sees this replacement at its next
    // checkpoint.
    device.ReplaceHandles(path, std::move(write.handle), std::move(read.handle));
    return link;
}

LoaderBinding LoaderDevice::Binding() const {
    std::lock_guard lock(bindingLock_);
    return LoaderBinding{writeHandle.load(), readHandle.load(), path_, generation_.load()};
}

bool StillBound(const LoaderDevice& device, LoaderBinding& binding) {
    if (device.Generation() == binding.generation) {
        return true;  // the common case, one atomic load per checkpoint
    }
    const LoaderBinding now = device.Binding();
    if (binding.path.empty() || now.path != binding.path) {
        return false;
    }
    if (!binding.write) {
        // The write open failed at the scan the job began with: nothing went out through it, so
        // the same interface opened afresh is the job's to take, handles and all.
        binding = now;
        return true;
    }
    // The same interface opened afresh. A replug leaves the old handles dead (Windows and hidraw
    // both fail every call on them), so whether the job's own handle still answers tells a
    // rescan after some other device's change from a loader that was pulled and put back.
    if (!binding.write->Attributes()) {
        // Pulled, and perhaps put back. Only a record handle that reaches the interface now makes
        // it a replug; while that one is dead too the loader is simply gone, which the connected
        // flag reports (a removal shows no note), so the binding is left for the next checkpoint.
        return !(now.write && now.write->Attributes());
    }
    binding.generation = now.generation;
    return true;
}

std::optional<std::wstring> ReadFirmwareVersion(LoaderDevice& device) {
    std::lock_guard lock(device.exchangeLock);
    if (!Send(device, nullptr, LoaderReport::Make(CMD_READ_VERSION))) {
        return std::nullopt;
    }
    LoaderReport answer;
    if (!Fetch(device, nullptr, answer)) {
        return std::nullopt;
    }
    return DecodeVersionText(answer.response());
}

bool WriteBlock(LoaderDevice& device, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data) {
    return WriteBlockThrough(device, nullptr, address, data);
}

bool WriteBlock(LoaderDevice& device, const LoaderBinding& through, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data) {
    return WriteBlockThrough(device, &through, address, data);
}

void SendBurnCommand(LoaderDevice& device) {
    (void)SendBurnThrough(device, nullptr);
}

bool SendBurnCommandDelivered(LoaderDevice& device) {
    return SendBurnThrough(device, nullptr);
}

bool SendBurnCommandDelivered(LoaderDevice& device, const LoaderBinding& through) {
    return SendBurnThrough(device, &through);
}

std::uint32_t ReadSignature(LoaderDevice& device) {
    return FetchSignature(device).value_or(0xFFFFFFFFu);
}

std::optional<std::uint32_t> FetchSignature(LoaderDevice& device) {
    return FetchSignatureThrough(device, nullptr);
}

std::optional<std::uint32_t> FetchSignature(LoaderDevice& device, const LoaderBinding& through) {
    return FetchSignatureThrough(device, &through);
}

std::wstring DecodeVersionText(std::span<const std::uint8_t> response) {
    const auto end = std::find(response.begin(), response.end(), std::uint8_t{0});
    return AnsiToWide(response.first(static_cast<std::size_t>(end - response.begin())));
}

}  // namespace vantor
