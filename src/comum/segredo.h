#pragma once
// Random tokens: n bytes from the system's cryptographic random source in URL-safe base64
// without padding (9 bytes → 12 characters, 12 → 16, 32 → 43).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace voq {

std::string segredo(size_t n);

// Fills the buffer from the system's cryptographic source; ends the process if the source fails
// (nothing that needs a token can go on safely without one).
void bytesAleatorios(std::span<uint8_t> destino);

}  // namespace voq
