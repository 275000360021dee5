#pragma once
// Installation, update and removal of the program on this PC, and the window's request for it.
//
// The window process (unelevated) calls `pedirInstalacao`, which starts an elevated copy of the
// program with the word `instalar` and waits for the result file that copy writes last.
// Running `instalar` over an installation is the update: the old service is stopped first, the
// program file is replaced even while it runs, and the data folder is left as it is.
// The steps themselves, with their replaceable system calls, are in sistema/instalacao_passos.h.

#include <string>

#include "comum/erro.h"

namespace voq::sistema {

// The elevated install run (command word `instalar`). Writes the result file in the program folder
// ("ok" or the error's text) unless the process is not elevated.
Erro instalar();

// The removal (command word `desinstalar`); the caller re-runs itself elevated first.
Erro desinstalar();

// Called by the unelevated window with the path of its own executable: asks the system for the
// elevated `instalar` run and waits up to about 90 s for its result file. Blocks: call it from a
// worker thread. The error texts are the ones the window shows.
Erro pedirInstalacao(const std::string& programa);

// The program folder and the installed program file.
std::string pastaPrograma();
std::string exeInstalado();

}  // namespace voq::sistema
