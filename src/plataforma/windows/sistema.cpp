#include "plataforma/sistema.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {
// Longest path the system hands out (the \\?\ form); a bound for the growing buffers below.
constexpr DWORD kMaxCaminho = 32768;
}  // namespace

void tornarCienteDpi() {
    // Looked up, not linked: the function exists only since Windows 10 1703, and Wine has it but
    // always fails. Either way the process just stays system-aware (the manifest's fallback).
    using Funcao = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static const auto definir = funcaoDoSistema<Funcao>(L"user32.dll", "SetProcessDpiAwarenessContext");
    if (definir) definir(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

bool processoElevado() {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, saida(token))) return false;
    TOKEN_ELEVATION elevacao{};
    DWORD tam = 0;
    const BOOL ok = GetTokenInformation(token.get(), TokenElevation, &elevacao, sizeof elevacao, &tam);
    // An unanswered question counts as "not elevated": the caller then asks for elevation, which
    // at worst shows one prompt too many.
    return ok && elevacao.TokenIsElevated != 0;
}

std::string nomeDoComputador() {
    // The first call reports the size needed, NUL included; the name can change between the two
    // calls, hence the loop.
    DWORD tam = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &tam);
    for (int tentativa = 0; tentativa < 3 && tam > 0; ++tentativa) {
        std::wstring nome(tam, L'\0');
        DWORD n = tam;
        if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, nome.data(), &n)) {
            nome.resize(n);  // n excludes the NUL on success
            return paraUtf8(nome);
        }
        if (GetLastError() != ERROR_MORE_DATA) break;
        tam = n;
    }
    return "";
}

void caixa(const std::string& texto, unsigned icone) {
    MessageBoxW(nullptr, paraUtf16(texto).c_str(), L"VOQ Pelumo", icone | MB_SETFOREGROUND);
}

void relancarElevado(const std::string& parametros) {
    const std::string exe = caminhoDoExecutavel();
    if (exe.empty()) return;
    ShellExecuteW(nullptr, L"runas", paraUtf16(exe).c_str(), paraUtf16(parametros).c_str(), nullptr,
                  SW_SHOWNORMAL);
}

size_t limiteDeDescritores() {
    return 0;  // sockets are kernel handles, limited only by memory
}

std::string caminhoDoExecutavel() {
    // GetModuleFileNameW cuts the path to the buffer without failing: a result that fills the
    // buffer means "try a larger one" (the program may sit under a long \\?\ path).
    DWORD tam = MAX_PATH;
    for (;;) {
        std::vector<wchar_t> buf(tam);
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), tam);
        if (n == 0) return "";
        if (n < tam) return paraUtf8(std::wstring_view(buf.data(), n));
        if (tam >= kMaxCaminho) return "";
        tam = std::min(tam * 2, kMaxCaminho);
    }
}

}  // namespace voq::plataforma
