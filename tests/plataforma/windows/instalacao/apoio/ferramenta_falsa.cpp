// Stands in for icacls.exe, netsh.exe and powershell.exe in the installer's Wine test (Wine's own
// are stubs that exit 0). Appends one line to the file named by VOQ_FERRAMENTAS: its own file name
// and each argument as the C runtime parsed it, separated by tabs. When a file
// "<VOQ_FERRAMENTAS>.falhar.<own file name>" exists, it prints "Acesso negado." and exits with 5.

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t registro[MAX_PATH * 2] = {};
    if (!GetEnvironmentVariableW(L"VOQ_FERRAMENTAS", registro, MAX_PATH * 2)) return 99;
    std::wstring nome = argv[0];
    nome = nome.substr(nome.find_last_of(L"\\/") + 1);
    std::wstring linha = nome;
    for (int i = 1; i < argc; ++i)
        linha += std::wstring(L"\t") + argv[i];
    linha += L"\n";
    int n = WideCharToMultiByte(CP_UTF8, 0, linha.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, linha.c_str(), -1, utf8.data(), n, nullptr, nullptr);
    HANDLE h = CreateFileW(registro, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 98;
    DWORD escrito = 0;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &escrito, nullptr);
    CloseHandle(h);
    const std::wstring falhar = std::wstring(registro) + L".falhar." + nome;
    if (GetFileAttributesW(falhar.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::fputs("  Acesso negado.\n", stdout);
        return 5;
    }
    std::fputs("Processado com sucesso\n", stdout);
    return 0;
}
