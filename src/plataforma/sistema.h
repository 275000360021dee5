#pragma once
// Process-level facilities of the operating system used by the entry point.

#include <cstddef>
#include <string>

namespace voq::plataforma {

// Message-box icon bits (MB_ICONERROR, MB_ICONINFORMATION).
inline constexpr unsigned kIconeErro = 0x10;
inline constexpr unsigned kIconeInfo = 0x40;

// Makes the process per-monitor DPI aware (version 2) where the system offers it; the result is
// ignored.
void tornarCienteDpi();

// True when the current process token is elevated (root on Linux).
bool processoElevado();

// The computer's host name (physical DNS host name on Windows); empty when it cannot be read.
std::string nomeDoComputador();

// Message box with no owner, caption "VOQ Pelumo", the icon bits combined with MB_SETFOREGROUND.
void caixa(const std::string& texto, unsigned icone);

// Starts this executable again elevated with `parametros` as its command line ("runas" verb,
// SW_SHOWNORMAL) and does not wait. The outcome is not reported: the caller ends at once.
void relancarElevado(const std::string& parametros);

// The process's limit on open descriptors (the soft RLIMIT_NOFILE); 0 where the system has no
// such small fixed limit (Windows).
size_t limiteDeDescritores();

// The full path of the running executable.
std::string caminhoDoExecutavel();

}  // namespace voq::plataforma
