/*
 * Shows progress on a window's taskbar button, through the shell's COM object or through whatever
 * an installed factory returns. CreateTaskbarProgress asks the factory slot first and turns to COM
 * when the slot is empty. The display it then builds owns both the interface reference and the
 * duty to balance COM start-up, so it has to be destroyed on the thread that created it.
 */
#include "framework/taskbar.h"

#include <shobjidl.h>

#include <utility>

namespace fw {

namespace {

// Set by tests before any window exists and read on the window thread only.
TaskbarFactory& FactorySlot() {
    static TaskbarFactory factory;
    return factory;
}

TBPFLAG Flag(TaskbarState state) {
    switch (state) {
        case TaskbarState::Indeterminate:
            return TBPF_INDETERMINATE;
        case TaskbarState::Normal:
            return TBPF_NORMAL;
        case TaskbarState::Error:
            return TBPF_ERROR;
        case TaskbarState::None:
            break;
    }
    return TBPF_NOPROGRESS;
}

class ComTaskbarProgress : public TaskbarProgress {
public:
    ComTaskbarProgress(HWND window, ITaskbarList3* list, bool uninitialize)
        : window_(window), list_(list), uninitialize_(uninitialize) {}
    // The interface is released before CoUninitialize, which may unload the library that
    // implements it.
    ~ComTaskbarProgress() override {
        list_->Release();
        if (uninitialize_) {
            ::CoUninitialize();
        }
    }
    ComTaskbarProgress(const ComTaskbarProgress&) = delete;
    ComTaskbarProgress& operator=(const ComTaskbarProgress&) = delete;

    void SetState(TaskbarState state) override { list_->SetProgressState(window_, Flag(state)); }
    void SetValue(ULONGLONG done, ULONGLONG total) override {
        list_->SetProgressValue(window_, done, total);
    }

private:
    HWND window_;
    ITaskbarList3* list_;
    bool uninitialize_;
};

}  // namespace

TaskbarFactory SetTaskbarFactory(TaskbarFactory factory) {
    return std::exchange(FactorySlot(), std::move(factory));
}

std::unique_ptr<TaskbarProgress> CreateTaskbarProgress(HWND window) {
    if (const auto& factory = FactorySlot()) {
        return factory(window);
    }
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE (COM already initialised on this thread) counts as success too and needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE is a failure: COM is usable in its other mode, but there
    // is nothing to balance.
    const bool uninitialize = SUCCEEDED(init);
    ITaskbarList3* list = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ITaskbarList3, reinterpret_cast<void**>(&list))) &&
        list != nullptr) {
        if (SUCCEEDED(list->HrInit())) {
            return std::make_unique<ComTaskbarProgress>(window, list, uninitialize);
        }
        // No ComTaskbarProgress took over the reference, so it is dropped here, again ahead of
        // CoUninitialize.
        list->Release();
    }
    if (uninitialize) {
        ::CoUninitialize();
    }
    return nullptr;
}

UINT TaskbarButtonCreatedMessage() {
    static const UINT message = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
    return message;
}

}  // namespace fw
