#include "plataforma/linux/filho.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace voq::plataforma {

namespace {

// posix_spawnp's lookup, done before the fork: a name with a slash is taken as it is; otherwise
// the entries of PATH in order (an empty entry is the current folder; no PATH means the system's
// default), the first regular file we may execute.
std::string resolver(const std::string& programa, int& erro) {
    erro = 0;
    if (programa.empty()) {
        erro = ENOENT;
        return "";
    }
    if (programa.find('/') != std::string::npos) return programa;
    const char* p = std::getenv("PATH");
    std::string_view resto(p ? p : "/bin:/usr/bin");
    erro = ENOENT;
    for (;;) {
        const size_t fim = resto.find(':');
        std::string c(resto.substr(0, fim));
        c = c.empty() ? programa : c + "/" + programa;
        struct stat st {};
        if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(c.c_str(), X_OK) == 0) return c;
            erro = EACCES;
        }
        if (fim == std::string_view::npos) break;
        resto.remove_prefix(fim + 1);
    }
    return "";
}

// A descriptor moved to 3 or above (so that the dup2 calls onto 0-2 cannot clobber it), close-on-exec.
// Async-signal-safe.
int acima(int fd) {
    if (fd > 2) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

Erro erroDoSistema(const std::string& quem, int codigo) {
    return Erro(quem + ": " + std::strerror(codigo));
}

Resultado<pid_t> lancar(const std::string& programa, const std::vector<std::string>& argumentos,
                        const int (&padroes)[3], const std::vector<std::string>* ambiente) {
    // Everything the child needs is made before the fork: after it, the child may only make
    // async-signal-safe calls, since other threads of the agent may hold locks (malloc's among them).
    int erro = 0;
    const std::string caminho = resolver(programa, erro);
    if (caminho.empty()) return erroDoSistema("fork/exec " + programa, erro);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programa.c_str()));
    for (const std::string& a : argumentos)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (ambiente) {
        for (const std::string& v : *ambiente)
            envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
    }
    char** const env = ambiente ? envp.data() : environ;

    const int nulo = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nulo < 0) return erroDoSistema("open /dev/null", errno);
    // The child writes its errno here when the exec fails; a successful exec closes it empty.
    int aviso[2];
    if (pipe2(aviso, O_CLOEXEC) != 0) {
        erro = errno;
        close(nulo);
        return erroDoSistema("pipe", erro);
    }
    const pid_t pai = getpid();

    // _Fork: fork without the atfork handlers, which are not async-signal-safe.
    const pid_t pid = _Fork();
    if (pid == 0) {
        // 1. Dies with its parent, also on SIGKILL of the parent. The death signal follows the
        //    thread that forked; the starter ends its children before that thread ends anyway. If
        //    the parent died before the signal was armed, the parent is no longer ours: give up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != pai) _exit(127);
        // 2. Its own process group, so that a kill of the group reaches whatever it starts.
        setpgid(0, 0);
        // 3. Default dispositions and an empty mask, whatever the parent's threads had.
        struct sigaction padrao {};
        padrao.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            sigaction(s, &padrao, nullptr);  // SIGKILL, SIGSTOP and the C library's own refuse
        sigset_t vazio;
        sigemptyset(&vazio);
        sigprocmask(SIG_SETMASK, &vazio, nullptr);
        // 4. Standard descriptors; nothing else survives the exec. Every descriptor to keep is
        //    first moved above 2, so that no dup2 onto 0-2 overwrites another one.
        int fd[3];
        for (int i = 0; i < 3; ++i) {
            fd[i] = padroes[i] == kHerdar ? i : acima(padroes[i] == kNulo ? nulo : padroes[i]);
            if (fd[i] < 0) _exit(127);
        }
        const int a = acima(aviso[1]);
        if (a < 0) _exit(127);
        for (int i = 0; i < 3; ++i)
            if (padroes[i] != kHerdar && dup2(fd[i], i) < 0) _exit(127);
        if (a > 3) close_range(3, static_cast<unsigned>(a) - 1, 0);
        close_range(static_cast<unsigned>(a) + 1, ~0U, 0);
        execve(caminho.c_str(), argv.data(), env);
        const int e = errno;
        (void)!write(a, &e, sizeof e);
        _exit(127);
    }
    erro = errno;
    close(aviso[1]);
    close(nulo);
    if (pid < 0) {
        close(aviso[0]);
        return erroDoSistema("fork/exec " + programa, erro);
    }
    int doExec = 0;
    ssize_t n;
    while ((n = read(aviso[0], &doExec, sizeof doExec)) < 0 && errno == EINTR) {
    }
    close(aviso[0]);
    if (n > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return erroDoSistema("fork/exec " + programa, doExec);
    }
    return pid;
}

Resultado<pid_t> lancarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                             int alvo, int doFilho) {
    int padroes[3] = {kNulo, kNulo, kNulo};
    padroes[alvo] = doFilho;
    auto r = lancar(programa, argumentos, padroes, nullptr);
    close(doFilho);
    return r;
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
