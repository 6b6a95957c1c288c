// The worker thread's entry: the job for the dialog it is given.

#include "download/win32/window_events.h"
#include "ui/vantor_dlg.h"

namespace vantor {

DWORD WINAPI CVantorDlg::DownloadThreadProc(LPVOID param) {
    auto& dialog = *static_cast<CVantorDlg*>(param);
    // The window handle is taken now: the final message goes to it after the running flag is
    // clear, when the worker no longer touches the dialog object.
    WindowDownloadEvents events(dialog.GetSafeHwnd());
    // Upgrade changes neither the buffer nor its length while the running flag is set.
    const std::span<const std::uint8_t> image(dialog.m_imageBuffer.get(),
                                              static_cast<std::size_t>(dialog.m_imageLength));
    RunDownloadJob({image, dialog.m_device, dialog.m_flags, events});
    return 0;
}

}  // namespace vantor
