#pragma once
// The agent role: opens the state store and the log, then runs the agent's loops.

#include "sistema/opcoes.h"

namespace voq::sistema {

// Runs the agent until the stop request (`pedirParada`, which the platform's watcher calls on
// SIGTERM/SIGINT or the service's stop event), then stops in order: the sessions end with their
// "fim" and history line (about 2 s at most), the rendezvous link and the page server close, every
// thread is joined, and it returns. A failure ends the process through the fatal path.
void servir(const OpcoesServir& opcoes);

// Asks the running agent to stop in order; any thread, any number of times (the first counts).
void pedirParada();

// Opens "registro.log" in `pasta` for appending (created with mode 0600), empties it when it is
// larger than `limite` bytes, and sends the log there. A file that cannot be opened is no error:
// the log stays where it was.
void abrirRegistro(const std::string& pasta, long long limite = 5242880);

}  // namespace voq::sistema
