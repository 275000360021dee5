#pragma once
// Functions of system DLLs looked up by name. The DLL is loaded from the Windows system folder only
// (LOAD_LIBRARY_SEARCH_SYSTEM32), never from the program's folder, the current directory or PATH,
// where a planted DLL of the same name could be waiting. Loaded modules stay loaded for the life of
// the process, so a pointer found once stays valid.
//
// Callers keep the pointer in a function-local static, which makes the lookup happen on first use:
//   static const auto f = funcaoDoSistema<BOOL(WINAPI*)(HANDLE)>(L"user32.dll", "Nome");
//   if (f) f(...);

#include <windows.h>

namespace voq::plataforma {

// The module, or null when it is not in the system folder.
HMODULE bibliotecaDoSistema(const wchar_t* dll);

// The exported function, or null when the DLL or the export is missing (older Windows, Wine).
FARPROC procurarFuncao(const wchar_t* dll, const char* nome);

template <class F>
F funcaoDoSistema(const wchar_t* dll, const char* nome) {
    // Through void*: a direct cast between unrelated function types trips -Wcast-function-type.
    return reinterpret_cast<F>(reinterpret_cast<void*>(procurarFuncao(dll, nome)));
}

}  // namespace voq::plataforma
