#include "sistema/compor.h"

namespace voq::sistema {

Composicao compor(std::shared_ptr<estado::Estado> est, std::shared_ptr<motor::Motor> motor, bool teste) {
    Composicao c;
    c.agente = std::make_shared<central::Agente>(est, teste);
    c.sessoes = std::make_shared<motor::Sessoes>(est, c.agente, std::move(motor), c.agente->nomePC, teste);
    c.agente->ligarSessoes(c.sessoes);
    c.painel = std::make_shared<local::PainelAgente>(c.agente, c.sessoes);
    return c;
}

}  // namespace voq::sistema
