#include "plataforma/processo.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

struct naMesa::Estado {
    HANDLE h = nullptr;        // the process; closed by matar only
    HANDLE leitura = nullptr;  // read end of the error pipe; owned by the draining thread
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
            if (!ReadFile(leitura, buf, sizeof buf, &n, nullptr)) break;
            if (n > 0 && saida) saida(std::string_view(buf, n));
        }
        CloseHandle(leitura);
        leitura = nullptr;
        WaitForSingleObject(h, INFINITE);
        fim.levantar();
    }
};

naMesa::naMesa(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
naMesa::naMesa(naMesa&&) noexcept = default;
naMesa& naMesa::operator=(naMesa&& o) noexcept {
    if (this != &o) {
        matar();
        e_ = std::move(o.e_);
    }
    return *this;
}
naMesa::~naMesa() {
    matar();
}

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
    TerminateProcess(e_->h, 1);
    e_->fim.esperar();
    if (e_->drenador.joinable()) e_->drenador.join();
    CloseHandle(e_->h);
    e_->h = nullptr;
}

namespace {

Erro erroDoSistema(const char* chamada, DWORD codigo = GetLastError()) {
    wchar_t* texto = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        codigo, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
    std::wstring w = n && texto ? std::wstring(texto, n) : L"erro " + std::to_wstring(codigo);
    if (texto) LocalFree(texto);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return Erro(std::string(chamada) + ": " + paraUtf8(w));
}

// The standard rules that CommandLineToArgvW and the C runtime read back: an argument with a blank,
// a tab or a quote (or an empty one) is quoted; inside quotes, backslashes are doubled only where
// they precede a quote, and a quote is escaped with one more backslash.
void citar(std::wstring& linha, const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) {
        linha += a;
        return;
    }
    linha += L'"';
    size_t barras = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++barras;
        } else if (c == L'"') {
            linha.append(barras * 2 + 1, L'\\');
            linha += L'"';
            barras = 0;
        } else {
            linha.append(barras, L'\\');
            linha += c;
            barras = 0;
        }
    }
    linha.append(barras * 2, L'\\');
    linha += L'"';
}

// Frees what step 1 to 3 of abrirNaMesa made, on every way out.
struct Recursos {
    HANDLE nulo = INVALID_HANDLE_VALUE;
    HANDLE ler = nullptr, escrever = nullptr;
    std::vector<unsigned char> lista;
    bool listaPronta = false;
    ~Recursos() {
        if (listaPronta)
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(lista.data()));
        if (nulo != INVALID_HANDLE_VALUE) CloseHandle(nulo);
        if (ler) CloseHandle(ler);
        if (escrever) CloseHandle(escrever);
    }
};

}  // namespace

Resultado<naMesa> abrirNaMesa(const std::string& mesa, const std::string& programa,
                              const std::vector<std::string>& argumentos, SaidaDeErro saida) {
    Recursos r;
    // 1-2. The null device and the pipe's write end, the two handles the child may inherit.
    r.nulo = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (r.nulo == INVALID_HANDLE_VALUE) return erroDoSistema("CreateFile NUL");
    if (!CreatePipe(&r.ler, &r.escrever, nullptr, 0)) return erroDoSistema("CreatePipe");
    if (!SetHandleInformation(r.nulo, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");
    if (!SetHandleInformation(r.escrever, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");

    // 3. Inheritance limited to exactly those two handles, whatever else is inheritable now.
    SIZE_T tam = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
    r.lista.resize(tam);
    auto lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.lista.data());
    if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam))
        return erroDoSistema("InitializeProcThreadAttributeList");
    r.listaPronta = true;
    HANDLE herdados[2] = {r.nulo, r.escrever};
    if (!UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados, sizeof herdados,
                                   nullptr, nullptr))
        return erroDoSistema("UpdateProcThreadAttribute");

    // 4-5. Command line and desktop; CreateProcessW may write into both buffers.
    std::wstring linha;
    citar(linha, paraUtf16(programa));
    for (const std::string& a : argumentos) {
        linha += L' ';
        citar(linha, paraUtf16(a));
    }
    std::wstring nomeMesa = L"winsta0\\" + (mesa.empty() ? std::wstring(L"Default") : paraUtf16(mesa));

    // 6-7.
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = r.nulo;
    si.StartupInfo.hStdOutput = r.nulo;
    si.StartupInfo.hStdError = r.escrever;
    si.StartupInfo.lpDesktop = nomeMesa.data();
    si.lpAttributeList = lista;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
        return erroDoSistema("CreateProcess");

    // 8. Only the child holds the write end now, so the pipe ends when the child's copy closes.
    CloseHandle(pi.hThread);
    CloseHandle(r.escrever);
    r.escrever = nullptr;

    // 9.
    auto e = std::make_shared<naMesa::Estado>();
    e->h = pi.hProcess;
    e->leitura = r.ler;
    r.ler = nullptr;
    e->saida = std::move(saida);
    naMesa::Estado* bruto = e.get();  // matar joins the thread before the state can go away
    e->drenador = std::thread([bruto] { bruto->drenar(); });
    return naMesa(std::move(e));
}

std::string mesaAtual() {
    using Abrir = HDESK(WINAPI*)(DWORD, BOOL, ACCESS_MASK);
    using Ler = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
    using Fechar = BOOL(WINAPI*)(HDESK);
    static const auto abrir = funcaoDoSistema<Abrir>(L"user32.dll", "OpenInputDesktop");
    static const auto ler = funcaoDoSistema<Ler>(L"user32.dll", "GetUserObjectInformationW");
    static const auto fechar = funcaoDoSistema<Fechar>(L"user32.dll", "CloseDesktop");
    if (!abrir || !ler || !fechar) return "";
    HDESK mesa = abrir(0, FALSE, GENERIC_ALL);
    if (!mesa) return "";
    wchar_t nome[128] = {};
    DWORD preciso = 0;
    const BOOL ok = ler(mesa, UOI_NAME, nome, sizeof nome, &preciso);
    fechar(mesa);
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
