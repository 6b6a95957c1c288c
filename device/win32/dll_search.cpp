#include "device/win32/dll_search.h"

#include <windows.h>

namespace vantor {

bool LoadDllsFromSystemDirectoryOnly() {
    // Looked up, not imported: an import of a function the system lacks would keep the program
    // from starting at all.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto setDefault =
        kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(
                     GetProcAddress(kernel, "SetDefaultDllDirectories")))
               : nullptr;
    if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return true;
    }
    return SetDllDirectoryW(L"") != 0;
}

}  // namespace vantor
