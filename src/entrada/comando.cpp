#include "entrada/comando.h"

#include <initializer_list>
#include <utility>

#include "comum/json.h"

namespace voq::entrada {

namespace {

// Absent or null keeps the field; any number is taken (JSON cannot carry NaN or infinities).
bool lerNumero(const Json& j, std::string_view nome, double& destino) {
    const Json* m = membro(j, nome);
    if (!m || m->is_null()) return true;
    if (!m->is_number()) return false;
    destino = m->get<double>();
    return true;
}

}  // namespace

std::optional<comando> lerComando(std::string_view texto) {
    auto j = analisarJson(texto);
    if (!j || !j->is_object()) return std::nullopt;
    comando c;
    for (auto [nome, campo] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"t", &c.T}, {"k", &c.K}, {"texto", &c.Texto}})
        if (lerTexto(*j, nome, *campo)) return std::nullopt;
    for (auto [nome, campo] : std::initializer_list<std::pair<const char*, int64_t*>>{
             {"b", &c.B}, {"n", &c.N}, {"q", &c.Q}, {"alt", &c.Alt}, {"fps", &c.Fps}})
        if (lerInteiro(*j, nome, *campo)) return std::nullopt;
    for (auto [nome, campo] : std::initializer_list<std::pair<const char*, double*>>{
             {"x", &c.X}, {"y", &c.Y}, {"perda", &c.Perda}, {"rtt", &c.Rtt}})
        if (!lerNumero(*j, nome, *campo)) return std::nullopt;
    if (lerLogico(*j, "d", c.D)) return std::nullopt;
    return c;
}

}  // namespace voq::entrada
