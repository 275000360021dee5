#pragma once
// Process-wide settings, written once at start before any task that reads them begins, and
// read-only afterwards.

#include <string>

namespace voq::config {

// The rendezvous base URL: an origin (scheme, host, optional port; no path, no trailing slash).
const std::string& baseEncontro();
// TCP port of the local page server on 127.0.0.1, as text.
const std::string& portaJanela();
// Host of the public STUN server (port 3478).
const std::string& hostStun();

inline constexpr const char* kPortaPadrao = "7820";
inline constexpr const char* kVersao = "2.0";

void definirBaseEncontro(std::string base);
void definirPortaJanela(std::string porta);

}  // namespace voq::config
