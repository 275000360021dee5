// Stands in for the product in the installer's Wine test. Started by the service control manager
// it runs as a service that reports RUNNING and stops when told; started otherwise (the failing
// dispatcher answers 1063) it stands in for an open window: it just waits, holding its own file.

#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE estado = nullptr;
HANDLE parar = nullptr;

void informar(DWORD s) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s;
    st.dwControlsAccepted = s == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(estado, &st);
}

DWORD WINAPI controle(DWORD c, DWORD, void*, void*) {
    if (c == SERVICE_CONTROL_STOP) {
        informar(SERVICE_STOP_PENDING);
        SetEvent(parar);
    }
    return NO_ERROR;
}

void WINAPI principal(DWORD, wchar_t**) {
    estado = RegisterServiceCtrlHandlerExW(L"", controle, nullptr);
    if (!estado) return;
    informar(SERVICE_RUNNING);
    WaitForSingleObject(parar, INFINITE);
    informar(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
    parar = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t nome[] = L"";
    SERVICE_TABLE_ENTRYW tabela[] = {{nome, principal}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(tabela)) return 0;
    Sleep(120000);
    return 0;
}
