#pragma once
// The key names the controller may send (the key code names of web keyboard events) and the PC
// keyboard scan code each is sent as. A code 0xE0xx is the extended key xx.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace voq::entrada {

struct Tecla {
    std::string_view nome;
    uint16_t codigo;
};

// All 107 names.
std::span<const Tecla> teclas();

// The scan code of a name (exact case), or none for names outside the table.
std::optional<uint16_t> codigoDaTecla(std::string_view nome);

}  // namespace voq::entrada
