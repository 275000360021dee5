// The window roles' system calls on Windows: the session's single-instance mutex, the banner's
// styles and placement, the fallback's box and browser, the loopback probe and starting a window in
// the user's session.

#include "plataforma/janela.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <string>

#include "plataforma/sistema.h"
#include "plataforma/windows/janela_win.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

std::string textoDoErro(DWORD codigo) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        codigo, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    const MemoriaLocal<wchar_t> texto(buf);
    std::wstring t = n && texto ? std::wstring(texto.get(), n) : L"erro " + std::to_wstring(codigo);
    while (!t.empty() && (t.back() == L'\n' || t.back() == L'\r' || t.back() == L' ' || t.back() == L'.'))
        t.pop_back();
    return paraUtf8(t);
}

}  // namespace

bool umaSo(const std::string& nome, const std::string& titulo) {
    // 1. The first instance's handle stays open for the life of the process: that is its hold, so
    // it is let go of, never closed.
    Handle m(CreateMutexW(nullptr, FALSE, (L"Local\\" + paraUtf16(nome)).c_str()));
    if (!m || GetLastError() != ERROR_ALREADY_EXISTS) {
        (void)m.release();
        return true;
    }
    m.reset();
    // 2. The running instance's window, by title alone, restored and brought forward.
    if (HWND h = FindWindowW(nullptr, paraUtf16(titulo).c_str())) {
        ShowWindow(h, SW_RESTORE);
        SetForegroundWindow(h);
    }
    return false;
}

Retangulo areaDeTrabalhoDoSistema() {
    RECT r{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return {};
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

Retangulo areaDeTrabalho(Visor&) {
    return areaDeTrabalhoDoSistema();
}

void fazerFaixaNaJanela(HWND h, const Retangulo& lugar) {
    ShowWindow(h, SW_HIDE);
    SetWindowLongPtrW(h, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP));
    SetWindowLongPtrW(h, GWL_EXSTYLE,
                      static_cast<LONG_PTR>(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE));
    SetWindowPos(h, HWND_TOPMOST, lugar.x, lugar.y, lugar.l, lugar.a,
                 SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
}

void fazerFaixa(Visor& v, const Retangulo& lugar) {
    fazerFaixaNaJanela(static_cast<HWND>(v.nativa()), lugar);
}

bool perguntar(const std::string& texto) {
    return MessageBoxW(nullptr, paraUtf16(texto).c_str(), L"VOQ Pelumo", MB_OKCANCEL | MB_ICONINFORMATION) ==
           IDOK;
}

Erro abrirNoNavegador(const std::string& url) {
    SetLastError(0);
    const auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", paraUtf16(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r > 32) return {};
    const DWORD e = GetLastError();
    return Erro(textoDoErro(e ? e : static_cast<DWORD>(r)));
}

Resultado<std::string> trocarLocal(const std::string& porta, const std::string& pedido,
                                   std::chrono::milliseconds prazo) {
    static const bool iniciado = [] {
        WSADATA w;
        return WSAStartup(MAKEWORD(2, 2), &w) == 0;
    }();
    if (!iniciado) return Erro("winsock indisponível");
    using Relogio = std::chrono::steady_clock;
    const auto fim = Relogio::now() + prazo;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Erro(textoDoErro(WSAGetLastError()));
    struct Fechar {
        SOCKET s;
        ~Fechar() { closesocket(s); }
    } fechar{s};
    u_long sim = 1;
    ioctlsocket(s, FIONBIO, &sim);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(std::stoi(porta)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto esperar = [&](bool escrita) -> Erro {
        const auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
        if (resta <= 0) return Erro("tempo esgotado");
        fd_set c, e;
        FD_ZERO(&c);
        FD_ZERO(&e);
        FD_SET(s, &c);
        FD_SET(s, &e);
        timeval t{static_cast<long>(resta / 1000), static_cast<long>((resta % 1000) * 1000)};
        const int r = select(0, escrita ? nullptr : &c, escrita ? &c : nullptr, &e, &t);
        if (r == 0) return Erro("tempo esgotado");
        if (r < 0) return Erro(textoDoErro(WSAGetLastError()));
        if (FD_ISSET(s, &e)) {
            int erro = 0;
            int n = sizeof erro;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&erro), &n);
            return Erro(textoDoErro(erro ? static_cast<DWORD>(erro) : WSAECONNREFUSED));
        }
        return {};
    };
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return Erro(textoDoErro(WSAGetLastError()));
        if (Erro e = esperar(true)) return e;
    }
    size_t enviado = 0;
    while (enviado < pedido.size()) {
        const int n = send(s, pedido.data() + enviado, static_cast<int>(pedido.size() - enviado), 0);
        if (n > 0) {
            enviado += static_cast<size_t>(n);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Erro e = esperar(true)) return e;
        } else {
            return Erro(textoDoErro(WSAGetLastError()));
        }
    }
    std::string resposta;
    char buf[4096];
    for (;;) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            resposta.append(buf, static_cast<size_t>(n));
            if (resposta.size() > (1u << 20)) return Erro("resposta grande demais");
        } else if (n == 0) {
            return resposta;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Erro e = esperar(false)) return e;
        } else {
            return Erro(textoDoErro(WSAGetLastError()));
        }
    }
}

std::string programaInstalado() {
    wchar_t buf[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buf, static_cast<DWORD>(std::size(buf)));
    std::wstring pasta = n > 0 && n < std::size(buf) ? std::wstring(buf, n) : L"";
    return paraUtf8(pasta + L"\\VOQ Pelumo\\voq-pelumo.exe");
}

bool existeArquivo(const std::string& caminho) {
    return GetFileAttributesW(paraUtf16(caminho).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void abrirJanelaNaSessao(const std::string& palavra) {
    // 1-2. The user logged on to the agent's own session; none: nothing to do.
    DWORD sessao = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &sessao)) return;
    Handle token;
    if (!WTSQueryUserToken(sessao, saida(token))) return;
    // 3. That user's environment, not the agent's.
    Posse<void, DestroyEnvironmentBlock> ambiente;
    if (!CreateEnvironmentBlock(saida(ambiente), token.get(), FALSE)) return;
    // 4-5. Out of the agent's job, on the interactive desktop; not watched.
    const std::string exe = caminhoDoExecutavel();
    if (!exe.empty()) {
        std::wstring linha = L"\"" + paraUtf16(exe) + L"\" " + paraUtf16(palavra);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.lpDesktop = const_cast<wchar_t*>(L"winsta0\\default");
        PROCESS_INFORMATION pi{};
        if (CreateProcessAsUserW(token.get(), nullptr, linha.data(), nullptr, nullptr, FALSE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB, ambiente.get(),
                                 nullptr, &si, &pi)) {
            const Handle fio(pi.hThread), processo(pi.hProcess);
        }
    }
    // 6. The environment block and the token go on the way out.
}

}  // namespace voq::plataforma
