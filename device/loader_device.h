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

// The handles a job works through from its start to its end, with the interface they belong to.
struct LoaderBinding {
    std::shared_ptr<HidHandle> write;
    std::shared_ptr<HidHandle> read;
    HidPath path;                  // empty: the handles were stored directly, not by a scan
    std::uint64_t generation = 0;  // LoaderDevice::Generation() when they were taken
};

// Shared by the window thread (scans, version queries) and a job's worker (block writes, burn,
// signature). A null handle stands for an invalid one: every exchange through it fails.
//
// A rescan replaces the handles whole. The window's exchanges read them afresh for every report.
// A job does not follow: it takes a LoaderBinding when it starts and sends every report through
// those handles, so a scan that moves the record to another loader (one on a better table row,
// plugged in meanwhile) or to a replugged one (which has lost the blocks it had staged) never
// receives a block, a burn or a poll of a job that began elsewhere. The job sees the replacement
// at its next checkpoint (StillBound) and ends as though its device had been removed.
struct LoaderDevice {
    explicit LoaderDevice(HidHost& hidHost) : host(hidHost) {}
    LoaderDevice(const LoaderDevice&) = delete;
    LoaderDevice& operator=(const LoaderDevice&) = delete;

    HidHost& host;
    // Stored directly only by callers that keep one loader for their whole run (the command line,
    // tests); a scan goes through ReplaceHandles.
    std::atomic<std::shared_ptr<HidHandle>> writeHandle;
    std::atomic<std::shared_ptr<HidHandle>> readHandle;
    // Device address at which the device will store the next written block; -1: none expected.
    std::atomic<std::int32_t> expectedAddress{kNoExpectedAddress};
    // Orders whole exchanges, so the window's version query can never fall between the send and
    // the fetch of the job's signature query (or the other way round).
    std::mutex exchangeLock;

    // Replaces both handles, as a successful scan does, records the interface they belong to and
    // counts the replacement.
    void ReplaceHandles(const HidPath& path, std::shared_ptr<HidHandle> write,
                        std::shared_ptr<HidHandle> read);
    // The handles as they are now, their interface and the count of replacements, all of one
    // moment (a scan on another thread is never seen half done).
    LoaderBinding Binding() const;
    // How many times ReplaceHandles has run.
    std::uint64_t Generation() const { return generation_.load(); }

private:
    mutable std::mutex bindingLock_;  // held only to store or copy the three together
    HidPath path_;
    std::atomic<std::uint64_t> generation_{0};
};

// What linking a device to an interface came to.
struct InterfaceLink {
    bool writeOpened = false;
    bool readOpened = false;
    // Why an open failed: a refused permission, where either open met one, since that is what the
    // operator can act on; otherwise the read open's reason when it failed, else the write open's.
    // Empty when both opened.
    HidOpenError error;
    bool Complete() const { return writeOpened && readOpened; }
};

// Opens the interface at path for writing and for reading and stores both handles with the path
// through ReplaceHandles, as a scan does. Both are opened before either is stored, so a job never
// pairs a new write handle with an old read handle. A failed open stores a null (invalid) handle:
// every exchange through it fails.
InterfaceLink LinkInterface(LoaderDevice& device, const HidPath& path);

// Whether a job's binding still stands: true while no scan has replaced the handles, and after a
// scan that opened the same interface afresh while the binding's own write handle still reaches it
// (a device-change notification about some other device). False once the handles were replaced by
// another interface's, or by a fresh open after a replug (the binding's handles are dead and the
// record's new ones reach the interface; both dead is a removal, left to connected), or when
// that can't be told (no path to ask). A binding whose write handle is empty (its open failed,
// so nothing was sent through it) takes the record's new handles when they belong to the same
// interface. A replacement found harmless is taken into the binding's generation, so the handle is
// asked only once per scan.
bool StillBound(const LoaderDevice& device, LoaderBinding& binding);

// Sends CMD_READ_VERSION and fetches the answer: the text up to the first zero byte, or none when
// either report fails. An empty text is a success.
std::optional<std::wstring> ReadFirmwareVersion(LoaderDevice& device);

// Writes one 60-byte block at address, preceded by CMD_SET_ADDRESS when the device expects another
// address. False when the block's report could not be sent; the expected address then stays at
// address, so a retry of the same block sends no CMD_SET_ADDRESS. False too, with nothing more
// sent and the expected address left alone, when the CMD_SET_ADDRESS could not be sent: the
// block would land wherever the device's write pointer happens to be, and the retry sends the
// CMD_SET_ADDRESS again.
bool WriteBlock(LoaderDevice& device, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data);
// The same through a job's own handles.
bool WriteBlock(LoaderDevice& device, const LoaderBinding& through, std::int32_t address,
                std::span<const std::uint8_t, kBlockSize> data);

// Orders the device to burn what it received. The device does not tell whether it did.
void SendBurnCommand(LoaderDevice& device);

// The same, telling whether the burn report was handed to the device (the device still does not
// say whether it burned). For callers that must not report a burn that never left the host.
bool SendBurnCommandDelivered(LoaderDevice& device);
bool SendBurnCommandDelivered(LoaderDevice& device, const LoaderBinding& through);

// The device's four-byte signature, most significant byte first; 0xFFFFFFFF when the answer can't
// be fetched.
std::uint32_t ReadSignature(LoaderDevice& device);

// The same exchange, but none when the answer can't be fetched: a silent device must never pass
// for one that answered 0xFFFFFFFF (the signature of every image that starts erased).
std::optional<std::uint32_t> FetchSignature(LoaderDevice& device);
std::optional<std::uint32_t> FetchSignature(LoaderDevice& device, const LoaderBinding& through);

// Input-report bytes 1..64 up to the first zero (all 64 without one), as text. Windows converts
// from the thread's ANSI code page; elsewhere the bytes are read as UTF-8, or as Latin-1 when they
// are not valid UTF-8.
std::wstring DecodeVersionText(std::span<const std::uint8_t> response);

}  // namespace vantor
