#include "plataforma/energia.h"

#include <windows.h>

#include "plataforma/windows/mesa.h"

namespace voq::plataforma {

namespace {

// Not ES_CONTINUOUS: each call resets the display and system idle timers once, so nothing is left
// set when renewals stop.
class AcordadaWin final : public TelaAcordada {
  public:
    void renovar() override {
        VOQ_FUNCAO(L"kernel32.dll", SetThreadExecutionState);
        if (SetThreadExecutionState_) SetThreadExecutionState_(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    }
};

}  // namespace

std::unique_ptr<TelaAcordada> acordarTela() {
    return std::make_unique<AcordadaWin>();
}

bool bloquearSessao() {
    // Looked up at each call, not kept.
    const auto bloquear = funcaoDoSistema<decltype(&::LockWorkStation)>(L"user32.dll", "LockWorkStation");
    return bloquear && bloquear() != 0;
}

}  // namespace voq::plataforma
