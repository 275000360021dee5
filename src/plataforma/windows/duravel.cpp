#include "plataforma/duravel.h"

#include <windows.h>

#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

Erro erroDe(const char* acao, const std::string& caminho, DWORD codigo) {
    const std::string texto = textoDoSistema(codigo);
    return Erro(std::string(acao) + " " + caminho + ": " +
                (texto.empty() ? "erro " + std::to_string(codigo) : texto));
}

}  // namespace

Erro gravarDuravel(const std::string& caminho, std::string_view bytes) {
    const std::wstring nome = paraUtf16(caminho);
    // The data folder's own access rights (SYSTEM and Administrators) are inherited by the file.
    Handle arquivo = handleDeArquivo(
        CreateFileW(nome.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!arquivo) return erroDe("open", caminho, GetLastError());
    HANDLE h = arquivo.get();

    const char* acao = nullptr;
    DWORD codigo = 0;
    const char* p = bytes.data();
    size_t falta = bytes.size();
    while (falta > 0) {
        const DWORD pedaco = falta > (1u << 30) ? (1u << 30) : static_cast<DWORD>(falta);
        DWORD escrito = 0;
        if (!WriteFile(h, p, pedaco, &escrito, nullptr) || escrito == 0) {
            acao = "write";
            codigo = GetLastError();
            break;
        }
        p += escrito;
        falta -= escrito;
    }
    if (!acao && !FlushFileBuffers(h)) {
        acao = "sync";
        codigo = GetLastError();
    }
    arquivo.reset();  // closed before a failed file is deleted
    if (acao) {
        DeleteFileW(nome.c_str());
        return erroDe(acao, caminho, codigo);
    }
    return {};
}

Erro trocarDuravel(const std::string& origem, const std::string& destino) {
    if (!MoveFileExW(paraUtf16(origem).c_str(), paraUtf16(destino).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return erroDe("rename", origem, GetLastError());
    return {};
}

}  // namespace voq::plataforma
