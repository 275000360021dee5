#include "motor/motor.h"

#include "motor/sessao.h"

namespace voq {

namespace {

// Stands in until the WebRTC engine is wired in: every authenticated session ends at once with an
// honest error instead of pretending to carry media. The handshake, history and notices around it
// still run for real.
class MotorIndisponivel : public Motor {
  public:
    Erro conduzir(const Ctx&, sessao&, const msgSinal&) override { return Erro(kMotorIndisponivel); }
};

}  // namespace

std::shared_ptr<Motor> novoMotor(bool /*teste*/) {
    return std::make_shared<MotorIndisponivel>();
}

}  // namespace voq
