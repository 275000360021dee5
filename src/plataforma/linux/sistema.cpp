#include "plataforma/sistema.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

namespace voq::plataforma {

// Linux has no process-wide DPI switch: X11 reports physical pixels already.
void tornarCienteDpi() {}

bool processoElevado() {
    return geteuid() == 0;
}

std::string nomeDoComputador() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

bool caixaGtk(const std::string& texto, unsigned icone, bool pergunta, bool& resposta);  // janela.cpp

void caixa(const std::string& texto, unsigned icone) {
    // A GTK dialog when a display exists; otherwise standard error, which is where a person
    // starting the program from a terminal looks.
    bool ok = false;
    if (caixaGtk(texto, icone, false, ok)) return;
    std::fprintf(stderr, "VOQ Pelumo: %s\n", texto.c_str());
}

void relancarElevado(const std::string& parametros) {
    std::string exe = caminhoDoExecutavel();
    if (exe.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execlp("pkexec", "pkexec", exe.c_str(), parametros.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

size_t limiteDeDescritores() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<size_t>(r.rlim_cur);
}

std::string caminhoDoExecutavel() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace voq::plataforma
