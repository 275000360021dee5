#pragma once
// The tests' view of private state: what a test sets up directly or checks afterwards instead of
// driving the whole protocol there. Each accessor names the lock that guards what it returns; the
// caller holds it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "central/agente.h"
#include "motor/sessao.h"

namespace voq::teste {

struct AcessoAgente {
    static std::mutex& mu(central::Agente& a) { return a.mu_; }
    static bool& online(central::Agente& a) { return a.online_; }                              // under mu
    static std::shared_ptr<central::pedido>& pedido(central::Agente& a) { return a.pedido_; }  // under mu
};

struct AcessoSessoes {
    static std::mutex& mu(motor::Sessoes& s) { return s.mu; }
    static std::map<std::string, std::shared_ptr<motor::SessaoViva>>& ses(motor::Sessoes& s) {  // under mu
        return s.ses;
    }
    static std::map<std::string, motor::chave>& chaves(motor::Sessoes& s) { return s.chaves; }  // under mu
};

}  // namespace voq::teste
