// The one application object and the program's entry.

#include <windows.h>

#include "app/vantor_app.h"
#include "device/win32/dll_search.h"

vantor::CVantorApp theApp;  // its construction loads nothing

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    vantor::LoadDllsFromSystemDirectoryOnly();
    return fw::AfxWinMain();
}
