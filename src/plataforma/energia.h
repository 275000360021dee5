#pragma once
// Keeping the display awake and locking the workstation.

#include <memory>

namespace voq::plataforma {

// Keeps the display from sleeping while the object lives. `renovar` resets the system's idle
// timers and is called at least every 20 s by its owner, always from the same thread.
class TelaAcordada {
  public:
    virtual ~TelaAcordada() = default;
    virtual void renovar() = 0;
};
std::unique_ptr<TelaAcordada> acordarTela();

// Locks the workstation; false when the system refused.
bool bloquearSessao();

}  // namespace voq::plataforma
