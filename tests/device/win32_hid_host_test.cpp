// The Windows host against the system's own SetupAPI and HID services (Wine's, on the test
// machines): the HID interfaces it presents are enumerated and probed, none is a loader, and
// thousands of scans leave no handle behind.

#include "device/win32/win32_hid_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "device/discovery.h"

namespace vantor {
namespace {

// The parameter is a copy, so the caller's string keeps its case. Windows paths ignore case, so
// both sides of a comparison go through here first.
std::wstring Lower(std::wstring text) {
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// GetModuleHandleW finds only a module already loaded in the process and loads nothing itself, so
// the host has to be constructed before the lookup. A hid.dll picked up from another directory
// would show in the path comparison.
TEST(Win32HidHostTest, HidDllComesFromTheSystemDirectory) {
    Win32HidHost host;
    ASSERT_TRUE(host.Available());
    const HMODULE module = GetModuleHandleW(L"hid.dll");
    ASSERT_NE(module, nullptr);
    wchar_t file[MAX_PATH] = {};
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(module, file, MAX_PATH), 0u);
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(Lower(file), Lower(std::wstring(system) + L"\\hid.dll"));
}

TEST(Win32HidHostTest, EnumeratesAndProbesThePresentInterfacesAndFindsNoLoader) {
    Win32HidHost host;
    const auto set = host.PresentInterfaces();
    ASSERT_NE(set, nullptr);
    unsigned interfaces = 0, probed = 0;
    // The bound keeps the test finite even if the set never reports its end.
    for (unsigned index = 0; index < 1000; ++index) {
        bool end = false;
        const auto path = set->Path(index, end);
        if (end) {
            break;
        }
        ++interfaces;
        // A missing path without the end flag concerns this one index: it still counts as
        // presented, and the walk goes on.
        if (!path) {
            continue;
        }
        EXPECT_NE(path->find('\\'), std::string::npos) << *path;
        // A refused probe is no failure here. The null handle yields no attributes, and the
        // interface is merely left out of the probed count.
        const auto probe = host.Open(*path, HidAccess::Probe).handle;
        if (const auto attributes = probe ? probe->Attributes() : std::nullopt) {
            ++probed;
            std::printf("  %s  %04X:%04X version %04X\n", path->c_str(), attributes->vendorId,
                        attributes->productId, attributes->versionNumber);
            // Row 0 means the pair is in no table row, so this test needs a machine with no loader
            // attached.
            EXPECT_EQ(LoaderRow(attributes->vendorId, attributes->productId), 0u);
        }
    }
    std::printf("HID interfaces presented: %u, attributes read: %u\n", interfaces, probed);
    RecordProperty("interfaces", static_cast<int>(interfaces));
    RecordProperty("probed", static_cast<int>(probed));

    LoaderDevice device(host);
    // A recognisable value, set beforehand to show that a scan finding nothing leaves the expected
    // address as it was.
    device.expectedAddress.store(300);
    EXPECT_FALSE(FindLoaderDevice(device));
    EXPECT_EQ(device.writeHandle.load(), nullptr);
    EXPECT_EQ(device.readHandle.load(), nullptr);
    EXPECT_EQ(device.expectedAddress.load(), 300);
    EXPECT_TRUE(ListLoaderInterfaces(host).empty());
}

TEST(Win32HidHostTest, AFailedOpenSaysWhyInTheSystemsWords) {
    Win32HidHost host;
    const HidPath path =
        "\\\\?\\hid#vid_0547&pid_6686#no-such-device#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    for (const HidAccess access : {HidAccess::Probe, HidAccess::Write, HidAccess::Read}) {
        const HidOpenResult opened = host.Open(path, access);
        EXPECT_EQ(opened.handle, nullptr);
        const HidOpenError& error = opened.error;
        EXPECT_FALSE(error.permissionDenied);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the path.
        EXPECT_EQ(error.message.rfind(path + ": (", 0), 0u) << error.message;
    }
}

// One row of the system's handle table (SystemExtendedHandleInformation, class 64).
struct HandleEntry {
    // Only processId is read, but the other fields must keep their sizes and order: they set the
    // stride from one row to the next.
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Declared with one element, but count rows follow in the buffer.
    HandleEntry entries[1];
};
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG infoClass, void* buffer, ULONG length,
                                               ULONG* returned);

// This process's open handles, counted in the system's handle table. Wine answers
// GetProcessHandleCount with 0, so that count alone proves nothing there.
std::optional<unsigned long> HandlesInSystemTable() {
    const auto query = reinterpret_cast<QuerySystemInformationFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(1 << 16);
    // Each retry at least doubles the buffer, so from 65536 bytes the twelfth attempt would offer
    // at least 128 MiB.
    for (int attempt = 0; attempt < 12; ++attempt) {
        ULONG returned = 0;
        const LONG status = query(64, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
        if (status == static_cast<LONG>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
            // The extra 4096 bytes leave room for handles opened between two calls. With 65536
            // bytes tried and 200000 reported, the next size is 204096.
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, returned + 4096));
            continue;
        }
        if (status != 0) {
            return std::nullopt;
        }
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        unsigned long own = 0;
        // The table covers the whole system, so rows are filtered by process; each match adds 1.
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            own += table->entries[i].processId == GetCurrentProcessId();
        }
        return own;
    }
    return std::nullopt;
}

TEST(Win32HidHostTest, HundredsOfScansLeakNoHandle) {
    Win32HidHost host;
    LoaderDevice device(host);
    FindLoaderDevice(device);  // first use settles what the system caches
    DWORD countBefore = 0, countAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &countBefore));
    const auto tableBefore = HandlesInSystemTable();
    constexpr int kScans = 500;
    for (int i = 0; i < kScans; ++i) {
        ASSERT_FALSE(FindLoaderDevice(device));
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &countAfter));
    const auto tableAfter = HandlesInSystemTable();
    std::printf("GetProcessHandleCount before %lu, after %d scans %lu\n",
                static_cast<unsigned long>(countBefore), kScans,
                static_cast<unsigned long>(countAfter));
    // Only growth counts as a leak, since the system may close cached handles meanwhile. One
    // handle lost per scan would add 500.
    EXPECT_LE(countAfter, countBefore);
    ASSERT_TRUE(tableBefore && tableAfter) << "the system's handle table can't be read";
    std::printf("handles in the system table before %lu, after %d scans %lu\n", *tableBefore,
                kScans, *tableAfter);
    // A zero would mean the table doesn't list this process at all, and the comparison below would
    // then pass as 0 against 0.
    EXPECT_GT(*tableBefore, 0u);
    EXPECT_LE(*tableAfter, *tableBefore);
}

}  // namespace
}  // namespace vantor
