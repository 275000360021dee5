#pragma once
// The service role's contact with the system: how the service manager runs us (Windows: the SCM and
// its dispatcher; Linux: systemd), which session owns the console, and the agent started in it.
//
// The vocabulary is Windows': service states and control codes are the SERVICE_* numbers, and the
// agent lives in a "job" that ends every process in it when closed. On Linux the job is the agent's
// process group (the agent's own children die with it through their death signal), and the
// session is logind's active graphical session of seat0.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "comum/fila.h"

namespace voq::plataforma {

inline constexpr const wchar_t* kNomeServico = L"VOQPelumo";

// SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING.
inline constexpr uint32_t kServicoParado = 1;
inline constexpr uint32_t kServicoIniciando = 2;
inline constexpr uint32_t kServicoParando = 3;
inline constexpr uint32_t kServicoRodando = 4;

// SERVICE_CONTROL_STOP, _PAUSE, _CONTINUE, _INTERROGATE, _SHUTDOWN.
inline constexpr uint32_t kControleParar = 1;
inline constexpr uint32_t kControlePausar = 2;
inline constexpr uint32_t kControleContinuar = 3;
inline constexpr uint32_t kControleInterrogar = 4;
inline constexpr uint32_t kControleDesligar = 5;

// SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN.
inline constexpr uint32_t kAceitaPararEDesligar = 5;

struct StatusServico {
    uint32_t estado = 0;
    uint32_t aceita = 0;  // SERVICE_ACCEPT_* bits
    // For a pending state, the longest it may last before the next report (Windows' wait hint);
    // zero leaves the host's default of 10 s.
    std::chrono::milliseconds espera{0};
    friend bool operator==(const StatusServico&, const StatusServico&) = default;
};

// A control request with the status last reported before it arrived.
struct PedidoServico {
    uint32_t controle = 0;
    StatusServico atual;
};

using RelatarStatus = std::function<void(const StatusServico&)>;

// The service's body: takes requests from the queue, reports through the function, and returns when
// the service is done (the host then reports it stopped with exit code 0).
using CorpoServico = std::function<void(Fila<PedidoServico>& pedidos, const RelatarStatus& relatar)>;

// Runs `corpo` as the service "VOQPelumo" when the service manager started this process, and returns
// true once it has ended; returns false at once otherwise, having changed nothing.
//   Windows: StartServiceCtrlDispatcherW with a one-entry table; ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
//            (1063) is the system saying that the process was not started by the SCM. It is asked
//            only when our parent is services.exe (under Wine the refusal takes 10 s). The control
//            handler turns every request into a PedidoServico; status goes to SetServiceStatus.
//   Linux:   systemd executed this process itself as a unit's process (SYSTEMD_EXEC_PID is our own
//            pid: a child of the service inherits the variable but not the pid). SIGTERM and SIGINT
//            become stop requests; RUNNING and STOP_PENDING go to sd_notify as READY=1 and STOPPING=1.
bool servirComoServico(const CorpoServico& corpo);

// The session that owns the console now, as text: Windows' session id in decimal; on Linux the
// logind id of seat0's active session when it has an X display. Empty when there is none (on
// Windows WTSGetActiveConsoleSessionId's 0xFFFFFFFF). A failure to ask is logged once per distinct
// error and reads as "none".
std::string sessaoDoConsole();

// An agent started in a session: its process, and the job that holds it and whatever it started.
class AgenteNaSessao {
  public:
    virtual ~AgenteNaSessao() = default;  // closes the process handle (Linux: reaps the agent)

    // The process has ended (a zero-time wait on it succeeds).
    virtual bool terminou() = 0;
    // Asks the agent to stop in order (plataforma/parada.h), without waiting. Windows: sets the
    // stop event made for it; Linux: SIGTERM to its process. Nothing once the job is closed.
    virtual void pedirParada() = 0;
    // Closes the job: every process still in it is ended. Later calls do nothing.
    virtual void fecharJob() = 0;
    // Waits up to `limite` for the process to end; true when it has.
    virtual bool esperarFim(std::chrono::milliseconds limite) = 0;
};

// Starts this executable as the agent (`"<path>" servir` followed by `opcoes`) in `sessao`, inside a
// new job (kill on close, break-away allowed).
//   Windows: a copy of the service's token with the session id set, CreateProcessAsUserW suspended
//            on "winsta0\default" without a window, assigned to the job, its stop event made
//            (`nomeEventoParada(pid)`, manual-reset, unset, open to SYSTEM alone; a name that
//            already exists is a failure), then resumed, so that the agent always finds the event.
//   Linux:   as this process's user (root under systemd) with the session's DISPLAY and XAUTHORITY
//            (and its sound server when the user has one), leading a process group of its own, with
//            SIGKILL as its death signal.
// Every failure is the first failing call's error; nothing is left open then.
Resultado<std::unique_ptr<AgenteNaSessao>> abrirNaSessao(const std::string& sessao,
                                                         const std::vector<std::string>& opcoes);

}  // namespace voq::plataforma
