// The service role under systemd, the console session from logind, and the agent started in it.

#include "plataforma/servico.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "comum/log.h"
#include "comum/posse.h"
#include "comum/tarefas.h"
#include "plataforma/linux/filho.h"
#include "plataforma/sistema.h"

extern char** environ;

namespace voq::plataforma {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSeat0 = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kIfSeat = "org.freedesktop.login1.Seat";
constexpr const char* kIfSessao = "org.freedesktop.login1.Session";
constexpr const char* kIfUsuario = "org.freedesktop.login1.User";

using Barramento = Posse<sd_bus, sd_bus_flush_close_unref>;
using MensagemBus = Posse<sd_bus_message, sd_bus_message_unref>;
using TextoC = Posse<char, ::free>;

// A failed bus call: logind's message when it sent one, else the system's text for the code.
Erro erroBus(int r, const sd_bus_error& e) {
    if (sd_bus_error_is_set(&e)) return Erro(std::string("logind: ") + (e.message ? e.message : e.name));
    return Erro(std::string("logind: ") + std::strerror(-r));
}

// One connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), opened on first use and
// again after a failure of the bus itself (the bus or logind may have been restarted). sd-bus
// objects are not thread-safe: every use is under `mu_`.
class Logind {
  public:
    static Logind& um() {
        static Logind l;
        return l;
    }

    // f(bus) -> Resultado<T>, run under the lock.
    template <class F>
    std::invoke_result_t<F, sd_bus*> com(F f) {
        std::lock_guard l(mu_);
        if (!bus_) {
            const int r = sd_bus_open_system(saida(bus_));
            if (r < 0) {
                bus_.reset();
                return Erro(std::string("logind: barramento do sistema: ") + std::strerror(-r));
            }
        }
        auto r = f(bus_.get());
        // An answer from logind (no such object or session) leaves the connection as it is; a
        // broken connection is dropped.
        if (!r && sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
        return r;
    }

  private:
    std::mutex mu_;
    Barramento bus_;  // guarded by mu_
};

Resultado<std::string> texto(sd_bus* bus, const std::string& caminho, const char* iface, const char* nome) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    AoSair liberar([&] { sd_bus_error_free(&e); });
    TextoC v;
    const int r = sd_bus_get_property_string(bus, kLogind, caminho.c_str(), iface, nome, &e, saida(v));
    if (r < 0) return erroBus(r, e);
    return std::string(v ? v.get() : "");
}

// A "(so)" or "(uo)" property: the first member as text, and the object path.
Resultado<std::pair<std::string, std::string>> parComCaminho(sd_bus* bus, const std::string& caminho,
                                                             const char* iface, const char* nome,
                                                             bool numero) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    AoSair liberar([&] { sd_bus_error_free(&e); });
    MensagemBus m;
    int r = sd_bus_get_property(bus, kLogind, caminho.c_str(), iface, nome, &e, saida(m),
                                numero ? "(uo)" : "(so)");
    std::pair<std::string, std::string> par;
    if (r >= 0) {
        const char* obj = nullptr;
        if (numero) {
            uint32_t u = 0;
            r = sd_bus_message_read(m.get(), "(uo)", &u, &obj);
            par.first = std::to_string(u);
        } else {
            const char* t = nullptr;
            r = sd_bus_message_read(m.get(), "(so)", &t, &obj);
            par.first = t ? t : "";
        }
        par.second = obj ? obj : "";
    }
    if (r < 0) return erroBus(r, e);
    return par;
}

// What the agent needs of a session.
struct DadosSessao {
    std::string display;
    uint32_t uid = 0;
    bool temUsuario = false;
    std::string pastaRuntime;  // the user's XDG runtime folder, when logind gives it
    uint32_t lider = 0;
};

Resultado<DadosSessao> lerSessao(const std::string& id) {
    return Logind::um().com([&](sd_bus* bus) -> Resultado<DadosSessao> {
        std::string caminho;
        {
            sd_bus_error e = SD_BUS_ERROR_NULL;
            AoSair liberar([&] { sd_bus_error_free(&e); });
            MensagemBus m;
            int r =
                sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "GetSession", &e, saida(m), "s", id.c_str());
            const char* obj = nullptr;
            if (r >= 0) r = sd_bus_message_read(m.get(), "o", &obj);
            if (r < 0) return erroBus(r, e);
            caminho = obj ? obj : "";
        }
        DadosSessao d;
        auto display = texto(bus, caminho, kIfSessao, "Display");
        if (!display) return display.erro();
        d.display = *display;
        // The user and the leader only help to find the X authority and the sound server.
        if (auto usuario = parComCaminho(bus, caminho, kIfSessao, "User", true); usuario) {
            d.uid = static_cast<uint32_t>(std::stoul(usuario->first));
            d.temUsuario = true;
            if (auto rt = texto(bus, usuario->second, kIfUsuario, "RuntimePath")) d.pastaRuntime = *rt;
        }
        // No leader only means one way fewer to find the X authority.
        sd_bus_error e = SD_BUS_ERROR_NULL;
        AoSair liberar([&] { sd_bus_error_free(&e); });
        (void)sd_bus_get_property_trivial(bus, kLogind, caminho.c_str(), kIfSessao, "Leader", &e, 'u',
                                          &d.lider);
        return d;
    });
}

// The value of `nome` in a process's environment, or empty. Read with read(2): the process may
// end while it is read (ESRCH), and a stream's buffer would throw from the middle of the read.
std::string variavelDe(pid_t pid, const std::string& nome) {
    std::string tudo;
    const int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char bloco[4096];
    for (;;) {
        const ssize_t n = read(fd, bloco, sizeof bloco);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {  // the process is gone: nothing half-read counts
            close(fd);
            return "";
        }
        if (n == 0) break;
        tudo.append(bloco, static_cast<size_t>(n));
    }
    close(fd);
    const std::string chave = nome + "=";
    size_t ini = 0;
    while (ini < tudo.size()) {
        size_t fim = tudo.find('\0', ini);
        if (fim == std::string::npos) fim = tudo.size();
        if (tudo.compare(ini, chave.size(), chave) == 0)
            return tudo.substr(ini + chave.size(), fim - ini - chave.size());
        ini = fim + 1;
    }
    return "";
}

bool existe(const std::string& caminho) {
    struct stat st {};
    return !caminho.empty() && stat(caminho.c_str(), &st) == 0;
}

std::string casaDe(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* r = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &r) != 0 || r == nullptr || pw.pw_dir == nullptr)
        return "";
    return pw.pw_dir;
}

// The X authority file of a session: the one its leader was given, else the one any of its
// processes has, else the user's ~/.Xauthority. Empty when none exists (a server without access
// control needs none).
std::string autoridadeX(const std::string& id, const DadosSessao& d) {
    if (d.lider > 1) {
        const std::string a = variavelDe(static_cast<pid_t>(d.lider), "XAUTHORITY");
        if (existe(a)) return a;
    }
    if (Posse<DIR, closedir> dir{opendir("/proc")}) {
        while (dirent* ent = readdir(dir.get())) {
            const pid_t pid = std::atoi(ent->d_name);
            if (pid <= 1) continue;
            TextoC sessao;
            if (sd_pid_get_session(pid, saida(sessao)) < 0 || !sessao || id != sessao.get()) continue;
            if (const std::string a = variavelDe(pid, "XAUTHORITY"); existe(a)) return a;
        }
    }
    if (d.temUsuario) {
        const std::string casa = casaDe(d.uid);
        if (!casa.empty() && existe(casa + "/.Xauthority")) return casa + "/.Xauthority";
    }
    return "";
}

// The service's environment for the agent: without systemd's notification and activation
// variables (they are the service's, not the agent's), with the session's display.
std::vector<std::string> ambienteDoAgente(const std::string& id, const DadosSessao& d) {
    static constexpr const char* kFora[] = {
        "NOTIFY_SOCKET=", "WATCHDOG_PID=",   "WATCHDOG_USEC=", "LISTEN_PID=",
        "LISTEN_FDS=",    "LISTEN_FDNAMES=", "DISPLAY=",       "XAUTHORITY="};
    std::vector<std::string> amb;
    std::string pulso;
    if (!d.pastaRuntime.empty() && existe(d.pastaRuntime + "/pulse/native"))
        pulso = "unix:" + d.pastaRuntime + "/pulse/native";
    for (char** v = environ; *v; ++v) {
        const std::string_view e(*v);
        bool tira = false;
        for (const char* f : kFora)
            tira = tira || e.rfind(f, 0) == 0;
        if (!pulso.empty())
            tira = tira || e.rfind("PULSE_SERVER=", 0) == 0 || e.rfind("PULSE_COOKIE=", 0) == 0;
        if (!tira) amb.emplace_back(e);
    }
    amb.push_back("DISPLAY=" + d.display);
    if (const std::string a = autoridadeX(id, d); !a.empty()) amb.push_back("XAUTHORITY=" + a);
    // The user's sound server, which the screen session's sound capture connects to.
    if (!pulso.empty()) {
        amb.push_back("PULSE_SERVER=" + pulso);
        const std::string cookie = d.temUsuario ? casaDe(d.uid) + "/.config/pulse/cookie" : "";
        if (existe(cookie)) amb.push_back("PULSE_COOKIE=" + cookie);
    }
    return amb;
}

// Agents whose process had not ended when they were let go: reaped later, so that none stays a
// zombie for the service's whole life.
std::mutex muPendentes;
std::vector<pid_t> pendentes;  // guarded by muPendentes

void colherPendentes() {
    std::lock_guard l(muPendentes);
    std::erase_if(pendentes, [](pid_t p) {
        int st = 0;
        return waitpid(p, &st, WNOHANG) != 0;
    });
}

// The agent's "job" is its process group: the agent leads it. Until the agent is reaped its pid,
// and so the group's id, cannot be taken by another process.
class AgenteLinux : public AgenteNaSessao {
  public:
    explicit AgenteLinux(pid_t pid) : pid_(pid) {}
    ~AgenteLinux() override {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            std::lock_guard l(muPendentes);
            pendentes.push_back(pid_);
        }
    }

    bool terminou() override {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // The agent alone: it ends its own children on its way out. Its pid is not reused before it
    // is reaped, so the signal cannot reach another process.
    void pedirParada() override {
        if (!fechado_) kill(pid_, SIGTERM);
    }

    void fecharJob() override {
        if (fechado_) return;
        fechado_ = true;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);  // in case the agent left its group
    }

    bool esperarFim(std::chrono::milliseconds limite) override {
        const auto fim = std::chrono::steady_clock::now() + limite;
        while (!terminou()) {
            if (std::chrono::steady_clock::now() >= fim) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    const pid_t pid_;
    bool fechado_ = false;
};

std::string ultimoErroConsole;  // used by the supervisor's thread only

}  // namespace

std::string sessaoDoConsole() {
    auto r = Logind::um().com([](sd_bus* bus) -> Resultado<std::string> {
        auto ativa = parComCaminho(bus, kSeat0, kIfSeat, "ActiveSession", false);
        if (!ativa) return ativa.erro();
        if (ativa->first.empty() || ativa->second.empty() || ativa->second == "/") return std::string();
        // Only a session with an X display can be shown (a text console or a bare Wayland session
        // cannot): for the agent the console then has no session. A session that went away
        // between the two reads is no session either.
        auto display = texto(bus, ativa->second, kIfSessao, "Display");
        if (!display) return std::string();
        return display->empty() ? std::string() : ativa->first;
    });
    if (!r) {
        if (r.erro().texto() != ultimoErroConsole) logar("console: " + r.erro().texto());
        ultimoErroConsole = r.erro().texto();
        return "";
    }
    ultimoErroConsole.clear();
    return *r;
}

Resultado<std::unique_ptr<AgenteNaSessao>> abrirNaSessao(const std::string& sessao,
                                                         const std::vector<std::string>& opcoes) {
    colherPendentes();
    auto d = lerSessao(sessao);
    if (!d) return d.erro();
    if (d->display.empty()) return Erro("sessão " + sessao + " sem tela X");
    // An update that replaced the program while the service runs leaves "<path> (deleted)" as our
    // own path; the agent is then the program that now stands at the path.
    std::string exe = caminhoDoExecutavel();
    if (constexpr std::string_view kApagado = " (deleted)"; exe.ends_with(kApagado))
        exe.resize(exe.size() - kApagado.size());
    if (exe.empty()) return Erro("caminho do programa desconhecido");
    std::vector<std::string> args = {"servir"};
    args.insert(args.end(), opcoes.begin(), opcoes.end());
    const std::vector<std::string> amb = ambienteDoAgente(sessao, *d);
    // Standard input on the null device; output and error where the service's go (the journal),
    // which is where the agent's lines before its own log opens belong.
    auto pid = lancar(exe, args, {kNulo, kHerdar, kHerdar}, &amb);
    if (!pid) return pid.erro();
    return std::unique_ptr<AgenteNaSessao>(std::make_unique<AgenteLinux>(*pid));
}

bool servirComoServico(const CorpoServico& corpo) {
    // systemd puts the pid of the process it executed into SYSTEMD_EXEC_PID; the agent and every
    // other descendant inherit the variable with a different pid of their own.
    const char* exec = std::getenv("SYSTEMD_EXEC_PID");
    if (!exec || std::strtol(exec, nullptr, 10) != getpid()) return false;

    // SIGTERM (systemctl stop, shut-down) and SIGINT become stop requests. They are blocked here,
    // before this role starts any thread, and taken by one thread of ours.
    sigset_t sinais;
    sigemptyset(&sinais);
    sigaddset(&sinais, SIGTERM);
    sigaddset(&sinais, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

    Fila<PedidoServico> pedidos(16);
    std::mutex mu;
    StatusServico atual;  // guarded by mu
    std::atomic<bool> acabou = false;
    std::thread vigia([&] {
        for (;;) {
            int s = 0;
            if (sigwait(&sinais, &s) != 0) continue;
            if (acabou) return;
            std::lock_guard l(mu);
            pedidos.oferecer({kControleParar, atual});
        }
    });
    const RelatarStatus relatar = [&](const StatusServico& s) {
        {
            std::lock_guard l(mu);
            atual = s;
        }
        if (s.estado == kServicoRodando)
            sd_notify(0, "READY=1\nSTATUS=mantendo o agente na sessão do console");
        else if (s.estado == kServicoParando)
            sd_notify(0, "STOPPING=1");
    };
    corpo(pedidos, relatar);

    // The signal thread ends on a signal of our own; the signals stay blocked, so that one more
    // SIGTERM now cannot change the exit code.
    acabou = true;
    pthread_kill(vigia.native_handle(), SIGTERM);
    vigia.join();
    return true;
}

}  // namespace voq::plataforma
