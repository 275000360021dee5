#include "plataforma/processo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "plataforma/linux/filho.h"

namespace voq::plataforma {

struct naMesa::Estado {
    pid_t pid = -1;
    int leitura = -1;  // read end of the error pipe; owned by the draining thread once it runs
    SaidaDeErro saida;
    std::thread drenador;
    Sinal fim;

    // `colhido` is set by colherFilho, under `mu`: while it is false a kill under `mu` reaches our
    // child (or its group) and no process that merely inherited the number.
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
        colherFilho(pid, mu, colhido);
        fim.levantar();
    }
};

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

Resultado<naMesa> abrirNaMesa(const std::string& /*mesa*/, const std::string& programa,
                              const std::vector<std::string>& argumentos, SaidaDeErro saida) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) return erroDoSistema("pipe", errno);

    // stdin and stdout on the null device, stderr on the pipe.
    auto pid = lancarFilho(programa, argumentos, 2, tubo[1]);
    if (!pid) {
        close(tubo[0]);
        return pid.erro();
    }

    auto e = std::make_shared<naMesa::Estado>();
    e->pid = *pid;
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
