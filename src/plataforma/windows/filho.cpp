#include "plataforma/windows/filho.h"

#include "plataforma/windows/texto.h"

namespace voq::plataforma {

std::string textoDoSistema(DWORD codigo) {
    wchar_t* texto = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        codigo, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
    std::wstring w = n && texto ? std::wstring(texto, n) : L"";
    if (texto) LocalFree(texto);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return paraUtf8(w);
}

Erro erroDoSistema(const char* chamada, DWORD codigo) {
    const std::string texto = textoDoSistema(codigo);
    return Erro(std::string(chamada) + ": " + (texto.empty() ? "erro " + std::to_string(codigo) : texto));
}

void citarArgumento(std::wstring& linha, const std::wstring& a) {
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

namespace {

// What criarFilho makes before the child exists, freed on every way out.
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

Resultado<FilhoCriado> criarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                                  const OpcoesDoFilho& opcoes) {
    Recursos r;
    // 1-2. The null device and the child's end of the pipe, the two handles the child may inherit.
    r.nulo = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (r.nulo == INVALID_HANDLE_VALUE) return erroDoSistema("CreateFile NUL");
    if (!CreatePipe(&r.ler, &r.escrever, nullptr, opcoes.tamanhoCano)) return erroDoSistema("CreatePipe");
    const bool naEntrada = opcoes.cano == Cano::entrada;
    HANDLE& doFilho = naEntrada ? r.ler : r.escrever;
    HANDLE& nosso = naEntrada ? r.escrever : r.ler;
    if (!SetHandleInformation(r.nulo, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");
    if (!SetHandleInformation(doFilho, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");

    // 3. Inheritance limited to exactly those two handles, whatever else is inheritable now.
    SIZE_T tam = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
    r.lista.resize(tam);
    auto lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.lista.data());
    if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam))
        return erroDoSistema("InitializeProcThreadAttributeList");
    r.listaPronta = true;
    HANDLE herdados[2] = {r.nulo, doFilho};
    if (!UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados, sizeof herdados,
                                   nullptr, nullptr))
        return erroDoSistema("UpdateProcThreadAttribute");

    // 4-5. Command line and desktop; CreateProcessW may write into both buffers.
    std::wstring linha;
    citarArgumento(linha, paraUtf16(programa));
    for (const std::string& a : argumentos) {
        linha += L' ';
        citarArgumento(linha, paraUtf16(a));
    }
    std::wstring mesa = opcoes.mesa;

    // 6-7.
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    if (opcoes.esconder) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
    }
    si.StartupInfo.hStdInput = naEntrada ? doFilho : r.nulo;
    si.StartupInfo.hStdOutput = opcoes.cano == Cano::saidaEErro ? doFilho : r.nulo;
    si.StartupInfo.hStdError = naEntrada ? r.nulo : doFilho;
    si.StartupInfo.lpDesktop = mesa.empty() ? nullptr : mesa.data();
    si.lpAttributeList = lista;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
        return erroDoSistema("CreateProcess");

    // 8. Our end leaves with the caller; Recursos closes the child's end (the child has its own
    // copy now), the null device and the attribute list.
    CloseHandle(pi.hThread);
    FilhoCriado f{pi.hProcess, nosso};
    nosso = nullptr;
    return f;
}

}  // namespace voq::plataforma
