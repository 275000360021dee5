// The service the Wine test installs: the product's own service role (the same supervisor, the same
// Win32 calls). Its agent, started by that supervisor as "<path>" servir, is a stand-in: it records
// its start, session and desktop, starts one grandchild inside its job and one that breaks away
// from it (as the windows do), and waits to be killed or asked to stop (plataforma/parada.h).
//
// The records, one line per agent, in the data folder: "agentes.txt" at the start,
//   <pid> <start, ms since 1601> <session> <desktop> <in-job grandchild pid> <break-away pid>
// and "paradas.txt" when asked to stop, just before it ends: <pid>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plataforma/parada.h"
#include "sistema/servico/dados.h"
#include "sistema/servico/servico.h"

namespace {

unsigned long long msAgora() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

DWORD iniciar(const wchar_t* palavra, DWORD flags) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring linha = L"\"" + std::wstring(exe) + L"\" " + palavra;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags, nullptr,
                        nullptr, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

void anexar(const wchar_t* nome, const char* linha) {
    const std::wstring arquivo = std::filesystem::path(voq::sistema::pastaDados()) / nome;
    HANDLE f = CreateFileW(arquivo.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        WriteFile(f, linha, static_cast<DWORD>(std::strlen(linha)), &n, nullptr);
        CloseHandle(f);
    }
}

int agente() {
    const unsigned long long inicio = msAgora();
    HANDLE pedido = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto vigia = voq::plataforma::vigiarParada([&] { SetEvent(pedido); });
    DWORD sessao = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &sessao);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    const std::wstring mesa = si.lpDesktop && *si.lpDesktop ? si.lpDesktop : L"-";
    const DWORD neto = iniciar(L"neto", 0);
    const DWORD janela = iniciar(L"janela", CREATE_BREAKAWAY_FROM_JOB);

    char linha[512];
    std::snprintf(linha, sizeof linha, "%lu %llu %lu %ls %lu %lu\n", GetCurrentProcessId(), inicio, sessao,
                  mesa.c_str(), neto, janela);
    anexar(L"agentes.txt", linha);
    WaitForSingleObject(pedido, INFINITE);
    std::snprintf(linha, sizeof linha, "%lu\n", GetCurrentProcessId());
    anexar(L"paradas.txt", linha);
    vigia.reset();
    CloseHandle(pedido);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> palavras;
    for (int i = 1; i < argc; ++i) {
        const std::u8string u = std::filesystem::path(argv[i]).u8string();
        palavras.emplace_back(u.begin(), u.end());
    }
    if (voq::sistema::rodarComoServico(palavras)) return 0;
    if (palavras.empty()) return 2;
    if (palavras[0] == "servir") return agente();
    if (palavras[0] == "neto" || palavras[0] == "janela") Sleep(INFINITE);
    return 2;
}
