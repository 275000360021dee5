#pragma once
// The service role as the entry runs it: the supervisor with the system's console, agent starter and
// log, under the service manager.

#include <string>
#include <vector>

namespace voq::sistema {

// The agent's options that the service passes on: the words after a leading "servir" on the
// service's own command line, none otherwise. The installed service has none, so its agent runs as
// `"<path>" servir`; a test (or a systemd drop-in) can point the agent elsewhere this way.
std::vector<std::string> opcoesDoAgente(const std::vector<std::string>& palavras);

// Runs the service when the service manager started this process and returns true when it has
// ended; false at once otherwise. `palavras` are the command-line words after the program name.
bool rodarComoServico(const std::vector<std::string>& palavras);

}  // namespace voq::sistema
