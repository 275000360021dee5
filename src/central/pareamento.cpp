// Server messages, pairing and withdrawal.
//
// Locks: `Agente::mu_` guards `pedido_`; the store's lock is taken only inside the store's own
// calls, always with `mu_` released. The session side is called with `mu_` released too.

#include <set>
#include <vector>

#include "central/agente.h"
#include "central/textos.h"
#include "comum/log.h"
#include "comum/segredo.h"
#include "plataforma/janela.h"

namespace voq::central {

namespace {

void responderPareado(Agente& ag, bool sim) {
    (void)ag.mandar(objeto({{"t", "pareado"}, {"sim", sim}}));
}

}  // namespace

void Agente::tratar(const Ctx& ctx, const envelope& e) {
    if (e.T == "s") {
        if (auto s = sessoes_.lock()) s->sinal(ctx, e);
    } else if (e.T == "lista") {
        if (Erro erro = est->trocarLista(e.JSON, e.Ass)) {
            logar(textos::kListaRecusada + erro.texto());
            return;
        }
        derrubarForaDaLista();
    } else if (e.T == "parear") {
        // 1. A paired PC, or a list that does not hold up, is refused at once and by itself.
        if (!estado::lerLista(e.Lista) || est->listaAtual()) {
            responderPareado(*this, false);
            return;
        }
        // 2. The newest request replaces any pending one.
        auto p = std::make_shared<central::pedido>(central::pedido{segredo(9), e.De, e.Lista, agora()});
        {
            std::lock_guard l(mu_);
            pedido_ = std::move(p);
        }
        // 3. The owner decides in the window; the server hears nothing until then.
        if (!dev) tarefas_.iniciar([] { plataforma::abrirJanelaNaSessao("janela"); }, "janela");
    } else if (e.T == "soltar") {
        if (!est->listaAtual()) return;
        // The history must not claim a withdrawal that did not happen: when the empty list cannot
        // be stored, the old list is still in force (memory and file).
        if (est->guardarLista("")) return;
        est->registrar(textos::kRetiradoPelaLista, "");
        derrubarForaDaLista();
    } else if (e.T == "acordar") {
        tarefas_.iniciar(
            [f = acordador, mac = e.Mac] {
                if (f) f(mac);
            },
            "acordar");
    }
}

Erro Agente::decidir(const std::string& id, bool autorizar) {
    // 1-2. Only the pending request, only while it is valid, only once.
    std::shared_ptr<central::pedido> p;
    {
        std::lock_guard l(mu_);
        if (!pedido_ || pedido_->id != id || !pedidoVigente(*pedido_)) return Erro(textos::kPedidoExpirou);
        p = std::move(pedido_);
        pedido_ = nullptr;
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
    if (auto s = sessoes_.lock()) s->derrubarForaDaLista();
}

}  // namespace voq::central
