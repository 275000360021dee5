#include "plataforma/linux/filho.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace voq::plataforma {

Erro erroDoSistema(const std::string& quem, int codigo) {
    return Erro(quem + ": " + std::strerror(codigo));
}

Resultado<pid_t> lancarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                             int alvo, int doFilho) {
    posix_spawn_file_actions_t acoes;
    posix_spawnattr_t atributos;
    posix_spawn_file_actions_init(&acoes);
    posix_spawnattr_init(&atributos);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == alvo)
            posix_spawn_file_actions_adddup2(&acoes, doFilho, fd);
        else
            posix_spawn_file_actions_addopen(&acoes, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    sigset_t vazio, todos;
    sigemptyset(&vazio);
    sigfillset(&todos);
    posix_spawnattr_setflags(&atributos,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&atributos, 0);
    posix_spawnattr_setsigmask(&atributos, &vazio);
    posix_spawnattr_setsigdefault(&atributos, &todos);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (const std::string& a : argumentos)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int r = posix_spawnp(&pid, programa.c_str(), &acoes, &atributos, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&atributos);
    close(doFilho);
    if (r != 0) return erroDoSistema("fork/exec " + programa, r);
    return pid;
}

void colherFilho(pid_t pid, std::mutex& mu, bool& colhido) {
    // Wait without reaping first, so that the reap and `colhido` change together under mu.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard l(mu);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    colhido = true;
}

}  // namespace voq::plataforma
