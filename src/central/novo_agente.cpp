// Kept apart from the rest of the module: only the executable needs the engine, so code and tests
// that make an `Agente` by hand never pull it in.

#include "central/agente.h"
#include "motor/motor.h"

namespace voq {

std::shared_ptr<Agente> novoAgente(std::shared_ptr<Estado> est, bool dev) {
    auto ag = std::make_shared<Agente>(std::move(est), dev);
    ag->motor = novoMotor(dev);
    return ag;
}

}  // namespace voq
