#include "device/win32/win32_hid_host.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/utf.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique.h"

namespace vantor {

// HID.DLL's attribute record; Size is set to the record's size before the call.
struct HidAttributesRecord {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
static_assert(sizeof(HidAttributesRecord) == 12);

// The HID.DLL entry points the tool calls, as the DLL documents them.
using HidDGetHidGuidFn = void(WINAPI*)(GUID* hidGuid);
using HidDGetAttributesFn = BOOLEAN(WINAPI*)(HANDLE device, HidAttributesRecord* attributes);
using HidDSetOutputReportFn = BOOLEAN(WINAPI*)(HANDLE device, void* report, ULONG length);
using HidDGetInputReportFn = BOOLEAN(WINAPI*)(HANDLE device, void* report, ULONG length);

struct HidDll {
    UniqueModule module;
    HidDGetHidGuidFn getHidGuid = nullptr;
    HidDGetAttributesFn getAttributes = nullptr;
    HidDSetOutputReportFn SetOutputReport = nullptr;
    HidDGetInputReportFn GetInputReport = nullptr;
};

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit product depends on these record sizes.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6);
#endif

namespace {

struct DevInfoTraits {
    using Value = HDEVINFO;
    static Value Invalid() { return INVALID_HANDLE_VALUE; }  // what SetupDiGetClassDevsW fails with
    static void Close(Value value) { SetupDiDestroyDeviceInfoList(value); }
};
using UniqueDevInfo = Unique<DevInfoTraits>;

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
    // Through the generic function pointer type, which is what GetProcAddress really hands out.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// HID.DLL is not one of the system's known DLLs: loaded by name, or imported, it would be looked
// for beside the executable first, and a planted copy would run with the operator's rights. So it
// is loaded from the system directory and nowhere else.
std::shared_ptr<const HidDll> LoadHidDll() {
    auto hid = std::make_shared<HidDll>();
    hid->module.reset(LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!hid->module) {
        // Systems without the search flags: the full path to the system directory instead.
        std::array<wchar_t, MAX_PATH> directory{};
        const UINT length = GetSystemDirectoryW(directory.data(), MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return nullptr;
        }
        std::wstring path(directory.data(), length);
        path += L"\\hid.dll";
        hid->module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!hid->module) {
            return nullptr;
        }
    }
    const HMODULE m = hid->module.get();
    hid->getHidGuid = Entry<HidDGetHidGuidFn>(m, "HidD_GetHidGuid");
    hid->getAttributes = Entry<HidDGetAttributesFn>(m, "HidD_GetAttributes");
    hid->SetOutputReport = Entry<HidDSetOutputReportFn>(m, "HidD_SetOutputReport");
    hid->GetInputReport = Entry<HidDGetInputReportFn>(m, "HidD_GetInputReport");
    if (!hid->getHidGuid || !hid->getAttributes || !hid->SetOutputReport || !hid->GetInputReport) {
        return nullptr;
    }
    return hid;
}

// "(5) Access is denied." in the system's own words.
std::string SystemMessage(DWORD error) {
    std::string message = "(";
    message.append(std::to_string(error)).append(") ");
    message.append(platform::SystemErrorText(platform::Win32Error(error))).append(".");
    return message;
}

class Win32HidHandle : public HidHandle {
public:
    Win32HidHandle(UniqueFileHandle handle, std::shared_ptr<const HidDll> hid)
        : handle_(std::move(handle)), hid_(std::move(hid)) {}

    std::optional<HidAttributes> Attributes() override {
        HidAttributesRecord record{};
        record.Size = sizeof record;
        if (!hid_->getAttributes(handle_.get(), &record)) {
            return std::nullopt;
        }
        return HidAttributes{record.VendorID, record.ProductID, record.VersionNumber};
    }

    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        // HID.DLL takes a writable buffer even for an output report: hand it a copy.
        std::vector<std::uint8_t> buffer(report.begin(), report.end());
        return hid_->SetOutputReport(handle_.get(), buffer.data(),
                                     static_cast<ULONG>(buffer.size())) != FALSE;
    }

    bool GetInputReport(std::span<std::uint8_t> report) override {
        // An ioctl: fine on the read handle although it was opened for overlapped I/O.
        return hid_->GetInputReport(handle_.get(), report.data(),
                                    static_cast<ULONG>(report.size())) != FALSE;
    }

private:
    UniqueFileHandle handle_;
    std::shared_ptr<const HidDll> hid_;
};

// Spelled out here rather than taken from devpkey.h, which defines them only under INITGUID.
const DEVPROPKEY kLocationPathsKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
const DEVPROPKEY kParentKey = {
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 8};

// A string property of a device, or the first string of a string-list one; none when the device
// has no such property (or the system does not keep it).
std::optional<std::wstring> DeviceString(HDEVINFO set, SP_DEVINFO_DATA& device,
                                         const DEVPROPKEY& key) {
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    SetupDiGetDevicePropertyW(set, &device, &key, &type, nullptr, 0, &size, 0);
    if (size < sizeof(wchar_t) || size > 64 * 1024 ||
        (type != DEVPROP_TYPE_STRING && type != DEVPROP_TYPE_STRING_LIST)) {
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');  // one more: always ended
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type,
                                   reinterpret_cast<PBYTE>(buffer.data()), size, nullptr, 0)) {
        return std::nullopt;
    }
    std::wstring text(buffer.data());
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The location path of the USB device an interface's device hangs from: the first location path
// with a USB hop in it, from the device itself up its parents (a HID collection has none of its
// own). None for a device on no USB port.
std::optional<std::string> UsbLocationPath(HDEVINFO set, SP_DEVINFO_DATA device) {
    UniqueDevInfo parentSet;  // owns the node being looked at, once it is a parent
    HDEVINFO current = set;
    for (int depth = 0; depth < 16; ++depth) {
        if (const auto paths = DeviceString(current, device, kLocationPathsKey);
            paths && paths->find(L"USB(") != std::wstring::npos) {
            return ExactWideToUtf8(*paths).value_or("");
        }
        const auto parent = DeviceString(current, device, kParentKey);
        if (!parent) {
            return std::nullopt;
        }
        UniqueDevInfo next(SetupDiCreateDeviceInfoList(nullptr, nullptr));
        SP_DEVINFO_DATA parentData{};
        parentData.cbSize = sizeof parentData;
        if (!next ||
            !SetupDiOpenDeviceInfoW(next.get(), parent->c_str(), nullptr, 0, &parentData)) {
            return std::nullopt;
        }
        parentSet = std::move(next);
        current = parentSet.get();
        device = parentData;
    }
    return std::nullopt;
}

class Win32InterfaceSet : public HidInterfaceSet {
public:
    Win32InterfaceSet(UniqueDevInfo set, const GUID& guid) : set_(std::move(set)), guid_(guid) {}

    std::optional<HidPath> Path(unsigned index, bool& end) override {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        end = !SetupDiEnumDeviceInterfaces(set_.get(), nullptr, &guid_, index, &data);
        if (end) {
            return std::nullopt;  // no more interfaces
        }
        // First the size the detail needs, then the detail itself.
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            return std::nullopt;
        }
        std::vector<DWORD> buffer;  // DWORD elements: the record's alignment
        try {
            buffer.resize((required + sizeof(DWORD) - 1) / sizeof(DWORD));
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // no room for the detail: the interface counts as non-matching
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The size of the record's fixed part, not of the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, detail, required, nullptr,
                                              nullptr)) {
            return std::nullopt;
        }
        // The path ends inside the buffer even if the system left its terminator out.
        const auto* begin = detail->DevicePath;
        const auto* limit = reinterpret_cast<const wchar_t*>(
            reinterpret_cast<const std::byte*>(buffer.data()) + required);
        const auto* stop = std::find(begin, limit, L'\0');
        if (stop == begin) {
            return std::nullopt;
        }
        std::string path =
            ExactWideToUtf8(std::wstring_view(begin, static_cast<std::size_t>(stop - begin)))
                .value_or("");
        if (path.empty()) {
            return std::nullopt;
        }
        return path;
    }

    std::optional<std::string> PortPath(unsigned index) override {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set_.get(), nullptr, &guid_, index, &data)) {
            return std::nullopt;
        }
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            return std::nullopt;
        }
        std::vector<DWORD> buffer;
        try {
            buffer.resize((required + sizeof(DWORD) - 1) / sizeof(DWORD));
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // no port to tell: the interface path stands for it
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, detail, required, nullptr,
                                              &device)) {
            return std::nullopt;
        }
        return UsbLocationPath(set_.get(), device);
    }

private:
    UniqueDevInfo set_;
    GUID guid_;
};

}  // namespace

Win32HidHost::Win32HidHost() : hid_(LoadHidDll()) {}

Win32HidHost::~Win32HidHost() = default;

bool Win32HidHost::Available() const {
    return hid_ != nullptr;
}

std::unique_ptr<HidInterfaceSet> Win32HidHost::PresentInterfaces() {
    if (!hid_) {
        return nullptr;
    }
    GUID guid{};
    hid_->getHidGuid(&guid);
    UniqueDevInfo set(
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set) {
        return nullptr;
    }
    return std::make_unique<Win32InterfaceSet>(std::move(set), guid);
}

HidOpenResult Win32HidHost::Open(const HidPath& path, HidAccess access) {
    if (!hid_) {
        return {nullptr, {false, "hid.dll could not be loaded from the system directory"}};
    }
    const std::wstring widePath = ExactUtf8ToWide(path).value_or(L"");
    if (widePath.empty()) {
        return {nullptr, {false, path + ": not a device path"}};
    }
    DWORD desiredAccess = 0;  // a probe: attributes only
    DWORD flags = 0;
    if (access == HidAccess::Write) {
        desiredAccess = GENERIC_WRITE;
    } else if (access == HidAccess::Read) {
        desiredAccess = GENERIC_READ;
        flags = FILE_FLAG_OVERLAPPED;
    }
    UniqueFileHandle handle(CreateFileW(widePath.c_str(), desiredAccess,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        flags, nullptr));
    if (!handle) {
        const DWORD error = GetLastError();
        return {nullptr, {error == ERROR_ACCESS_DENIED, path + ": " + SystemMessage(error)}};
    }
    return {std::make_shared<Win32HidHandle>(std::move(handle), hid_), {}};
}

}  // namespace vantor
