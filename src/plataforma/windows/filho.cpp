#include "plataforma/windows/filho.h"

#include "plataforma/windows/texto.h"

namespace voq::plataforma {

std::string textoDoSistema(DWORD codigo) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        codigo, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    const MemoriaLocal<wchar_t> texto(buf);
    std::wstring w = n && texto ? std::wstring(texto.get(), n) : L"";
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

// An initialised attribute list; its memory is someone else's.
using ListaDeAtributos =
    Posse<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, DeleteProcThreadAttributeList>;

// What criarFilho makes before the child exists, freed on every way out (the list before its
// memory).
struct Recursos {
    Handle nulo;
    Handle ler, escrever;
    std::vector<unsigned char> memoria;
    ListaDeAtributos lista;
};

}  // namespace

Resultado<FilhoCriado> criarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                                  const OpcoesDoFilho& opcoes) {
    Recursos r;
    // 1-2. The null device and the child's end of the pipe, the two handles the child may inherit.
    r.nulo =
        handleDeArquivo(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (!r.nulo) return erroDoSistema("CreateFile NUL");
    if (!CreatePipe(saida(r.ler), saida(r.escrever), nullptr, opcoes.tamanhoCano))
        return erroDoSistema("CreatePipe");
    const bool naEntrada = opcoes.cano == Cano::entrada;
    const HANDLE nulo = r.nulo.get();
    const HANDLE doFilho = naEntrada ? r.ler.get() : r.escrever.get();
    Handle& nosso = naEntrada ? r.escrever : r.ler;
    if (!SetHandleInformation(nulo, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");
    if (!SetHandleInformation(doFilho, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");

    // 3. Inheritance limited to exactly those two handles, whatever else is inheritable now.
    SIZE_T tam = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
    r.memoria.resize(tam);
    auto lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.memoria.data());
    if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam))
        return erroDoSistema("InitializeProcThreadAttributeList");
    r.lista.reset(lista);
    HANDLE herdados[2] = {nulo, doFilho};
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
    si.StartupInfo.hStdInput = naEntrada ? doFilho : nulo;
    si.StartupInfo.hStdOutput = opcoes.cano == Cano::saidaEErro ? doFilho : nulo;
    si.StartupInfo.hStdError = naEntrada ? nulo : doFilho;
    si.StartupInfo.lpDesktop = mesa.empty() ? nullptr : mesa.data();
    si.lpAttributeList = lista;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
        return erroDoSistema("CreateProcess");

    // 8. Our end leaves with the caller; Recursos closes the child's end (the child has its own
    // copy now), the null device and the attribute list.
    const Handle fio(pi.hThread);  // not needed
    return FilhoCriado{Handle(pi.hProcess), std::move(nosso)};
}

}  // namespace voq::plataforma
