#include "plataforma/instalacao.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plataforma/linux/filho.h"

extern char** environ;

namespace voq::plataforma {

Lugares lugaresInstalacao() {
    Lugares l;
    l.programa = "/opt/voq-pelumo";
    l.exe = "/opt/voq-pelumo/voq-pelumo";
    l.dados = "/var/lib/voq-pelumo";
    l.atalho = "/usr/share/applications/voq-pelumo.desktop";
    l.unidade = "/etc/systemd/system/voq-pelumo.service";
    l.icone = "/usr/share/icons/hicolor/192x192/apps/voq-pelumo.png";
    l.servico = "voq-pelumo";
    return l;
}

std::string juntar(const std::string& pasta, const std::string& nome) {
    if (pasta.empty()) return nome;
    return pasta.back() == '/' ? pasta + nome : pasta + "/" + nome;
}

std::string variavelDeAmbiente(const std::string& nome) {
    const char* v = std::getenv(nome.c_str());
    return v ? v : "";
}

namespace {

// Starts `argv[0]` (looked up on PATH) with the null device as standard input and `saida` as both
// standard output and standard error, nothing else inherited. Closes `saida`.
Resultado<pid_t> lancar(const std::vector<std::string>& args, int saida) {
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    if (saida >= 0) {
        posix_spawn_file_actions_adddup2(&acoes, saida, 1);
        posix_spawn_file_actions_adddup2(&acoes, saida, 2);
    } else {
        posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    posix_spawnattr_t atr;
    posix_spawnattr_init(&atr);
    sigset_t vazio, todos;
    sigemptyset(&vazio);
    sigfillset(&todos);
    posix_spawnattr_setflags(&atr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&atr, &vazio);
    posix_spawnattr_setsigdefault(&atr, &todos);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, argv[0], &acoes, &atr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&atr);
    if (saida >= 0) close(saida);
    if (r != 0) return erroDoSistema("exec: \"" + args[0] + "\"", r);
    return pid;
}

}  // namespace

Resultado<Execucao> executar(const std::string& programa, const std::vector<std::string>& argumentos) {
    int tubo[2];
    if (pipe2(tubo, O_CLOEXEC) != 0) return erroDoSistema("pipe", errno);
    std::vector<std::string> args{programa};
    args.insert(args.end(), argumentos.begin(), argumentos.end());
    auto pid = lancar(args, tubo[1]);
    if (!pid) {
        close(tubo[0]);
        return pid.erro();
    }
    Execucao x;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(tubo[0], buf, sizeof buf);
        if (n > 0)
            x.saida.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(tubo[0]);
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        x.ok = WEXITSTATUS(status) == 0;
        if (!x.ok) x.falha = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        x.falha = std::string("signal: ") + strsignal(WTERMSIG(status));
    }
    return x;
}

// Linux has no Windows service manager: the systemd unit is a file and systemctl calls.
struct Servicos::Estado {};
Servicos::Servicos() = default;
Servicos::~Servicos() = default;
static Erro semGerenciador() {
    return Erro("não há gerenciador de serviços do Windows neste sistema");
}
Erro Servicos::conectar() {
    return semGerenciador();
}
void Servicos::desconectar() {}
bool Servicos::abrir(const std::string&) {
    return false;
}
void Servicos::mandarParar() {}
bool Servicos::parado() {
    return true;
}
Erro Servicos::criar(const ConfigServico&) {
    return semGerenciador();
}
Erro Servicos::definirRecuperacao(const Recuperacao&) {
    return semGerenciador();
}
Erro Servicos::iniciar() {
    return semGerenciador();
}
Erro Servicos::apagar() {
    return semGerenciador();
}
void Servicos::fechar() {}

Erro escreverRegistro(const std::string&, const std::vector<ValorRegistro>&) {
    return Erro("não há registro do Windows neste sistema");
}
Erro apagarRegistro(const std::string&) {
    return Erro("não há registro do Windows neste sistema");
}

Erro protegerPasta(const std::string& pasta) {
    if (chown(pasta.c_str(), 0, 0) != 0) return erroDoSistema("chown " + pasta, errno);
    if (chmod(pasta.c_str(), 0700) != 0) return erroDoSistema("chmod " + pasta, errno);
    return {};
}

Elevacao pedirElevado(const std::string& programa, const std::string& parametros) {
    Elevacao el;
    auto pid = lancar({"pkexec", programa, parametros}, -1);
    if (!pid) {
        el.erro = pid.erro();
        return el;
    }
    el.fim = Elevacao::iniciada;
    // pkexec answers 126 when the person closed its dialog and 127 when the authorisation was not
    // given; anything else is the install run's own status, reported through its result file.
    struct Filho {
        pid_t pid = -1;
        bool colhido = false;
        ~Filho() {
            // Reaped here when it has ended; one still running is left to init.
            if (!colhido) waitpid(pid, nullptr, WNOHANG);
        }
    };
    auto f = std::make_shared<Filho>();
    f->pid = *pid;
    el.recusadaDepois = [f] {
        if (f->colhido) return false;
        int status = 0;
        if (waitpid(f->pid, &status, WNOHANG) != f->pid) return false;
        f->colhido = true;
        return WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
    };
    return el;
}

}  // namespace voq::plataforma
