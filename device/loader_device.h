#pragma once
// The link to the loader device and the exchanges of its command reports.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "device/hid_host.h"
#include "device/loader_report.h"

namespace vantor {

inline constexpr std::int32_t kNoExpectedAddress = -1;

// Shared by the window thread (scans, version queries) and a job's worker (block writes, burn,
// signature). A rescan swaps the handles whole while a job may be mid-report: the job keeps its
// copy alive until that report is done and picks up the new handles for the next one. A null
// handle stands for an invalid one: every exchange through it fails.
struct LoaderDevice {
    explicit LoaderDevice(HidHost& hidHost) : host(hidHost) {}
    LoaderDevice(const LoaderDevice&) = delete;
    LoaderDevice& operator=(const LoaderDevice&) = delete;

    HidHost& host;
    std::atomic<std::shared_ptr<HidHandle>> writeHandle;
    std::atomic<std::shared_ptr<HidHandle>> readHandle;
    // Device address at which the device will store the next written block; -1: none expected.
    std::atomic<std::int32_t> expectedAddress{kNoExpectedAddress};
    // Orders whole exchanges, so the window's version query can never fall between the send and
    // the fetch of the job's signature query (or the other way round).
    std::mutex exchangeLock;
};

// Sends CMD_READ_VERSION and fetches the answer: the text up to the first zero byte, or none when
// either report fails. An empty text is a success.
std::optional<std::wstring> ReadFirmwareVersion(LoaderDevice& device);

// Writes one 60-byte block at address, preceded by CMD_SET_ADDRESS when the device expects another
// address. False when the block's report could not be sent; the expected address then stays at
// address, so a retry of the same block sends no CMD_SET_ADDRESS.
bool WriteBlock(LoaderDevice& device, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data);

// Orders the device to burn what it received. The device does not tell whether it did.
void SendBurnCommand(LoaderDevice& device);

// The same, telling whether the burn report was handed to the device (the device still does not
// say whether it burned). For callers that must not report a burn that never left the host.
bool SendBurnCommandDelivered(LoaderDevice& device);

// The device's four-byte signature, most significant byte first; 0xFFFFFFFF when the answer can't
// be fetched.
std::uint32_t ReadSignature(LoaderDevice& device);

// The same exchange, but none when the answer can't be fetched: a silent device must never pass
// for one that answered 0xFFFFFFFF (the signature of every image that starts erased).
std::optional<std::uint32_t> FetchSignature(LoaderDevice& device);

// Input-report bytes 1..64 up to the first zero (all 64 without one), as text. Windows converts
// from the thread's ANSI code page; elsewhere the bytes are read as UTF-8, or as Latin-1 when they
// are not valid UTF-8.
std::wstring DecodeVersionText(std::span<const std::uint8_t> response);

}  // namespace vantor
