#pragma once
// Shared by the desktop-control backends: the lazily looked-up system functions and calls of COM
// methods by their position in the interface's method table.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "plataforma/windows/biblioteca.h"

// Declares `static const auto nome_` holding the system DLL's function `nome` (null when missing),
// looked up on the first pass through the declaration. The type comes from the SDK's declaration;
// no import is linked.
#define VOQ_FUNCAO(dll, nome) \
    static const auto nome##_ = ::voq::plataforma::funcaoDoSistema<decltype(&::nome)>(dll, #nome)

namespace voq::plataforma {

// Calls method number `posicao` of a COM interface (its place in the published method table,
// IUnknown's three first) with the interface pointer first, and gives its 32-bit result: an
// HRESULT, 0 or more meaning success (Release's count for method 2). The argument types must be
// exactly the method's.
template <class... A>
int32_t metodo(void* interface_, size_t posicao, A... argumentos) {
    using Metodo = int32_t(STDMETHODCALLTYPE*)(void*, A...);
    void** tabela = *static_cast<void***>(interface_);
    return reinterpret_cast<Metodo>(tabela[posicao])(interface_, argumentos...);
}

}  // namespace voq::plataforma
