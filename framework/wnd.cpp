/*
 * Reads a window's text and centres a window on the screen, working on m_hWnd without owning it.
 * CenterWindow first picks the rectangle to centre on, then computes the position, and last pushes
 * it back into the monitor's work area.
 */
#include "framework/wnd.h"

#include <vector>

namespace fw {

std::wstring CWnd::GetWindowTextW() const {
    const int length = ::GetWindowTextLengthW(m_hWnd);
    if (length <= 0) {
        return {};
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
    const int got = ::GetWindowTextW(m_hWnd, buffer.data(), static_cast<int>(buffer.size()));
    // The length asked for beforehand may exceed the text's real length, so the count actually
    // copied decides.
    return std::wstring(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
}

void CWnd::CenterWindow(HWND alternate) const {
    HWND over = alternate != nullptr ? alternate : ::GetWindow(m_hWnd, GW_OWNER);
    // A minimised window's rectangle lies off the screen, so centring on it would misplace this
    // one.
    if (over != nullptr && (!::IsWindowVisible(over) || ::IsIconic(over))) {
        over = nullptr;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(
        ::MonitorFromWindow(over != nullptr ? over : m_hWnd, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT area = monitor.rcWork;

    RECT centre = area;
    if (over != nullptr) {
        ::GetWindowRect(over, &centre);
    }
    RECT self{};
    ::GetWindowRect(m_hWnd, &self);
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;
    int left = (centre.left + centre.right) / 2 - width / 2;
    int top = (centre.top + centre.bottom) / 2 - height / 2;
    // Keep the whole window on the work area, its top-left corner first.
    if (left + width > area.right) {
        left = area.right - width;
    }
    // The left and top edges are tested last so that they win for an oversized window: 1200 wide
    // on an area from 0 to 1000, left becomes -200, then 0.
    if (left < area.left) {
        left = area.left;
    }
    if (top + height > area.bottom) {
        top = area.bottom - height;
    }
    if (top < area.top) {
        top = area.top;
    }
    ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace fw
