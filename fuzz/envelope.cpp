// Rendezvous messages: the envelope parser, its writer, and the dispatcher (Agente::tratar) of a
// test-mode agent on a paired store, with Wake-on-LAN and session signalling replaced so that
// nothing leaves the process. The store is put back after an input changed the list.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "central/agente.h"
#include "confianca.h"

namespace voq {
// Session signalling has its own target (sinal.cpp); here only the dispatch to it matters.
void Agente::sinal(const Ctx&, const envelope&) {}
}  // namespace voq

using namespace voq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    auto& c = fuzz::confianca();
    static std::shared_ptr<Agente> ag = [&] {
        auto a = std::make_shared<Agente>(c.est, true);
        a->acordador = [](const std::string&) {};
        return a;
    }();
    static Ctx ctx = Contexto::raiz();

    auto e = lerEnvelope(std::string_view(reinterpret_cast<const char*>(dados), n));
    if (!e) return 0;
    // What was read is written back and reads again as the same message.
    const std::string escrito = escreverEnvelope(*e);
    auto de = lerEnvelope(escrito);
    VOQ_EXIGIR(de.ok());
    VOQ_EXIGIR(escreverEnvelope(*de) == escrito);

    ag->tratar(ctx, *e);
    c.restaurar();
    return 0;
}
