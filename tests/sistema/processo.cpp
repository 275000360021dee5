#include "processo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace voq::teste {

std::string exe() {
    return std::string(VOQ_BINARIOS) + "/voq-pelumo";
}

Saida rodar(const std::vector<std::string>& args, const std::vector<std::string>& ambiente, double segundos) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        bool tirar = false;
        for (auto& a : ambiente)
            if (s.substr(0, s.find('=') + 1) == a.substr(0, a.find('=') + 1)) tirar = true;
        if (!tirar) env.push_back(s);
    }
    for (auto& a : ambiente)
        if (a.back() != '=') env.push_back(a);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    Saida s;
    if (r != 0) {
        close(p[0]);
        return s;
    }
    auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    char buf[4096];
    bool fimDaSaida = false;
    for (;;) {
        auto resta =
            std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
        if (resta.count() <= 0) break;
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, int(resta.count())) <= 0) break;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) {
            fimDaSaida = true;
            break;
        }
        s.erro.append(buf, size_t(n));
    }
    close(p[0]);
    int st = 0;
    // Standard error closed: the child is exiting, so wait for it; otherwise time is up.
    if (waitpid(pid, &st, fimDaSaida ? 0 : WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return s;
    }
    s.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return s;
}

}  // namespace voq::teste
