#include "plataforma/janela.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "plataforma/sistema.h"

namespace voq::plataforma {

void abrirJanelaNaSessao(const std::string& palavra) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls
    // are allowed, since other threads of the agent may hold locks (malloc's among them).
    const std::string exe = caminhoDoExecutavel();
    if (exe.empty()) return;
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(palavra.c_str()), nullptr};

    // Double fork: the window is adopted by init and never becomes our zombie, while the
    // intermediate child is waited for here exactly once.
    const pid_t filho = fork();
    if (filho < 0) return;
    if (filho == 0) {
        setsid();
        const pid_t neto = fork();
        if (neto != 0) _exit(neto < 0 ? 1 : 0);
        const int nulo = open("/dev/null", O_RDONLY);
        if (nulo >= 0) {
            dup2(nulo, STDIN_FILENO);
            if (nulo > STDERR_FILENO) close(nulo);
        }
        // The agent's sockets and files are not the window's business.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(exe.c_str(), argv);
        _exit(127);
    }
    int estado = 0;
    while (waitpid(filho, &estado, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace voq::plataforma
