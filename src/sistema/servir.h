#pragma once
// The agent role: opens the state store and the log, then runs the agent's loops.

#include "sistema/opcoes.h"

namespace voq::sistema {

// Does not return while the agent runs; a failure ends the process through the fatal path.
[[noreturn]] void servir(const OpcoesServir& opcoes);

// Opens "registro.log" in `pasta` for appending (created with mode 0600), empties it when it is
// larger than `limite` bytes, and sends the log there. A file that cannot be opened is no error:
// the log stays where it was.
void abrirRegistro(const std::string& pasta, long long limite = 5242880);

}  // namespace voq::sistema
