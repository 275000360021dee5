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
// first request; later ones are ignored. Destroying the watcher stops watching and joins its
// thread (it must not be destroyed from inside `parar`).
class VigiaParada {
  public:
    virtual ~VigiaParada() = default;
};

std::unique_ptr<VigiaParada> vigiarParada(std::function<void()> parar);

// Windows: "Global\VOQPelumo-parar-<pid>", the agent's stop event. Unused on Linux.
std::wstring nomeEventoParada(unsigned long pid);

}  // namespace voq::plataforma
