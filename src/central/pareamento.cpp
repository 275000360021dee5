// Server messages, pairing and withdrawal.
//
// Locks: `Agente::mu` guards `pedido`, `ses` and `chaves`; the store's lock is taken only inside
// the store's own calls, always with `mu` released. Sessions are told to stop outside `mu` too:
// stopping only signals them, and it is a call into another module.

#include <set>
#include <thread>
#include <vector>

#include "central/agente.h"
#include "central/textos.h"
#include "comum/log.h"
#include "comum/segredo.h"
#include "plataforma/janela.h"

namespace voq {

namespace {

void responderPareado(Agente& ag, bool sim) {
    (void)ag.mandar(objeto({{"t", "pareado"}, {"sim", sim}}));
}

}  // namespace

void Agente::tratar(const Ctx& ctx, const envelope& e) {
    if (e.T == "s") {
        sinal(ctx, e);
    } else if (e.T == "lista") {
        if (Erro erro = est->trocarLista(e.JSON, e.Ass)) {
            logar(textos::kListaRecusada + erro.texto());
            return;
        }
        derrubarForaDaLista();
    } else if (e.T == "parear") {
        // 1. A paired PC, or a list that does not hold up, is refused at once and by itself.
        if (!lerLista(e.Lista) || est->listaAtual()) {
            responderPareado(*this, false);
            return;
        }
        // 2. The newest request replaces any pending one.
        auto p = std::make_shared<voq::pedido>(voq::pedido{segredo(9), e.De, e.Lista, agora()});
        {
            std::lock_guard l(mu);
            pedido = std::move(p);
        }
        // 3. The owner decides in the window; the server hears nothing until then.
        if (!dev)
            std::thread([] {
                protegido("janela", [] { plataforma::abrirJanelaNaSessao("janela"); });
            }).detach();
    } else if (e.T == "soltar") {
        if (!est->listaAtual()) return;
        // The history must not claim a withdrawal that did not happen: when the empty list cannot
        // be stored, the old list is still in force (memory and file).
        if (est->guardarLista("")) return;
        est->registrar(textos::kRetiradoPelaLista, "");
        derrubarForaDaLista();
    } else if (e.T == "acordar") {
        std::thread([f = acordador, mac = e.Mac] {
            protegido("acordar", [&] {
                if (f) f(mac);
            });
        }).detach();
    }
}

Erro Agente::decidir(const std::string& id, bool autorizar) {
    // 1-2. Only the pending request, only while it is valid, only once.
    std::shared_ptr<voq::pedido> p;
    {
        std::lock_guard l(mu);
        if (!pedido || pedido->id != id || !pedidoVigente(*pedido)) return Erro(textos::kPedidoExpirou);
        p = std::move(pedido);
        pedido = nullptr;
    }
    // 3. The owner's approval on the PC is what makes the first list trusted.
    if (autorizar) {
        if (Erro e = est->guardarLista(p->lista)) return e;
        est->registrar(textos::kPcAutorizado, p->de);
    }
    // 5. An authorisation stays in force even when the answer cannot be sent.
    return mandar(objeto({{"t", "pareado"}, {"sim", autorizar}}));
}

Erro Agente::soltar() {
    if (Erro e = est->guardarLista("")) return e;
    est->registrar(textos::kRetiradoNestePc, "");
    derrubarForaDaLista();
    (void)mandar(objeto({{"t", "soltou"}}));
    return {};
}

void Agente::derrubarForaDaLista() {
    // 1. The list is read before `mu` is taken (the two locks never nest).
    std::set<std::string> aceitos;
    if (auto lista = est->listaAtual())
        for (const auto& a : lista->Ap)
            aceitos.insert(a.ID);

    // 2. Keys go at once; sessions are collected and told to stop after `mu` is released.
    std::vector<std::shared_ptr<SessaoViva>> parar;
    {
        std::lock_guard l(mu);
        std::erase_if(chaves, [&](const auto& par) { return !aceitos.count(par.second.ap); });
        for (const auto& [id, s] : ses)
            if (s && !aceitos.count(s->ap)) parar.push_back(s);
    }
    for (const auto& s : parar)
        s->parar();
}

}  // namespace voq
