// Keep-alive for test runs under Wine (scripts/testar-windows starts it before ctest, with its
// standard streams on /dev/null). While one Windows process lives, Wine keeps its own services
// (services.exe, explorer.exe, ...) running; without it they would be started again by a test and
// inherit ctest's output pipe, and ctest would wait on that pipe until they exit. A GUI-subsystem
// exe with no window: nothing shows on the display. Ended by `wineserver -k`.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    Sleep(INFINITE);
    return 0;
}
