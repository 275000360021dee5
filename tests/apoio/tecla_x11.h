#pragma once
// What a key typed, as the X test windows report it. Include last: Xlib's macros (None, Bool,
// Status) break headers after it.

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

#include "apoio/utf8.h"

namespace voq::teste {

// A key's symbol as the text it types (Latin-1 and Unicode keysyms), else "<Name>".
inline std::string textoDaTecla(KeySym k) {
    if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return utf8DoCodigo(static_cast<uint32_t>(k));
    if ((k & 0xFF000000) == 0x01000000) return utf8DoCodigo(static_cast<uint32_t>(k & 0xFFFFFF));
    const char* nome = XKeysymToString(k);
    return std::string("<") + (nome ? nome : "?") + ">";
}

}  // namespace voq::teste
