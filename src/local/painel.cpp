#include <chrono>
#include <vector>

#include "comum/config.h"
#include "local/servidor.h"

namespace voq::local {

struct estadoLocal PainelAgente::estado() {
    struct estadoLocal e;

    // 1. The store's lock only for the two copies. A published list is never modified, so its
    //    names can be read after the lock is released.
    std::shared_ptr<const estado::Lista> lista;
    {
        std::lock_guard l(ag_->est->mu);
        e.ID = ag_->est->d.ID;
        lista = ag_->est->lista;
    }
    if (lista)
        for (const estado::Aparelho& a : lista->Ap)
            e.Quem.push_back(a.Nome);
    e.Versao = config::kVersao;
    e.PC = ag_->nomePC;

    // 2. The link's state, then the sessions', each under its own lock.
    e.Online = ag_->online();
    // Shown exactly while `decidir` would still accept it (300 s); an older request stays stored
    // but is no longer offered.
    if (auto p = ag_->pedido(); p && ag_->pedidoVigente(*p)) {
        e.TemPedido = true;
        e.PedidoID = p->id;
        e.PedidoDe = p->de;
    }
    e.Controlando = sessoes_->controlando();
    return e;
}

Json estadoLocalParaJson(const struct estadoLocal& e) {
    Json j = Json::object();
    j["versao"] = e.Versao;
    j["id"] = e.ID;
    j["pc"] = e.PC;
    j["online"] = e.Online;
    j["quem"] = Json::array();
    for (const auto& n : e.Quem)
        j["quem"].push_back(n);
    j["pedido"] = e.TemPedido ? objeto({{"id", e.PedidoID}, {"de", e.PedidoDe}}) : Json(nullptr);
    j["controlando"] = e.Controlando;
    return j;
}

}  // namespace voq::local
