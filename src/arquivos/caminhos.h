#pragma once
// Path rules of file access, as pure functions over UTF-8 text, for both rule sets: Windows drive
// paths (what the product runs with) and POSIX paths (the Linux build). Nothing here touches the
// file system, so every rule is tested on any host.
//
// Windows: "/" counts as "\"; a volume is a drive letter and ":" ("C:"); "C:" alone cleans to "C:."
// (the current folder of drive C, which is relative and refused); UNC ("\\host\share") and device
// ("\\?\", "\\.\") paths clean to something that begins with "\" and is refused; a ":" after the
// drive (an alternate data stream, "C:\a.txt:x") is refused.
// POSIX: an accepted path begins with "/"; there is no volume, no UNC and no stream syntax, so ":"
// is an ordinary character.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/pastas.h"

namespace voq::arquivos {

using plataforma::EstiloCaminho;

// Lexical cleaning: separators unified and doubled ones collapsed, "." elements dropped, ".."
// elements resolved against the element before them (and dropped at a root); an empty path
// becomes ".". A relative result whose first element holds a ":" gets ".\" in front under the
// Windows rules, so that cleaning never turns a relative path into a drive path.
std::string limparCaminho(std::string_view p, EstiloCaminho e);

// Whether a cleaned path is acceptable: Windows: longer than 2 bytes, a drive letter, ":" and "\"
// at the start and no ":" from the third byte on; POSIX: begins with "/".
bool localValido(std::string_view limpo, EstiloCaminho e);
// The same under the rules of the running system.
bool localValido(std::string_view limpo);

// The parent of a cleaned path; "" when the parent is the path itself (a drive root, "/").
std::string pastaAcima(std::string_view limpo, EstiloCaminho e);

// The last element of a cleaned path ("relatório.pdf" of "C:\x\relatório.pdf").
std::string nomeFinal(std::string_view limpo, EstiloCaminho e);

// Cleaned `pasta` joined with `nome`.
std::string juntarCaminho(std::string_view pasta, std::string_view nome, EstiloCaminho e);

// The drive roots ("A:\" ... "Z:\") of the set bits 0 to 25 of a logical-drive mask, in letter order.
std::vector<std::string> discosDaMascara(uint32_t mascara);

}  // namespace voq::arquivos
