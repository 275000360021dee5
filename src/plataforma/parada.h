#pragma once
// The request to stop this process in order, as the system makes it.
//
//   Linux:   SIGTERM (systemctl stop, the service passing its own stop on, kill) and SIGINT
//            (Ctrl-C in a terminal).
//   Windows: the stop event the service made for this agent (the name `nomeEventoParada(pid)`,
//            in the Global namespace, made by the service before the agent runs and open to
//            SYSTEM alone), and Ctrl-C / Ctrl-Break / closing the console when there is one.

#include <functional>
#include <memory>
#include <string>

namespace voq::plataforma {

// Watches for the request while it lives. `parar` runs once, on the watcher's own thread, at the
// first request; later ones are ignored (what `parar` throws is logged). Destroying the watcher
// stops watching and joins its thread (it must not be destroyed from inside `parar`). One watcher
// at a time per process: another made while one lives only logs that and watches nothing; so does
// one whose system calls fail, and the request then keeps the system's default action (the
// process ends).
//
//   Linux:   SIGTERM and SIGINT are blocked in the calling thread, so make the watcher before the
//            process starts other threads: they inherit the mask, and the signals wait for the
//            watcher's signalfd. A thread started before still gets the request to the watcher,
//            through a handler installed for both signals (SA_RESTART; calls it does not restart,
//            such as poll and sleeps, see EINTR). Destroying the watcher takes any request still
//            pending, puts back the handlers it replaced and, on the thread that made it,
//            unblocks the signals it had blocked. The mask is per thread: threads started while
//            the watcher lived keep the signals blocked, so end them before the watcher, on the
//            thread that made it; otherwise a later signal may wait, blocked, for a thread that
//            never takes it instead of ending the process.
//   Windows: the stop event is opened (SYNCHRONIZE) when it exists and made (manual-reset, the
//            user's default security) when it does not, as when the agent runs outside the
//            service; either way setting it is the request. A console handler takes
//            CTRL_C_EVENT, CTRL_BREAK_EVENT and CTRL_CLOSE_EVENT (holding the close, which the
//            system ends the process after, for up to 4.5 s while the watcher lives). Other
//            console events keep their default handling.
class VigiaParada {
  public:
    virtual ~VigiaParada() = default;
};

std::unique_ptr<VigiaParada> vigiarParada(std::function<void()> parar);

// Windows: "Global\VOQPelumo-parar-<pid>", the agent's stop event. Unused on Linux.
std::wstring nomeEventoParada(unsigned long pid);

}  // namespace voq::plataforma
