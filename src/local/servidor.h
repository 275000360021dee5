#pragma once
// The local page server: the embedded control page and the JSON interface that the window
// processes read on 127.0.0.1. The server core (servidor.cpp) sees the agent only through
// `Painel`; `PainelAgente` (painel.cpp) is the agent's own, over the rendezvous link and the
// session table.

#include <string>
#include <vector>

#include "central/agente.h"
#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "local/estado_local.h"
#include "motor/sessao.h"

namespace voq::local {

Json estadoLocalParaJson(const struct estadoLocal& e);

// What the page server asks of the agent.
class Painel {
  public:
    virtual ~Painel() = default;
    virtual struct estadoLocal estado() = 0;
    // The owner's answer to the pending pairing request `id`.
    virtual Erro decidir(const std::string& id, bool autorizar) = 0;
    // The owner withdraws the PC from its account.
    virtual Erro soltar() = 0;
    // The owner ends all control.
    virtual void encerrarTudo() = 0;
};

// The agent's own panel.
class PainelAgente : public Painel {
  public:
    PainelAgente(std::shared_ptr<central::Agente> ag, std::shared_ptr<motor::Sessoes> sessoes)
        : ag_(std::move(ag)), sessoes_(std::move(sessoes)) {}
    // Takes Estado::mu only to copy the PC number and the list reference, then each of the agent's
    // locks in turn for the rest; none is held together with another.
    struct estadoLocal estado() override;
    Erro decidir(const std::string& id, bool autorizar) override { return ag_->decidir(id, autorizar); }
    Erro soltar() override { return ag_->soltar(); }
    void encerrarTudo() override { sessoes_->encerrarTudo(); }

  private:
    const std::shared_ptr<central::Agente> ag_;
    const std::shared_ptr<motor::Sessoes> sessoes_;
};

// Serves on 127.0.0.1:`porta` until `ctx` ends or the server fails; returns why it stopped.
Erro servirJanela(const Ctx& ctx, const std::string& porta, Painel& painel);

}  // namespace voq::local
