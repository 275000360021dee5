#include "comum/json.h"

#include <cmath>

namespace voq {

Resultado<Json> analisarJson(std::string_view texto) {
    try {
        return Json::parse(texto.begin(), texto.end());
    } catch (const Json::exception& e) {
        return Erro(e.what());
    }
}

std::string compacto(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool mesmoNome(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

const Json* membro(const Json& obj, std::string_view nome) {
    if (!obj.is_object()) return nullptr;
    const Json* achado = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (mesmoNome(it.key(), nome)) achado = &it.value();
    return achado;
}

namespace {
Erro tipoErrado(std::string_view nome, const char* tipo) {
    return Erro("json: o campo \"" + std::string(nome) + "\" não é " + tipo);
}
}  // namespace

Erro lerTexto(const Json& obj, std::string_view nome, std::string& destino) {
    const Json* m = membro(obj, nome);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return tipoErrado(nome, "texto");
    destino = m->get<std::string>();
    return {};
}

Erro lerInteiro(const Json& obj, std::string_view nome, int64_t& destino) {
    const Json* m = membro(obj, nome);
    if (!m || m->is_null()) return {};
    if (m->is_number_integer()) {
        if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX))
            return tipoErrado(nome, "inteiro");
        destino = m->get<int64_t>();
        return {};
    }
    if (m->is_number_float()) {
        // 1e3 and 5.0 are integers written another way; 1.5 is not.
        double d = m->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            destino = static_cast<int64_t>(d);
            return {};
        }
    }
    return tipoErrado(nome, "inteiro");
}

Erro lerLogico(const Json& obj, std::string_view nome, bool& destino) {
    const Json* m = membro(obj, nome);
    if (!m || m->is_null()) return {};
    if (!m->is_boolean()) return tipoErrado(nome, "lógico");
    destino = m->get<bool>();
    return {};
}

}  // namespace voq
