#include "plataforma/pastas.h"

#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <filesystem>
#include <system_error>

#include "comum/caminho.h"
#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// The token of the user logged on to this process's session, or null. Only a LocalSystem process
// (the agent, started by the service) may ask for it; anything else gets null and falls back to
// its own user.
Handle tokenDaSessao() {
    DWORD sessao = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessao)) return nullptr;
    Handle token;
    if (!WTSQueryUserToken(sessao, saida(token))) return nullptr;
    return token;
}

std::string variavel(const wchar_t* nome) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(nome, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return "";
    return paraUtf8(std::wstring_view(buf, n));
}

}  // namespace

EstiloCaminho estiloCaminho() {
    return EstiloCaminho::windows;
}

uint32_t mascaraDeDiscos() {
    return static_cast<uint32_t>(GetLogicalDrives());
}

std::string pastaUsuario() {
    if (const Handle token = tokenDaSessao()) {
        wchar_t buf[MAX_PATH * 4];
        DWORD tam = static_cast<DWORD>(std::size(buf));
        const BOOL ok = GetUserProfileDirectoryW(token.get(), buf, &tam);
        if (ok && buf[0] != L'\0') return paraUtf8(buf);
    }
    return variavel(L"USERPROFILE");
}

std::string pastaDownloads(const std::string& casa) {
    // The known folder follows a Downloads that the user moved elsewhere; the token picks the
    // session's user rather than the account the agent runs as.
    MemoriaCom<wchar_t> p;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, tokenDaSessao().get(), saida(p));
    std::string r;
    if (SUCCEEDED(hr) && p) r = paraUtf8(p.get());
    if (r.empty()) r = casa + "\\Downloads";
    return r;
}

bool dispositivoComExtensao(const std::string& nome) {
    // Looked up, not linked: ntdll exports it but the import library does not list it everywhere.
    using Funcao = ULONG(WINAPI*)(PCWSTR);
    static const auto dispositivo = funcaoDoSistema<Funcao>(L"ntdll.dll", "RtlIsDosDeviceName_U");
    // Without the function the older rule holds: a device name with an extension is the device.
    if (!dispositivo) return true;
    return dispositivo(paraUtf16(nome).c_str()) != 0;
}

Erro criarPastas(const std::string& caminho) {
    std::error_code ec;
    std::filesystem::create_directories(voq::caminho(caminho), ec);
    if (ec) return Erro(ec.message());
    if (!std::filesystem::is_directory(voq::caminho(caminho), ec)) return Erro("não é uma pasta");
    return {};
}

ArquivoNovo::Criacao ArquivoNovo::criar(const std::string& caminho, ArquivoNovo& destino) {
    destino.fechar();
    HANDLE h = CreateFileW(paraUtf16(caminho).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? Criacao::existe : Criacao::falhou;
    }
    destino.h_ = reinterpret_cast<intptr_t>(h);
    return Criacao::criado;
}

ArquivoNovo::~ArquivoNovo() {
    fechar();
}

bool ArquivoNovo::escrever(std::span<const uint8_t> dados) {
    if (!aberto()) return false;
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    const uint8_t* p = dados.data();
    size_t falta = dados.size();
    while (falta > 0) {
        const DWORD pedaco = falta > (1u << 30) ? (1u << 30) : static_cast<DWORD>(falta);
        DWORD escrito = 0;
        if (!WriteFile(h, p, pedaco, &escrito, nullptr) || escrito == 0) return false;
        p += escrito;
        falta -= escrito;
    }
    return true;
}

bool ArquivoNovo::fechar() {
    if (!aberto()) return true;
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    h_ = kNenhum;
    // By hand: the close's own result is the answer (a late write error), which an owner would drop.
    return CloseHandle(h) != 0;
}

}  // namespace voq::plataforma
