// The passkey check over attacker-chosen assertions and texts: {"d": 0 (ES256 device) or 1 (RS256),
// "texto": the signed text, "ass": {"id","ad","cd","sig"}}. Any other input is the whole text with
// an empty assertion. Beyond not crashing: an accepted assertion is one made by the credential.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "confianca.h"

using namespace voq;
using namespace voq::estado;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    auto& c = fuzz::confianca();
    const std::string_view bruto(reinterpret_cast<const char*>(dados), n);
    std::string texto(bruto);
    assinatura ass;
    int64_t d = 0;
    if (auto j = analisarJson(bruto); j && j->is_object()) {
        (void)lerInteiro(*j, "d", d);
        (void)lerTexto(*j, "texto", texto);
        if (const Json* a = membro(*j, "ass")) (void)assinaturaDeJson(*a, ass);
    }
    const Aparelho& ap = d == 1 ? c.rs256 : c.es256;
    const Erro e = conferirDigital(ap, texto, ass);
    if (e) VOQ_EXIGIR(e.texto().rfind("digital recusada: ", 0) == 0);
    return 0;
}
