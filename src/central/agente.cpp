#include "central/agente.h"

#include "plataforma/sistema.h"

namespace voq::central {

Agente::Agente(std::shared_ptr<estado::Estado> est_, bool dev_)
    : est(std::move(est_)), nomePC(plataforma::nomeDoComputador()), dev(dev_) {}

Agente::~Agente() = default;

bool Agente::pedidoVigente(const central::pedido& p) const {
    return agora() - p.quando <= tempos.validadePedido;
}

void Agente::ligarSessoes(const std::shared_ptr<Sessoes>& s) {
    sessoes_ = s;
}

bool Agente::online() const {
    std::lock_guard l(mu_);
    return online_;
}

std::shared_ptr<const central::pedido> Agente::pedido() const {
    std::lock_guard l(mu_);
    return pedido_;
}

void Agente::ficarOnline(std::shared_ptr<ConexaoEncontro> c) {
    std::lock_guard l(mu_);
    ws_ = std::move(c);
    online_ = true;
}

void Agente::ficarOffline(const std::shared_ptr<ConexaoEncontro>& c) {
    std::lock_guard l(mu_);
    if (c && ws_ != c) return;
    ws_ = nullptr;
    online_ = false;
}

}  // namespace voq::central
