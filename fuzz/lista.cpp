// Device lists and signed list changes: lerLista over any text, and trocarLista on a paired store
// with {"json": the proposed list, "ass": its assertion}. A change is stored only when lerLista
// accepts it as the very next number of the same account.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "confianca.h"

using namespace voq;
using namespace voq::estado;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    auto& c = fuzz::confianca();
    const std::string_view bruto(reinterpret_cast<const char*>(dados), n);
    if (auto l = lerLista(bruto)) VOQ_EXIGIR(l->V > 0 && !l->Conta.empty() && !l->Ap.empty());
    (void)dadosDeJson(bruto);

    auto j = analisarJson(bruto);
    if (!j || !j->is_object()) return 0;
    std::string json;
    assinatura ass;
    (void)lerTexto(*j, "json", json);
    if (const Json* a = membro(*j, "ass")) (void)assinaturaDeJson(*a, ass);
    if (!c.est->trocarLista(json, ass)) {
        auto nova = c.est->listaAtual();
        VOQ_EXIGIR(nova && nova->V == 4 && nova->Conta == "conta-exemplo-7f3a");
        c.restaurar();
    }
    return 0;
}
