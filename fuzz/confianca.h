#pragma once
// The two test credentials whose real assertions are in tests/dados/passkeys (an ES256 and an
// RS256 device), the list they are on, and a store that holds that list.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "apoio.h"
#include "comum/config.h"
#include "comum/json.h"
#include "comum/log.h"
#include "estado/digital.h"
#include "estado/estado.h"

namespace voq::fuzz {

inline estado::Aparelho aparelhoDoCaso(const std::string& caso) {
    std::ifstream in(std::string(VOQ_FIXTURES) + "/passkeys/" + caso + ".json", std::ios::binary);
    auto j = analisarJson(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!j) quebrou("fixture ilegível");
    const Json& d = (*j)["dispositivo"];
    return estado::Aparelho{d["id"], d["nome"], d["cred"], d["pub"], d["alg"]};
}

struct Confianca {
    estado::Aparelho es256 = aparelhoDoCaso("ok_es256_lista");
    estado::Aparelho rs256 = aparelhoDoCaso("ok_rs256_lista");
    // The list a signed change to number 4 of "conta-exemplo-7f3a" applies to.
    std::string base;
    std::shared_ptr<estado::Estado> est;

    Confianca() {
        config::definirBaseEncontro("http://localhost:47800");
        static std::FILE* nada = std::fopen("/dev/null", "w");
        if (nada) redirecionarLog(nada);
        estado::Lista l{3, "conta-exemplo-7f3a", {es256, rs256}};
        base = compacto(estado::listaParaJson(l));
        auto e = estado::abrirEstado(pastaTemporaria() + "/estado");
        if (!e) quebrou("abrirEstado");
        est = *e;
        restaurar();
    }
    // Puts the base list back after an input changed or withdrew it.
    void restaurar() {
        auto atual = est->listaAtual();
        if (atual && atual->V == 3) return;
        if (est->guardarLista(base)) quebrou("guardarLista");
    }
};

inline Confianca& confianca() {
    static Confianca c;
    return c;
}

}  // namespace voq::fuzz
