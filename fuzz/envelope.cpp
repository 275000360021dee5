// Rendezvous messages: the envelope parser, its writer, and the dispatcher (Agente::tratar) of a
// test-mode agent on a paired store, with Wake-on-LAN and session signalling replaced so that
// nothing leaves the process. The store is put back after an input changed the list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "central/agente.h"
#include "confianca.h"
#include "motor/sessao.h"

using namespace voq;

namespace {

// The session side: signalling has its own target (sinal.cpp), here only the dispatch to it
// matters; the sweep after a list change runs on a real session table without an engine.
class SessoesSemSinal : public central::Sessoes {
  public:
    explicit SessoesSemSinal(std::shared_ptr<motor::Sessoes> t) : tabela(std::move(t)) {}
    void sinal(const Ctx&, const central::envelope&) override {}
    void derrubarForaDaLista() override { tabela->derrubarForaDaLista(); }
    const std::shared_ptr<motor::Sessoes> tabela;
};

struct Despacho {
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<SessoesSemSinal> sessoes;
    Despacho() {
        auto& c = fuzz::confianca();
        ag = std::make_shared<central::Agente>(c.est, true);
        ag->acordador = [](const std::string&) {};
        sessoes = std::make_shared<SessoesSemSinal>(
            std::make_shared<motor::Sessoes>(c.est, ag, nullptr, ag->nomePC, true));
        ag->ligarSessoes(sessoes);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    auto& c = fuzz::confianca();
    static Despacho despacho;
    static Ctx ctx = Contexto::raiz();

    auto e = central::lerEnvelope(std::string_view(reinterpret_cast<const char*>(dados), n));
    if (!e) return 0;
    // What was read is written back and reads again as the same message.
    const std::string escrito = central::escreverEnvelope(*e);
    auto de = central::lerEnvelope(escrito);
    VOQ_EXIGIR(de.ok());
    VOQ_EXIGIR(central::escreverEnvelope(*de) == escrito);

    despacho.ag->tratar(ctx, *e);
    c.restaurar();
    return 0;
}
