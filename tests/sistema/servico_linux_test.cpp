// The service role on Linux with real parts: the built executable run as systemd would run it
// (SYSTEMD_EXEC_PID = its pid, a notification socket), a private system bus with python-dbusmock's
// logind template as the seat and its sessions, and the real agent in test mode against
// voq-encontro, all on loopback. The test switches seat0's active session, kills the agent, leaves
// the console without a session, makes logind answer with an unknown session and stops the
// service (which asks the agent to stop first), and prints the times it measured.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "apoio/arquivo.h"
#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "processo.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

const std::string kPython = "/usr/bin/python3";  // Debian's, where python3-dbusmock lives
const std::string kLogind = std::string(VOQ_FONTES) + "/tests/sistema/logind.py";

std::string ler(const fs::path& p) {
    return voq::teste::lerTudo(p);
}

// NUL-separated /proc entries (cmdline, environ) as a list.
std::vector<std::string> partes(const std::string& s) {
    std::vector<std::string> r;
    std::stringstream ss(s);
    std::string p;
    while (std::getline(ss, p, '\0'))
        r.push_back(p);
    return r;
}

std::string variavel(pid_t pid, const std::string& nome) {
    for (const std::string& e : partes(ler("/proc/" + std::to_string(pid) + "/environ")))
        if (e.rfind(nome + "=", 0) == 0) return e.substr(nome.size() + 1);
    return "<ausente>";
}

// The process's start, in clock ticks since boot (field 22 of /proc/PID/stat).
long long inicioDe(pid_t pid) {
    const std::string st = ler("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss(st.substr(st.rfind(')') + 2));
    std::string campo;
    for (int i = 3; i <= 22 && ss >> campo; ++i) {
    }
    return std::atoll(campo.c_str());
}

bool vivo(pid_t pid) {
    const std::string st = ler("/proc/" + std::to_string(pid) + "/stat");
    return !st.empty() && st[st.rfind(')') + 2] != 'Z';
}

template <class F>
auto ate(F f, std::chrono::milliseconds limite) -> decltype(f()) {
    return voq::teste::esperarValor(f, limite);
}

double segundos(Relogio::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A child of the test, ended (SIGKILL) and reaped by the destructor if still there.
struct Filho {
    pid_t pid = -1;
    int saida = -1;  // read end of its standard output, when asked for
    Filho() = default;
    Filho(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& erro,
          bool comSaida = false) {
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        int tubo[2] = {-1, -1};
        if (comSaida && pipe2(tubo, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&fa, tubo[1], 1);
            saida = tubo[0];
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, erro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        posix_spawn_file_actions_addopen(&fa, 2, erro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (tubo[1] >= 0) close(tubo[1]);
    }
    Filho(Filho&& o) noexcept : pid(std::exchange(o.pid, -1)), saida(std::exchange(o.saida, -1)) {}
    Filho& operator=(Filho&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(saida, o.saida);
        return *this;
    }
    ~Filho() {
        if (saida >= 0) close(saida);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The first line of its standard output, within `limite`.
    std::string linha(std::chrono::milliseconds limite) {
        std::string s;
        const auto fim = Relogio::now() + limite;
        while (s.find('\n') == std::string::npos && Relogio::now() < fim) {
            pollfd pf{saida, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(saida, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s.substr(0, s.find('\n'));
    }
    // Waits for the end; the exit code, or -1 (killed, or still running after `limite`).
    int esperar(std::chrono::milliseconds limite) {
        int st = 0;
        const pid_t r = ate([&] { return waitpid(pid, &st, WNOHANG); }, limite);
        if (r != pid) return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// A loopback port nobody listens on now.
int portaLivre() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in en{};
    en.sin_family = AF_INET;
    en.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof en;
    bind(s, reinterpret_cast<sockaddr*>(&en), sizeof en);
    getsockname(s, reinterpret_cast<sockaddr*>(&en), &n);
    close(s);
    return ntohs(en.sin_port);
}

struct Agente {
    pid_t pid = 0;
    long long inicio = 0;
    Relogio::time_point visto;
    explicit operator bool() const { return pid > 0; }
};

class ServicoLinux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kPython.c_str(), X_OK) != 0 ||
            voq::teste::rodar({kPython, "-c", "import dbusmock"}).codigo != 0)
            GTEST_SKIP() << "sem python3-dbusmock (scripts/instalar-dependencias)";
        temp_.emplace("voq-servico");
        pasta = temp_->caminho();
        ASSERT_FALSE(pasta.empty());
        erro = (pasta / "filhos.err").string();
        barramento = "unix:path=" + (pasta / "sistema.sock").string();
        baseEnv = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                   "LANG=C.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS=" + barramento};

        bus =
            Filho({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + barramento},
                  baseEnv, erro);
        ASSERT_TRUE(ate([&] { return fs::exists(pasta / "sistema.sock"); }, 10s));
        std::vector<std::string> envMock = baseEnv;
        envMock.push_back("DISPLAY=");
        mock = Filho({kPython, "-m", "dbusmock", "--system", "--template", "logind"}, envMock, erro);
        ASSERT_EQ(logind({"esperar"}), 0) << ler(erro);

        encontro = Filho({std::string(VOQ_BINARIOS) + "/ferramentas/encontro/voq-encontro", "--porta", "0"},
                         baseEnv, erro, true);
        base = encontro.linha(10s);
        ASSERT_EQ(base.rfind("http://", 0), 0u) << base << ler(erro);
    }

    void TearDown() override {
        servico = Filho();
        encontro = Filho();
        mock = Filho();
        bus = Filho();
        lider = Filho();
        if (!pasta.empty()) {
            if (HasFailure()) std::cerr << "--- saída dos processos:\n" << ler(erro);
        }
    }

    int logind(const std::vector<std::string>& args) {
        std::vector<std::string> a = {kPython, kLogind};
        a.insert(a.end(), args.begin(), args.end());
        return voq::teste::rodar(a, {"DBUS_SYSTEM_BUS_ADDRESS=" + barramento}).codigo;
    }

    // The agents the service runs now (its children with the word "servir").
    std::vector<pid_t> agentes() {
        std::vector<pid_t> r;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const pid_t pid = std::atoi(e.path().filename().c_str());
            if (pid <= 0) continue;
            const std::string st = ler(e.path() / "stat");
            if (st.empty() || st[st.rfind(')') + 2] == 'Z') continue;
            std::stringstream ss(st.substr(st.rfind(')') + 4));
            pid_t pai = 0;
            ss >> pai;
            if (pai != servico.pid) continue;
            const auto args = partes(ler(e.path() / "cmdline"));
            if (args.size() >= 2 && args[1] == "servir") r.push_back(pid);
        }
        return r;
    }

    // Waits for the one agent that is not `antigo`, and checks it is alone.
    Agente novoAgente(pid_t antigo, std::chrono::milliseconds limite) {
        Agente a;
        a.pid = ate(
            [&]() -> pid_t {
                for (pid_t p : agentes())
                    if (p != antigo) return p;
                return 0;
            },
            limite);
        a.visto = Relogio::now();
        if (a) {
            a.inicio = inicioDe(a.pid);
            // Found between fork and exec, the child still has the service's command line and
            // environment: wait for the exec (every session of this test has a display).
            ate([&] { return variavel(a.pid, "DISPLAY") != "<ausente>"; }, 2000ms);
        }
        return a;
    }

    // Messages on the service's notification socket so far.
    std::string notificacoes() {
        std::string r;
        char buf[512];
        for (;;) {
            const ssize_t n = recv(notificacao, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            r.append(buf, static_cast<size_t>(n));
            r += '\n';
        }
        return r;
    }

    std::optional<voq::teste::PastaTemp> temp_;
    fs::path pasta;
    std::string erro, barramento, base;
    std::vector<std::string> baseEnv;
    Filho bus, mock, encontro, servico, lider;
    int notificacao = -1;
};

TEST_F(ServicoLinux, MantemOAgenteNaSessaoAtivaDoLogind) {
    const long tique = sysconf(_SC_CLK_TCK);
    const fs::path dados = pasta / "ProgramData" / "VOQ Pelumo";
    fs::create_directories(dados);
    std::ofstream(dados / "servico.log") << "linhas da execução anterior\n";
    const std::string autoridade = (pasta / "Xauthority-ana").string();
    std::ofstream(autoridade) << "x";

    // Ana's session, led by a process whose environment names her X authority file.
    std::vector<std::string> envLider = baseEnv;
    envLider.push_back("XAUTHORITY=" + autoridade);
    lider = Filho({"/bin/sleep", "300"}, envLider, erro);
    ASSERT_EQ(logind({"sessao", "c1", "1000", "ana", ":71", std::to_string(lider.pid)}), 0);

    // The service as systemd starts it: SYSTEMD_EXEC_PID is its own pid (the shell execs into
    // it), with a notification socket; the agent's options point it at voq-encontro.
    const std::string socketNotif = (pasta / "notify.sock").string();
    notificacao = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un end{};
    end.sun_family = AF_UNIX;
    std::snprintf(end.sun_path, sizeof end.sun_path, "%s", socketNotif.c_str());
    ASSERT_EQ(bind(notificacao, reinterpret_cast<sockaddr*>(&end), sizeof end), 0);
    const int porta = portaLivre();
    std::vector<std::string> envServico = baseEnv;
    envServico.push_back("ProgramData=" + (pasta / "ProgramData").string());
    envServico.push_back("NOTIFY_SOCKET=" + socketNotif);
    envServico.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
    const auto t0 = Relogio::now();
    servico =
        Filho({"/bin/sh", "-c", "exec env SYSTEMD_EXEC_PID=$$ \"$0\" \"$@\"", voq::teste::exe(), "servir",
               "-dev", base, "-dados", (pasta / "agente").string(), "-porta", std::to_string(porta)},
              envServico, erro);
    ASSERT_GT(servico.pid, 0);

    // 1. The first start, on the first tick, in c1 with its display and X authority; a working
    //    agent (its page answers on the port given).
    Agente a1 = novoAgente(0, 5s);
    ASSERT_TRUE(a1) << ler(erro);
    const double partida = segundos(a1.visto - t0);
    EXPECT_EQ(variavel(a1.pid, "DISPLAY"), ":71");
    EXPECT_EQ(variavel(a1.pid, "XAUTHORITY"), autoridade);
    EXPECT_EQ(variavel(a1.pid, "NOTIFY_SOCKET"), "<ausente>");
    EXPECT_TRUE(ate(
        [&] {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in en{};
            en.sin_family = AF_INET;
            en.sin_port = htons(static_cast<uint16_t>(porta));
            en.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = connect(s, reinterpret_cast<sockaddr*>(&en), sizeof en) == 0;
            close(s);
            return ok;
        },
        10s))
        << "a página do agente não respondeu";
    EXPECT_NE(notificacoes().find("READY=1"), std::string::npos);
    EXPECT_EQ(ler(dados / "servico.log").find("anterior"), std::string::npos);

    // 2. Another user's session becomes the active one: the old agent is killed and a new one
    //    starts there (the previous start is more than 3 s ago by now).
    std::this_thread::sleep_for(2500ms);
    const auto tTroca = Relogio::now();
    ASSERT_EQ(logind({"sessao", "c2", "1001", "bia", ":72", "1"}), 0);
    Agente a2 = novoAgente(a1.pid, 5s);
    ASSERT_TRUE(a2);
    const double troca = segundos(a2.visto - tTroca);
    EXPECT_FALSE(vivo(a1.pid));
    EXPECT_EQ(variavel(a2.pid, "DISPLAY"), ":72");
    EXPECT_EQ(agentes().size(), 1u);

    // 3. A crash right after a start: the next start waits until 3 s after the previous one.
    const auto tMorte1 = Relogio::now();
    kill(a2.pid, SIGKILL);
    Agente a3 = novoAgente(a2.pid, 6s);
    ASSERT_TRUE(a3);
    const double reinicioCedo = segundos(a3.visto - tMorte1);
    const double espaco = static_cast<double>(a3.inicio - a2.inicio) / static_cast<double>(tique);
    EXPECT_GE(espaco, 2.98) << "partidas mais próximas que 3 s";

    // 4. A crash long after the start: replaced on the next tick.
    std::this_thread::sleep_for(3500ms);
    const auto tMorte2 = Relogio::now();
    kill(a3.pid, SIGKILL);
    Agente a4 = novoAgente(a3.pid, 5s);
    ASSERT_TRUE(a4);
    const double reinicio = segundos(a4.visto - tMorte2);
    EXPECT_LE(reinicio, 2.5) << "a queda não foi notada dentro de 1 s";

    // 5. No session on the console: the agent is killed and none starts; then c1 comes back.
    std::this_thread::sleep_for(3000ms);
    ASSERT_EQ(logind({"nenhuma"}), 0);
    EXPECT_TRUE(ate([&] { return !vivo(a4.pid); }, 3s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(agentes().empty());
    ASSERT_EQ(logind({"ativar", "c1"}), 0);
    Agente a5 = novoAgente(0, 5s);
    ASSERT_TRUE(a5);
    EXPECT_EQ(variavel(a5.pid, "DISPLAY"), ":71");

    // 6. The active session disappears from logind altogether: the agent is killed, nothing is
    //    started, the service goes on.
    std::this_thread::sleep_for(3000ms);
    ASSERT_EQ(logind({"remover", "c1"}), 0);
    EXPECT_TRUE(ate([&] { return !vivo(a5.pid); }, 3s));
    ASSERT_EQ(logind({"ativar", "c2"}), 0);
    Agente a6 = novoAgente(a5.pid, 5s);
    ASSERT_TRUE(a6);

    // 7. An active session whose id logind does not know: the start fails, "abrir:" and logind's
    //    error go to servico.log, tried again every 3 s and no sooner; then c2 again.
    const auto abrires = [&] {
        std::istringstream in(ler(dados / "servico.log"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.find(" abrir: logind: ") != std::string::npos;
        return n;
    };
    ASSERT_EQ(logind({"ativar", "c9", "/org/freedesktop/login1/session/c2"}), 0);
    EXPECT_TRUE(ate([&] { return !vivo(a6.pid); }, 3s));
    EXPECT_TRUE(ate([&] { return abrires() >= 1; }, 6s)) << ler(dados / "servico.log");
    std::this_thread::sleep_for(3500ms);
    EXPECT_GE(abrires(), 2);
    EXPECT_LE(abrires(), 3) << "partidas que falham mais depressa que a cada 3 s";
    EXPECT_TRUE(agentes().empty());
    ASSERT_EQ(logind({"ativar", "c2"}), 0);
    Agente a7 = novoAgente(a6.pid, 5s);
    ASSERT_TRUE(a7);

    // 8. SIGTERM: an orderly stop, exit code 0, the agent asked to stop (its SIGTERM) and ended
    //    before its group was killed, the agent and its process group gone.
    const auto tParada = Relogio::now();
    kill(servico.pid, SIGTERM);
    EXPECT_EQ(servico.esperar(8s), 0);
    const double parada = segundos(Relogio::now() - tParada);
    EXPECT_FALSE(vivo(a7.pid));
    EXPECT_NE(kill(-a7.pid, 0), 0) << "sobrou processo no grupo do agente";
    EXPECT_NE(notificacoes().find("STOPPING=1"), std::string::npos);
    EXPECT_NE(ler(dados / "servico.log").find(" parada: o agente terminou a pedido\n"), std::string::npos)
        << ler(dados / "servico.log");

    std::printf(
        "serviço: primeiro agente %.2f s após a partida; troca de sessão %.2f s; "
        "reinício após queda logo depois da partida %.2f s (partidas a %.2f s); "
        "reinício após queda %.2f s; parada %.2f s\n",
        partida, troca, reinicioCedo, espaco, reinicio, parada);
}

}  // namespace
