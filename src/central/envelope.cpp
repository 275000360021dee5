#include <string>

#include "central/agente.h"
#include "central/textos.h"

namespace voq::central {

Resultado<envelope> lerEnvelope(std::string_view texto) {
    auto j = analisarJson(texto);
    if (!j) return j.erro();
    if (!j->is_object()) return Erro(textos::kNaoEhObjeto);
    envelope e;
    const std::pair<const char*, std::string*> membros[] = {
        {"t", &e.T},         {"s", &e.S},       {"ap", &e.Ap},   {"de", &e.De},
        {"lista", &e.Lista}, {"json", &e.JSON}, {"mac", &e.Mac},
    };
    for (auto [nome, destino] : membros)
        if (Erro erro = lerTexto(*j, nome, *destino)) return erro;
    if (const Json* m = membro(*j, "m")) e.M = *m;
    if (const Json* a = membro(*j, "ass"))
        if (Erro erro = estado::assinaturaDeJson(*a, e.Ass)) return erro;
    return e;
}

std::string escreverEnvelope(const envelope& e) {
    Json j = Json::object();
    j["t"] = e.T;
    auto seHouver = [&](const char* nome, const std::string& v) {
        if (!v.empty()) j[nome] = v;
    };
    seHouver("s", e.S);
    seHouver("ap", e.Ap);
    if (!e.M.is_null()) j["m"] = e.M;
    seHouver("de", e.De);
    seHouver("lista", e.Lista);
    seHouver("json", e.JSON);
    if (!e.Ass.ID.empty() || !e.Ass.AD.empty() || !e.Ass.CD.empty() || !e.Ass.Sig.empty())
        j["ass"] = estado::assinaturaParaJson(e.Ass);
    seHouver("mac", e.Mac);
    return compacto(j);
}

}  // namespace voq::central
