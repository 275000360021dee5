// Stands in for the product in the installer's Wine test. Started by the service control manager
// it runs as a service that reports RUNNING and stops when told; started otherwise (the failing
// dispatcher answers 1063) it stands in for an open window: it just waits, holding its own file.
// With the word "instalar" it stands in for the elevated install run: after a short while it writes
// %ProgramFiles%\VOQ Pelumo\instalacao.txt with the text of resultado-desejado.txt there.

#include <windows.h>

#include <string>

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

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == L"instalar") {
        // An elevated process starts with a fresh environment, so the wanted text comes in a file.
        wchar_t pasta[MAX_PATH] = {};
        GetEnvironmentVariableW(L"ProgramFiles", pasta, MAX_PATH);
        const std::wstring base = std::wstring(pasta) + L"\\VOQ Pelumo\\";
        char texto[1024];
        DWORD n = 0;
        HANDLE q = CreateFileW((base + L"resultado-desejado.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (q == INVALID_HANDLE_VALUE) return 1;
        ReadFile(q, texto, sizeof texto, &n, nullptr);
        CloseHandle(q);
        Sleep(700);
        HANDLE h = CreateFileW((base + L"instalacao.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        DWORD escrito = 0;
        WriteFile(h, texto, n, &escrito, nullptr);
        CloseHandle(h);
        return 0;
    }
    parar = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t nome[] = L"";
    SERVICE_TABLE_ENTRYW tabela[] = {{nome, principal}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(tabela)) return 0;
    Sleep(120000);
    return 0;
}
