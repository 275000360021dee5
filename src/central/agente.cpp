#include "central/agente.h"

#include "plataforma/sistema.h"

namespace voq {

Agente::Agente(std::shared_ptr<Estado> est_, bool dev_)
    : est(std::move(est_)), nomePC(plataforma::nomeDoComputador()), dev(dev_) {}

Agente::~Agente() = default;

bool Agente::pedidoVigente(const voq::pedido& p) const {
    return agora() - p.quando <= tempos.validadePedido;
}

}  // namespace voq
