#include "plataforma/processo.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

struct naMesa::Estado {
    Handle h;        // the process; closed by matar only
    Handle leitura;  // read end of the error pipe; owned by the draining thread
    SaidaDeErro saida;
    std::thread drenador;
    Sinal fim;
    std::mutex mu;
    bool morto = false;  // guarded by mu: matar already ran

    void drenar() {
        char buf[4096];
        for (;;) {
            DWORD n = 0;
            // Fails with ERROR_BROKEN_PIPE once the child (and anything it handed the pipe to) has
            // closed its end; a successful zero-byte read is just an empty write.
            if (!ReadFile(leitura.get(), buf, sizeof buf, &n, nullptr)) break;
            if (n > 0 && saida) saida(std::string_view(buf, n));
        }
        leitura.reset();
        WaitForSingleObject(h.get(), INFINITE);
        fim.levantar();
    }
};

const Sinal& naMesa::fim() const {
    return e_->fim;
}

void naMesa::matar() {
    if (!e_) return;
    {
        std::lock_guard l(e_->mu);
        if (e_->morto) return;
        e_->morto = true;
    }
    // The handle stays open until here, so it names our child even after it ended by itself.
    TerminateProcess(e_->h.get(), 1);
    e_->fim.esperar();
    if (e_->drenador.joinable()) e_->drenador.join();
    e_->h.reset();
}

Resultado<naMesa> abrirNaMesa(const std::string& mesa, const std::string& programa,
                              const std::vector<std::string>& argumentos, SaidaDeErro saida) {
    OpcoesDoFilho opcoes;
    opcoes.cano = Cano::erro;
    opcoes.mesa = L"winsta0\\" + (mesa.empty() ? std::wstring(L"Default") : paraUtf16(mesa));
    auto filho = criarFilho(programa, argumentos, opcoes);
    if (!filho) return filho.erro();

    auto e = std::make_shared<naMesa::Estado>();
    e->h = std::move(filho->processo);
    e->leitura = std::move(filho->cano);
    e->saida = std::move(saida);
    naMesa::Estado* bruto = e.get();  // matar joins the thread before the state can go away
    e->drenador = std::thread([bruto] { bruto->drenar(); });
    return naMesa(std::move(e));
}

namespace {

using Fechar = BOOL(WINAPI*)(HDESK);

Fechar fecharDesktop() {
    static const auto fechar = funcaoDoSistema<Fechar>(L"user32.dll", "CloseDesktop");
    return fechar;
}

// CloseDesktop, looked up like the call that opened the desktop.
void liberarDesktop(HDESK d) {
    fecharDesktop()(d);
}

}  // namespace

std::string mesaAtual() {
    using Abrir = HDESK(WINAPI*)(DWORD, BOOL, ACCESS_MASK);
    using Ler = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
    static const auto abrir = funcaoDoSistema<Abrir>(L"user32.dll", "OpenInputDesktop");
    static const auto ler = funcaoDoSistema<Ler>(L"user32.dll", "GetUserObjectInformationW");
    if (!abrir || !ler || !fecharDesktop()) return "";
    const Posse<std::remove_pointer_t<HDESK>, liberarDesktop> mesa{abrir(0, FALSE, GENERIC_ALL)};
    if (!mesa) return "";
    wchar_t nome[128] = {};
    DWORD preciso = 0;
    const BOOL ok = ler(mesa.get(), UOI_NAME, nome, sizeof nome, &preciso);
    if (!ok) return "";
    nome[127] = 0;
    return paraUtf8(nome);
}

std::string telaX() {
    return "";
}

std::string acharNoCaminho(const std::string& nome) {
    if (nome.empty() || nome.find_first_of("\\/:") != std::string::npos) return "";
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return "";
    std::wstring caminho(n, L'\0');
    n = GetEnvironmentVariableW(L"PATH", caminho.data(), n);
    caminho.resize(n);
    const std::wstring arquivo = paraUtf16(nome) + L".exe";
    size_t ini = 0;
    while (ini <= caminho.size()) {
        size_t fimParte = caminho.find(L';', ini);
        if (fimParte == std::wstring::npos) fimParte = caminho.size();
        std::wstring pasta = caminho.substr(ini, fimParte - ini);
        if (pasta.size() >= 2 && pasta.front() == L'"' && pasta.back() == L'"')
            pasta = pasta.substr(1, pasta.size() - 2);
        // Only absolute entries ("C:\..." or "\\server\..."): a relative one would depend on the
        // agent's current folder.
        const bool absoluto =
            (pasta.size() >= 3 && pasta[1] == L':' && (pasta[2] == L'\\' || pasta[2] == L'/')) ||
            (pasta.size() >= 2 && pasta[0] == L'\\' && pasta[1] == L'\\');
        if (absoluto) {
            if (pasta.back() != L'\\' && pasta.back() != L'/') pasta += L'\\';
            const std::wstring c = pasta + arquivo;
            const DWORD atr = GetFileAttributesW(c.c_str());
            if (atr != INVALID_FILE_ATTRIBUTES && !(atr & FILE_ATTRIBUTE_DIRECTORY)) return paraUtf8(c);
        }
        ini = fimParte + 1;
    }
    return "";
}

const char* sufixoExecutavel() {
    return ".exe";
}

}  // namespace voq::plataforma
