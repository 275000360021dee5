#include "plataforma/windows/texto.h"

#include <windows.h>

#include <climits>

namespace voq::plataforma {

// Both converters take int lengths; an input beyond INT_MAX units cannot be handed over in one call
// and is answered with an empty text rather than a silently cut one.

std::wstring paraUtf16(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int n = static_cast<int>(utf8.size());
    int tam = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
    if (tam <= 0) return {};
    std::wstring saida(static_cast<size_t>(tam), L'\0');
    tam = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, saida.data(), tam);
    saida.resize(tam > 0 ? static_cast<size_t>(tam) : 0);
    return saida;
}

std::string paraUtf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    const int n = static_cast<int>(utf16.size());
    int tam = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), n, nullptr, 0, nullptr, nullptr);
    if (tam <= 0) return {};
    std::string saida(static_cast<size_t>(tam), '\0');
    tam = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), n, saida.data(), tam, nullptr, nullptr);
    saida.resize(tam > 0 ? static_cast<size_t>(tam) : 0);
    return saida;
}

}  // namespace voq::plataforma
