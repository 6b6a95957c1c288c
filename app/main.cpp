// The one application object and the program's entry.

#include <windows.h>

#include "app/vantor_app.h"

vantor::CVantorApp theApp;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return fw::AfxWinMain();
}
