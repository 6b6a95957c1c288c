// vantor-demo.exe: the same dialog over a simulated loader, so the whole job can be watched
// without hardware.

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/vantor_app.h"
#include "sim/sim_host.h"

namespace vantor {

namespace {

constexpr std::size_t kFlashSize = 16u * 1024 * 1024;

// With VANTOR_DEMO_FLASH set to a file name, the simulated loader's whole flash is saved there
// when the demo closes, so what a run wrote can be compared with the image it was given. Written
// to a side file first and then renamed: a file of that name is always a whole flash.
class DemoHost : public sim::SimHost {
public:
    DemoHost() : loader_(AddLoader(0x0547, 0x6686, "sim:demo-loader")) {
        loader_->SetVersion("LOADER V1.05 (simulated)");
        // Slow enough for the progress bar to be seen moving.
        loader_->SetLatency(std::chrono::microseconds(500));
    }
    ~DemoHost() override { SaveFlash(); }
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

private:
    void SaveFlash() const {
        wchar_t target[MAX_PATH] = {};
        const DWORD length = ::GetEnvironmentVariableW(L"VANTOR_DEMO_FLASH", target, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return;
        }
        const std::wstring side = std::wstring(target) + L".part";
        HANDLE file = ::CreateFileW(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return;
        }
        const std::vector<std::uint8_t> flash = loader_->Flash(0, kFlashSize);
        DWORD written = 0;
        const bool whole =
            ::WriteFile(file, flash.data(), static_cast<DWORD>(flash.size()), &written, nullptr) &&
            written == flash.size();
        if (::CloseHandle(file) && whole &&
            ::MoveFileExW(side.c_str(), target, MOVEFILE_REPLACE_EXISTING)) {
            return;
        }
        ::DeleteFileW(side.c_str());
    }

    std::shared_ptr<sim::SimLoader> loader_;
};

}  // namespace

std::unique_ptr<HidHost> MakeAppHidHost() {
    return std::make_unique<DemoHost>();
}

}  // namespace vantor
