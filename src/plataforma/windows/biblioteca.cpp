#include "plataforma/windows/biblioteca.h"

namespace voq::plataforma {

HMODULE bibliotecaDoSistema(const wchar_t* dll) {
    // A module already in the process (user32, kernel32) just has its count raised; nothing is ever
    // freed, see the header.
    return LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

FARPROC procurarFuncao(const wchar_t* dll, const char* nome) {
    HMODULE m = bibliotecaDoSistema(dll);
    return m ? GetProcAddress(m, nome) : nullptr;
}

}  // namespace voq::plataforma
