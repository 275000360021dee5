#pragma once
// The monitors of the desktop.

#include <cstdint>
#include <vector>

namespace voq::plataforma {

// One monitor: top-left corner in virtual-screen coordinates, width and height, physical pixels.
struct Tela {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t L = 0;
    int32_t A = 0;
    friend bool operator==(const Tela&, const Tela&) = default;
};

// The outputs of the first graphics adapter in the system's order (Windows: DXGI; Linux: the
// RandR monitors ordered left to right), at most 16; empty on any failure.
std::vector<Tela> telasDoSistema();

}  // namespace voq::plataforma
