#pragma once
// The composition root of the agent process: the one place where the pieces are made and wired.
//
//   estado::Estado ── the state store, shared by all below
//   central::Agente ── the rendezvous link; hands session signalling to ─┐
//   motor::Sessoes ── the session table, running each session on the engine (motor::Motor),
//                     sending through the link (central::Encontro)
//   local::PainelAgente ── what the page server asks of the link and the sessions

#include <memory>

#include "central/agente.h"
#include "estado/estado.h"
#include "local/servidor.h"
#include "motor/motor.h"
#include "motor/sessao.h"

namespace voq::sistema {

struct Composicao {
    std::shared_ptr<central::Agente> agente;
    std::shared_ptr<motor::Sessoes> sessoes;
    std::shared_ptr<local::PainelAgente> painel;
};

// Makes and wires the pieces; `motor` is the WebRTC engine (null: the sessions end with
// kMotorIndisponivel after their handshake). `teste` is the agent's test mode.
Composicao compor(std::shared_ptr<estado::Estado> est, std::shared_ptr<motor::Motor> motor, bool teste);

}  // namespace voq::sistema
