#pragma once
// A message map: a static table of {message, command id -> handler member}, read top to bottom by
// a plain loop. The first entry that matches handles the message.

#include <windows.h>

#include <cstddef>
#include <variant>

namespace fw {

template <class T>
struct MessageMapEntry {
    using Command = void (T::*)();                     // WM_COMMAND entries, WM_PAINT
    using General = LRESULT (T::*)(WPARAM, LPARAM);    // any message, result as given
    using SysCommand = void (T::*)(UINT, LPARAM);      // WM_SYSCOMMAND
    using QueryIcon = HCURSOR (T::*)();                // WM_QUERYDRAGICON
    using DeviceChange = BOOL (T::*)(WPARAM, LPARAM);  // WM_DEVICECHANGE

    UINT message;
    UINT id;  // the command id of a WM_COMMAND entry; 0 for every other message
    std::variant<Command, General, SysCommand, QueryIcon, DeviceChange> handler;
};

// A WM_COMMAND entry for a button or menu command.
template <class T>
MessageMapEntry<T> OnCommandEntry(UINT id, void (T::*handler)()) {
    return {WM_COMMAND, id, handler};
}

template <class T, class Handler>
MessageMapEntry<T> OnMessageEntry(UINT message, Handler handler) {
    return {message, 0, handler};
}

// Runs the handler the map names for this message. False when no entry matches.
template <class T, std::size_t N>
bool DispatchMessageMap(T& target, const MessageMapEntry<T> (&map)[N], UINT message, WPARAM wParam,
                        LPARAM lParam, LRESULT& result) {
    for (const auto& entry : map) {
        if (entry.message != message) {
            continue;
        }
        if (message == WM_COMMAND) {
            // Clicks (BN_CLICKED, 0), menus (0) and accelerators (1); other control notifications
            // of the same id are not commands.
            if (LOWORD(wParam) != entry.id || HIWORD(wParam) > 1) {
                continue;
            }
        }
        using E = MessageMapEntry<T>;
        result = 0;
        if (auto* h = std::get_if<typename E::Command>(&entry.handler)) {
            (target.**h)();
        } else if (auto* g = std::get_if<typename E::General>(&entry.handler)) {
            result = (target.**g)(wParam, lParam);
        } else if (auto* s = std::get_if<typename E::SysCommand>(&entry.handler)) {
            (target.**s)(static_cast<UINT>(wParam), lParam);
        } else if (auto* q = std::get_if<typename E::QueryIcon>(&entry.handler)) {
            result = reinterpret_cast<LRESULT>((target.**q)());
        } else if (auto* d = std::get_if<typename E::DeviceChange>(&entry.handler)) {
            result = (target.**d)(wParam, lParam);
        }
        return true;
    }
    return false;
}

}  // namespace fw
