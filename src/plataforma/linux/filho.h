#pragma once
// Starting and reaping child programs, shared by the encoders' backends (processo.cpp: error output
// read through a pipe; som.cpp: standard input written through a socket).

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace voq::plataforma {

// "quem: <strerror(codigo)>".
Erro erroDoSistema(const std::string& quem, int codigo);

// Starts `programa` (looked up on PATH when it has no slash) with `argumentos` and the agent's
// environment. Descriptor `doFilho` becomes the child's standard descriptor `alvo` (0 or 2), the
// other two of 0-2 are the null device, and nothing else is inherited: descriptors the agent opened
// without O_CLOEXEC (sockets, files) must not leak into the child. The child leads a process group
// of its own, so that a kill of the group reaches whatever it started, and starts with default
// signal dispositions and an empty mask whatever the agent's threads had.
//
// `doFilho` is closed here on every way out, so that the child then holds the only copy of it.
Resultado<pid_t> lancarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                             int alvo, int doFilho);

// Waits for `pid` to end and reaps it. `colhido` is set, under `mu`, in the same critical section
// that reaps the child: while it is false the pid (and the process group of the same number) still
// belongs to our child, even as a zombie, so a kill made under `mu` can never reach a process that
// merely inherited the number.
void colherFilho(pid_t pid, std::mutex& mu, bool& colhido);

}  // namespace voq::plataforma
