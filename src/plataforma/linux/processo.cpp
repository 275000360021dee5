#include "plataforma/processo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace voq::plataforma {

struct naMesa::Estado {
    pid_t pid = -1;
    int leitura = -1;  // read end of the error pipe; owned by the draining thread once it runs
    SaidaDeErro saida;
    std::thread drenador;
    Sinal fim;

    // `colhido` is set, under `mu`, in the same critical section that reaps the child. While it is
    // false the pid (and the process group of the same number) still belongs to our child, even as
    // a zombie, so a kill can never reach a process that merely inherited the number.
    std::mutex mu;
    bool colhido = false;  // guarded by mu
    bool morto = false;    // guarded by mu: matar already ran

    void drenar() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(leitura, buf, sizeof buf);
            if (n > 0) {
                if (saida) saida(std::string_view(buf, static_cast<size_t>(n)));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(leitura);
        leitura = -1;
        // Wait without reaping first, so that the reap and `colhido` change together under mu.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard l(mu);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            colhido = true;
        }
        fim.levantar();
    }
};

naMesa::naMesa(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
naMesa::naMesa(naMesa&&) noexcept = default;
naMesa& naMesa::operator=(naMesa&& o) noexcept {
    if (this != &o) {
        matar();
        e_ = std::move(o.e_);
    }
    return *this;
}
naMesa::~naMesa() {
    matar();
}

const Sinal& naMesa::fim() const {
    return e_->fim;
}

void naMesa::matar() {
    if (!e_) return;
    {
        std::lock_guard l(e_->mu);
        if (e_->morto) return;
        e_->morto = true;
        // The whole group: a wrapper script's own children hold the pipe too, and the pipe's end
        // is what the draining thread waits for.
        if (!e_->colhido) {
            kill(-e_->pid, SIGKILL);
            kill(e_->pid, SIGKILL);  // in case the child left its group
        }
    }
    e_->fim.esperar();
    if (e_->drenador.joinable()) e_->drenador.join();
}

namespace {

Erro erroDoSistema(const std::string& quem, int codigo) {
    return Erro(quem + ": " + std::strerror(codigo));
}

}  // namespace

Resultado<naMesa> abrirNaMesa(const std::string& /*mesa*/, const std::string& programa,
                              const std::vector<std::string>& argumentos, SaidaDeErro saida) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) return erroDoSistema("pipe", errno);

    posix_spawn_file_actions_t acoes;
    posix_spawnattr_t atributos;
    posix_spawn_file_actions_init(&acoes);
    posix_spawnattr_init(&atributos);
    // stdin and stdout on the null device, stderr on the pipe, and nothing else: descriptors the
    // agent opened without O_CLOEXEC (sockets, files) must not leak into the encoder.
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&acoes, tubo[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    // A process group of its own, so that `matar` reaches whatever the child started; default
    // signal dispositions and an empty mask whatever the agent's threads had.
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
    close(tubo[1]);
    if (r != 0) {
        close(tubo[0]);
        return erroDoSistema("fork/exec " + programa, r);
    }

    auto e = std::make_shared<naMesa::Estado>();
    e->pid = pid;
    e->leitura = tubo[0];
    e->saida = std::move(saida);
    // The thread gets a plain pointer: `matar` (also from the destructor) joins it before the
    // state can go away.
    naMesa::Estado* bruto = e.get();
    e->drenador = std::thread([bruto] { bruto->drenar(); });
    return naMesa(std::move(e));
}

std::string mesaAtual() {
    return "Default";
}

std::string telaX() {
    const char* d = std::getenv("DISPLAY");
    return d ? d : "";
}

std::string acharNoCaminho(const std::string& nome) {
    const char* caminho = std::getenv("PATH");
    if (!caminho || nome.empty() || nome.find('/') != std::string::npos) return "";
    std::string_view resto(caminho);
    while (true) {
        const size_t fimParte = resto.find(':');
        const std::string_view pasta = resto.substr(0, fimParte);
        // Relative entries (and the empty one, meaning the current folder) are skipped: what they
        // point at depends on wherever the agent happens to stand.
        if (!pasta.empty() && pasta.front() == '/') {
            std::string c(pasta);
            c += '/';
            c += nome;
            struct stat st {};
            if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) return c;
        }
        if (fimParte == std::string_view::npos) break;
        resto.remove_prefix(fimParte + 1);
    }
    return "";
}

const char* sufixoExecutavel() {
    return "";
}

}  // namespace voq::plataforma
