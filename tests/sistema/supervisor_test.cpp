// The service's supervisor: tick sequences against a fake console, a fake agent starter and a fake
// clock (the decisions), then the service's body with its status reports, requests and log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "apoio/arquivo.h"
#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "comum/log.h"
#include "sistema/servico/supervisor.h"

namespace voq::sistema {
namespace {

using namespace std::chrono_literals;
using plataforma::AgenteNaSessao;

// What happened to the fake agents, in order, as words: "inicia 1", "pede" (asked to stop),
// "mata" (its job closed), "falha"; and the limits of the waits for their end, in ms.
struct Registro {
    std::mutex mu;
    std::vector<std::string> acoes;
    std::vector<long long> esperas;
    void anotar(std::string a) {
        std::lock_guard l(mu);
        acoes.push_back(std::move(a));
    }
    std::vector<std::string> tirar() {
        std::lock_guard l(mu);
        return std::exchange(acoes, {});
    }
    std::vector<long long> tirarEsperas() {
        std::lock_guard l(mu);
        return std::exchange(esperas, {});
    }
    bool tem(const std::string& a) {
        std::lock_guard l(mu);
        return std::find(acoes.begin(), acoes.end(), a) != acoes.end();
    }
};

struct AgenteFalso : AgenteNaSessao {
    Registro& reg;
    std::shared_ptr<std::atomic<bool>> fim;  // the process has ended
    bool teimoso = false;                    // does not end when its job is closed
    bool surdo = false;                      // does not end when asked to stop
    bool jobFechado = false;
    AgenteFalso(Registro& r, std::shared_ptr<std::atomic<bool>> f, bool t, bool s)
        : reg(r), fim(std::move(f)), teimoso(t), surdo(s) {}
    bool terminou() override { return *fim; }
    void pedirParada() override {
        reg.anotar("pede");
        if (!surdo) *fim = true;
    }
    void fecharJob() override {
        if (jobFechado) return;
        jobFechado = true;
        reg.anotar("mata");
        if (!teimoso) *fim = true;
    }
    bool esperarFim(Milis limite) override {
        {
            std::lock_guard l(reg.mu);
            reg.esperas.push_back(limite.count());
        }
        return *fim;
    }
};

// The fakes around one supervisor. The clock moves only when the test says so.
struct Banco {
    Registro reg;
    Momento t0 = std::chrono::steady_clock::time_point{} + 100h;
    Momento agora = t0;
    std::string console;
    std::string proximaFalha;  // the next start fails with this text
    bool proximoTeimoso = false;
    bool proximoSurdo = false;
    std::shared_ptr<std::atomic<bool>> ultimo;  // the last agent started: its "ended" flag
    std::vector<Momento> inicios;               // every attempt, failed or not
    std::function<Momento()> relogio = [this] { return agora; };
    std::vector<std::string> linhas;  // the log

    AmbienteSupervisor ambiente() {
        AmbienteSupervisor a;
        a.sessaoDoConsole = [this] { return console; };
        a.agora = [this] { return relogio(); };
        a.logar = [this](std::string_view l) { linhas.emplace_back(l); };
        a.abrirNaSessao = [this](const std::string& s) -> Resultado<std::unique_ptr<AgenteNaSessao>> {
            inicios.push_back(relogio());
            if (!proximaFalha.empty()) {
                reg.anotar("falha");
                return Erro(std::exchange(proximaFalha, ""));
            }
            reg.anotar("inicia " + s);
            ultimo = std::make_shared<std::atomic<bool>>(false);
            return std::unique_ptr<AgenteNaSessao>(std::make_unique<AgenteFalso>(
                reg, ultimo, std::exchange(proximoTeimoso, false), std::exchange(proximoSurdo, false)));
        };
        return a;
    }
};

// Before a tick: what the world does.
enum class Antes { nada, morre, falha, teimoso, surdo };

struct Passo {
    int ms;              // the tick's moment since the service started
    const char* sessao;  // the console's session at that tick ("" = none)
    Antes antes;
    const char* faz;  // what the tick did, the actions joined by ", "
};

// The service's end after the ticks, when a case looks at it.
struct Fim {
    const char* faz = nullptr;  // the actions of parar(); null: not looked at
    bool morreAntes = false;    // the agent ends on its own just before
    std::vector<long long> esperas;
    const char* linha = nullptr;  // what it logs, if anything
};

struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    Fim fim = {};
};

std::string juntar(const std::vector<std::string>& v) {
    std::string r;
    for (const auto& s : v)
        r += (r.empty() ? "" : ", ") + s;
    return r;
}

const Caso kCasos[] = {
    {"a primeira partida vem no primeiro tique e depois nada muda",
     {{1000, "1", Antes::nada, "inicia 1"}, {2000, "1", Antes::nada, ""}, {3000, "1", Antes::nada, ""}}},
    {"ninguém no console: nada parte até uma sessão chegar",
     {{1000, "", Antes::nada, ""}, {2000, "", Antes::nada, ""}, {3000, "1", Antes::nada, "inicia 1"}}},
    {"agente morto logo depois de partir: notado no tique seguinte, nova partida 3 s após a anterior",
     {{1000, "1", Antes::nada, "inicia 1"},
      {2000, "1", Antes::morre, "mata"},
      {3000, "1", Antes::nada, ""},
      {4000, "1", Antes::nada, "inicia 1"}}},
    {"agente morto muito depois: trocado no mesmo tique",
     {{1000, "1", Antes::nada, "inicia 1"},
      {9000, "1", Antes::nada, ""},
      {10000, "1", Antes::morre, "mata, inicia 1"}}},
    {"troca de usuário: o velho morre e o novo parte na nova sessão",
     {{1000, "1", Antes::nada, "inicia 1"},
      {8000, "2", Antes::nada, "mata, inicia 2"},
      {9000, "2", Antes::nada, ""}}},
    {"troca logo depois da partida: a nova espera os 3 s",
     {{1000, "1", Antes::nada, "inicia 1"},
      {2000, "2", Antes::nada, "mata"},
      {3000, "2", Antes::nada, ""},
      {4000, "2", Antes::nada, "inicia 2"}}},
    {"vai e volta entre sessões mais depressa que o espaçamento",
     {{1000, "1", Antes::nada, "inicia 1"},
      {2000, "2", Antes::nada, "mata"},
      {3000, "1", Antes::nada, ""},
      {4000, "2", Antes::nada, "inicia 2"},
      {5000, "1", Antes::nada, "mata"},
      {6000, "2", Antes::nada, ""},
      {7000, "2", Antes::nada, "inicia 2"}}},
    {"console sem sessão mata o agente e nada parte até uma voltar",
     {{1000, "1", Antes::nada, "inicia 1"},
      {5000, "", Antes::nada, "mata"},
      {6000, "", Antes::nada, ""},
      {7000, "1", Antes::nada, "inicia 1"}}},
    {"partida que falha: registrada e tentada de novo 3 s depois, nunca antes",
     {{1000, "1", Antes::falha, "falha"},
      {2000, "1", Antes::nada, ""},
      {3000, "1", Antes::nada, ""},
      {4000, "1", Antes::falha, "falha"},
      {7000, "1", Antes::nada, "inicia 1"}}},
    {"agente que não termina depois do fechamento do job é esquecido mesmo assim",
     {{1000, "1", Antes::teimoso, "inicia 1"}, {8000, "2", Antes::nada, "mata, inicia 2"}}},
    {"um tique atrasado não atrasa a troca",
     {{1000, "1", Antes::nada, "inicia 1"}, {4700, "1", Antes::morre, "mata, inicia 1"}}},
    // Only the service's end asks the agent to stop (a replacement above kills it at once): the
    // agent gets 2 s to end in order, then its job is closed as on any kill.
    {"fim do serviço: o agente pedido termina a tempo e o job fecha depois",
     {{1000, "1", Antes::nada, "inicia 1"}, {5000, "1", Antes::nada, ""}},
     {"pede, mata", false, {2000, 3000}, "parada: o agente terminou a pedido"}},
    {"fim do serviço: o agente que não atende é morto com o job após 2 s",
     {{1000, "1", Antes::surdo, "inicia 1"}},
     {"pede, mata", false, {2000, 3000}, "parada: o agente não terminou em 2000 ms; job fechado"}},
    {"fim do serviço com o agente já terminado: nada a pedir, o job fechado",
     {{1000, "1", Antes::nada, "inicia 1"}},
     {"mata", true, {3000}, nullptr}},
    {"fim do serviço sem agente: nada", {{1000, "", Antes::nada, ""}}, {"", false, {}, nullptr}},
};

TEST(Supervisor, SequenciasDeTiques) {
    for (const Caso& c : kCasos) {
        SCOPED_TRACE(c.nome);
        Banco b;
        Supervisor sup(b.ambiente());
        for (const Passo& p : c.passos) {
            SCOPED_TRACE("tique de " + std::to_string(p.ms) + " ms");
            b.agora = b.t0 + Milis(p.ms);
            b.console = p.sessao;
            if (p.antes == Antes::morre) *b.ultimo = true;
            if (p.antes == Antes::falha) b.proximaFalha = "CreateProcessAsUserW: Acesso negado";
            if (p.antes == Antes::teimoso) b.proximoTeimoso = true;
            if (p.antes == Antes::surdo) b.proximoSurdo = true;
            sup.tique();
            EXPECT_EQ(juntar(b.reg.tirar()), p.faz);
        }
        // Whatever the sequence: no two attempts closer than 3 s, and every failure logged once.
        for (size_t i = 1; i < b.inicios.size(); ++i)
            EXPECT_GE(b.inicios[i] - b.inicios[i - 1], kEntreInicios);
        for (const std::string& l : b.linhas)
            EXPECT_EQ(l, "abrir: CreateProcessAsUserW: Acesso negado");
        b.linhas.clear();
        b.reg.tirarEsperas();
        if (c.fim.morreAntes) *b.ultimo = true;
        sup.parar();
        EXPECT_FALSE(sup.rodando());
        if (c.fim.faz) {
            SCOPED_TRACE("fim do serviço");
            EXPECT_EQ(juntar(b.reg.tirar()), c.fim.faz);
            EXPECT_EQ(b.reg.tirarEsperas(), c.fim.esperas);
            EXPECT_EQ(b.linhas,
                      c.fim.linha ? std::vector<std::string>{c.fim.linha} : std::vector<std::string>{});
        }
    }
}

TEST(Supervisor, SessaoLembradaEEsperaDaPartida) {
    Banco b;
    Supervisor sup(b.ambiente());
    EXPECT_EQ(sup.esperaInicio(), std::nullopt);  // nothing started yet: no spacing to wait for

    b.console = "1";
    b.agora = b.t0 + 1s;
    sup.tique();
    EXPECT_EQ(sup.sessao(), "1");
    EXPECT_EQ(sup.esperaInicio(), std::nullopt);  // running: the next start waits for an end

    // A failed start in another session leaves the remembered session as it was; the next start
    // is due 3 s after the failed attempt, which is when the service's loop wakes for it.
    b.console = "2";
    b.agora = b.t0 + 5s;
    b.proximaFalha = "WTSQueryUserToken: sem usuário";
    sup.tique();
    EXPECT_EQ(juntar(b.reg.tirar()), "inicia 1, mata, falha");
    EXPECT_FALSE(sup.rodando());
    EXPECT_EQ(sup.sessao(), "1");
    EXPECT_EQ(sup.esperaInicio(), b.t0 + 8s);

    b.agora = b.t0 + 8s;
    sup.tique();
    EXPECT_EQ(juntar(b.reg.tirar()), "inicia 2");
    EXPECT_EQ(sup.sessao(), "2");

    // The service's end asks the running agent to stop and closes its job, once.
    sup.parar();
    sup.parar();
    EXPECT_EQ(juntar(b.reg.tirar()), "pede, mata");
}

// --- the service's body, on real threads with a short tick

using plataforma::PedidoServico;
using plataforma::StatusServico;

struct Relatos {
    std::mutex mu;
    std::vector<StatusServico> lista;
    void operator()(const StatusServico& s) {
        std::lock_guard l(mu);
        lista.push_back(s);
    }
    std::vector<StatusServico> copia() {
        std::lock_guard l(mu);
        return lista;
    }
};

template <class F>
bool ate(F f, std::chrono::milliseconds limite = 10s) {
    return teste::esperarQue(f, limite, 2ms);
}

TEST(Executar, EstadosPedidosELog) {
    const teste::PastaTemp pasta{"voq-servico"};
    { std::ofstream(pasta / "servico.log") << "linhas da execução anterior\n"; }
    Banco b;
    b.relogio = [] { return std::chrono::steady_clock::now(); };  // executar waits in real time
    b.console = "1";
    AmbienteSupervisor amb = b.ambiente();
    amb.logar = nullptr;  // the process-wide log, which executar sends to servico.log
    b.proximaFalha = "CreateProcessAsUserW: Acesso negado";
    amb.entreInicios = 150ms;
    amb.esperaDaParada = 700ms;

    Fila<PedidoServico> pedidos(8);
    Relatos relatos;
    std::atomic<bool> logAberto = false;
    std::thread servico([&] {
        executar(
            pedidos, std::ref(relatos), std::move(amb),
            [&] {
                // Opened after the first report and before RUNNING.
                EXPECT_EQ(relatos.copia().size(), 1u);
                logAberto = true;
                return abrirLogDoServico(pasta.str());
            },
            20ms);
    });

    // The first attempt fails and is logged into the emptied file; the next comes after 150 ms.
    // (The starter writes `inicios` before it notes the start, and starts nothing more while the
    // agent runs.)
    ASSERT_TRUE(ate([&] { return b.reg.tem("inicia 1"); }));
    EXPECT_EQ(b.inicios.size(), 2u);
    EXPECT_GE(b.inicios[1] - b.inicios[0], 150ms);
    const std::string log = teste::lerTudo(pasta / "servico.log");
    EXPECT_EQ(log.find("anterior"), std::string::npos) << log;
    EXPECT_NE(log.find(" abrir: CreateProcessAsUserW: Acesso negado\n"), std::string::npos) << log;

    // An interrogate is answered with the status it carries; pause and continue change nothing.
    const StatusServico carregado{plataforma::kServicoRodando, plataforma::kAceitaPararEDesligar};
    ASSERT_TRUE(pedidos.oferecer({plataforma::kControlePausar, carregado}));
    ASSERT_TRUE(pedidos.oferecer({plataforma::kControleContinuar, carregado}));
    ASSERT_TRUE(pedidos.oferecer({plataforma::kControleInterrogar, carregado}));
    ASSERT_TRUE(ate([&] { return relatos.copia().size() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.reg.tirar(), (std::vector<std::string>{"falha", "inicia 1"}));

    // Stop: STOP_PENDING with a hint covering both waits for the agent (0.7 s asked, 3 s
    // killed, 1 s more), the agent asked to stop and its job closed, the outcome in the log, and
    // the log back on standard error.
    ASSERT_TRUE(pedidos.oferecer({plataforma::kControleParar, carregado}));
    servico.join();
    EXPECT_TRUE(logAberto);
    EXPECT_EQ(b.reg.tirar(), (std::vector<std::string>{"pede", "mata"}));
    const std::vector<StatusServico> esperado = {
        {plataforma::kServicoIniciando, 0},
        {plataforma::kServicoRodando, plataforma::kAceitaPararEDesligar},
        carregado,
        {plataforma::kServicoParando, 0, 4700ms},
    };
    EXPECT_EQ(relatos.copia(), esperado);
    EXPECT_NE(teste::lerTudo(pasta / "servico.log").find(" parada: o agente terminou a pedido\n"),
              std::string::npos);
    logar("depois do fim do serviço");
    EXPECT_EQ(teste::lerTudo(pasta / "servico.log").find("depois do fim"), std::string::npos);
}

TEST(Executar, DesligamentoEncerraComoParadaELogQueNaoAbreNaoImpede) {
    Banco b;
    b.relogio = [] { return std::chrono::steady_clock::now(); };
    b.console = "3";
    AmbienteSupervisor amb = b.ambiente();
    Fila<PedidoServico> pedidos(8);
    Relatos relatos;
    std::thread servico([&] {
        // A data folder that does not exist: no log file, and the service goes on.
        executar(
            pedidos, std::ref(relatos), std::move(amb), [] { return abrirLogDoServico("/nao/existe/voq"); },
            20ms);
    });
    ASSERT_TRUE(ate([&] { return b.reg.tem("inicia 3"); }));
    ASSERT_TRUE(pedidos.oferecer({plataforma::kControleDesligar, {}}));
    servico.join();
    EXPECT_EQ(b.reg.tirar(), (std::vector<std::string>{"inicia 3", "pede", "mata"}));
    EXPECT_EQ(relatos.copia().back(), (StatusServico{plataforma::kServicoParando, 0, 6000ms}));
}

}  // namespace
}  // namespace voq::sistema
