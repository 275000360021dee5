#pragma once
// The owners of what the Windows backends hold: voq::Posse with each kind's release call.

#include <windows.h>
// after windows.h
#include <objbase.h>

#include <type_traits>

#include "comum/posse.h"

namespace voq::plataforma {

// A kernel object: process, thread, token, file, pipe end, mutex. Calls that fail with
// INVALID_HANDLE_VALUE rather than null (CreateFile) go through handleDeArquivo.
using Handle = Posse<void, CloseHandle>;

// A handle from a call that reports failure as INVALID_HANDLE_VALUE, held as none in that case.
inline Handle handleDeArquivo(HANDLE h) {
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// An open registry key.
using Chave = Posse<std::remove_pointer_t<HKEY>, RegCloseKey>;

// A GDI object (brush, bitmap, pen, font, region).
template <class H>
using ObjetoGdi = Posse<std::remove_pointer_t<H>, DeleteObject>;

// A COM interface holding one reference. An out-parameter written by a method or an activation
// call (an AddRef'd result) goes in through saida; a borrowed pointer goes through emprestado.
template <class I>
using Com = Posse<I, &I::Release>;

template <class I>
Com<I> emprestado(I* p) {
    if (p) p->AddRef();
    return Com<I>(p);
}

// Memory the system allocated for the caller: by CoTaskMemAlloc (COM and shell results) or by
// LocalAlloc (FormatMessage's buffer, SID strings).
template <class T>
using MemoriaCom = Posse<T, CoTaskMemFree>;
template <class T>
using MemoriaLocal = Posse<T, LocalFree>;

}  // namespace voq::plataforma
