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
// The child never outlives the agent: it gets SIGKILL when the agent dies, however it dies (kill -9
// included), through PR_SET_PDEATHSIG. The kernel ties that signal to the thread that started the
// child, so the thread that starts a child must also be the one that ends it (as the encoders'
// loops do), or at least outlive it.
//
// `doFilho` is closed here on every way out, so that the child then holds the only copy of it.
Resultado<pid_t> lancarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                             int alvo, int doFilho);

// What lancar does with each of the child's descriptors 0-2: a descriptor of ours (left open
// here), the null device, or the parent's own.
inline constexpr int kNulo = -1;
inline constexpr int kHerdar = -2;

// lancarFilho's general form: the three standard descriptors as given and the environment
// `ambiente` ("NOME=valor" entries; null: the agent's own). Everything else is as above.
Resultado<pid_t> lancar(const std::string& programa, const std::vector<std::string>& argumentos,
                        const int (&padroes)[3], const std::vector<std::string>* ambiente);

// Waits for `pid` to end and reaps it. `colhido` is set, under `mu`, in the same critical section
// that reaps the child: while it is false the pid (and the process group of the same number) still
// belongs to our child, even as a zombie, so a kill made under `mu` can never reach a process that
// merely inherited the number.
void colherFilho(pid_t pid, std::mutex& mu, bool& colhido);

}  // namespace voq::plataforma
