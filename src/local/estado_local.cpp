#include <chrono>
#include <vector>

#include "comum/config.h"
#include "local/servidor.h"

namespace voq {

struct estadoLocal estadoLocal(Agente& ag) {
    struct estadoLocal e;

    // 1. The store's lock only for the two copies. A published list is never modified, so its
    //    names can be read after the lock is released.
    std::shared_ptr<const Lista> lista;
    {
        std::lock_guard l(ag.est->mu);
        e.ID = ag.est->d.ID;
        lista = ag.est->lista;
    }

    // 2. The agent's lock for everything it guards, to the end.
    std::lock_guard l(ag.mu);
    if (lista)
        for (const Aparelho& a : lista->Ap)
            e.Quem.push_back(a.Nome);
    e.Versao = config::kVersao;
    e.PC = ag.nomePC;
    e.Online = ag.online;
    // Shown exactly while `decidir` would still accept it (300 s); an older request stays stored
    // but is no longer offered.
    if (ag.pedido && ag.pedidoVigente(*ag.pedido)) {
        e.TemPedido = true;
        e.PedidoID = ag.pedido->id;
        e.PedidoDe = ag.pedido->de;
    }
    for (const auto& [id, s] : ag.ses) {
        if (!s || s->modo.empty()) continue;  // still in its handshake
        if (!e.Controlando.empty()) e.Controlando += ", ";
        e.Controlando += s->nome;
    }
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

void Agente::encerrarTudo() {
    // Keys go at once under the lock. Sessions are only told to stop, and each leaves `ses` from its
    // own task, so the table is walked, not emptied. Stopping cancels the session's context, whose
    // end callbacks run on this thread; they are run after the lock is released so that none of
    // them can ever wait on it.
    std::vector<std::shared_ptr<SessaoViva>> parar;
    {
        std::lock_guard l(mu);
        chaves.clear();
        for (const auto& [id, s] : ses)
            if (s) parar.push_back(s);
    }
    for (const auto& s : parar)
        s->parar();
}

}  // namespace voq
