#pragma once
// The service: keeps exactly one agent (`servir`) running in the session that owns the console and
// replaces it when it ends or when the console passes to another session.
//
// The decisions are here, apart from the system: `Supervisor` takes the clock, the console-session
// source and the agent starter as functions, so that its rules are tested with tick sequences;
// `executar` is the service's body (status reports, the log, the tick, the control requests) on top
// of it. The platform layer (plataforma/servico.h) hosts it under the service manager.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "comum/fila.h"
#include "plataforma/servico.h"

namespace voq::sistema {

using Momento = std::chrono::steady_clock::time_point;
using Milis = std::chrono::milliseconds;

inline constexpr Milis kTique{1000};           // how often the console is looked at
inline constexpr Milis kEntreInicios{3000};    // starts are never closer than this
inline constexpr Milis kEsperaDoAgente{3000};  // wait for a killed agent to end
inline constexpr Milis kEsperaDaParada{2000};  // at the service's end, wait for an asked agent

struct AmbienteSupervisor {
    // The console's session; empty when no session is attached to it.
    std::function<std::string()> sessaoDoConsole;
    // Starts the agent in a session.
    std::function<Resultado<std::unique_ptr<plataforma::AgenteNaSessao>>(const std::string&)> abrirNaSessao;
    std::function<Momento()> agora = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::string_view)> logar;  // empty: the process-wide log
    Milis entreInicios = kEntreInicios;
    Milis esperaDoAgente = kEsperaDoAgente;
    Milis esperaDaParada = kEsperaDaParada;
};

// The supervisor's state for one run of the service. Used from one thread only.
class Supervisor {
  public:
    explicit Supervisor(AmbienteSupervisor amb);
    ~Supervisor();  // parar()
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // One tick:
    //  1. s = the console's session;
    //  2. a running agent that has ended, or that runs in another session than s, is killed: its
    //     job closed, up to `esperaDoAgente` for it to end, its process released;
    //  3. with no agent running, a session on the console and the spacing respected: the next start
    //     is set `entreInicios` ahead and the agent started in s. A failure is logged as "abrir: "
    //     and the error, and tried again on a later tick (the remembered session stays as it was).
    void tique();

    // The service's end. A running agent that has not ended is asked to stop and given up to
    // `esperaDaParada` to end in order (its history's last lines, the controllers told that the
    // session ends); then, ended or not, it is killed as in step 2, which also ends whatever it
    // left in its job. The outcome is logged as "parada: ". Only here: an agent replaced in step
    // 2 is killed at once, since the session it served is gone or it has ended already.
    void parar();

    bool rodando() const { return agente_ != nullptr; }
    // The session the agent was last started in; empty before the first start.
    const std::string& sessao() const { return sessao_; }
    // The earliest moment of the next start, while a start waits for the spacing (no agent
    // running, a start made before); none otherwise. The service's loop ticks once more then, so
    // that a restart comes exactly `entreInicios` after the previous start and not up to a tick later.
    std::optional<Momento> esperaInicio() const;

  private:
    void derrubar();
    void escrever(const std::string& linha) const;

    AmbienteSupervisor amb_;
    std::unique_ptr<plataforma::AgenteNaSessao> agente_;  // the process and job handles, or none
    std::string sessao_;                                  // where the agent was last started
    std::optional<Momento> proximoInicio_;                // none: unrestricted
};

// The service's body (Execute), with the SERVICE_* states of plataforma/servico.h:
//  1. START_PENDING, accepting nothing;
//  2. `abrirLog()` ("servico.log", emptied) takes the log; null leaves it where it was;
//  3. RUNNING, accepting stop and shut-down;
//  4. until a stop or shut-down request: an interrogate reports the status it came with, anything
//     else is ignored; every `tique` a supervisor tick (and one at the start wait's end);
//  5. STOP_PENDING, with a wait hint of `esperaDaParada` + `esperaDoAgente` + 1 s; the supervisor's
//     parar(); the log given back and closed.
// The host reports the service stopped, exit code 0, once this returns.
void executar(Fila<plataforma::PedidoServico>& pedidos, const plataforma::RelatarStatus& relatar,
              AmbienteSupervisor amb, const std::function<std::FILE*()>& abrirLog, Milis tique = kTique);

// Opens "servico.log" in `pasta` for writing, created if missing (0600 where the file system keeps
// mode bits) and emptied if present; null when it cannot be opened.
std::FILE* abrirLogDoServico(const std::string& pasta);

}  // namespace voq::sistema
