#pragma once
// JSON conventions of the whole program, in one place:
// - output is compact; records keep the member order of their tables (ordered_json);
// - reading ignores unknown members and finds member names without regard to letter case;
// - a member of the wrong type is a decoding failure.
// Nothing here throws: parse failures and wrong types come back as Erro.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "comum/erro.h"

namespace voq {

using Json = nlohmann::ordered_json;

// Parses text as JSON. The error text is the parser's message.
Resultado<Json> analisarJson(std::string_view texto);

// Compact text; invalid UTF-8 inside strings is replaced rather than failing.
std::string compacto(const Json& j);

// The member named `nome`, matched case-insensitively (ASCII); when several match, the last one in
// the text counts, as a decoder that assigns each member in turn would leave it. Null when absent or
// when `obj` is not an object.
const Json* membro(const Json& obj, std::string_view nome);

bool mesmoNome(std::string_view a, std::string_view b);

// Typed readers: an absent member (or JSON null) leaves `destino` unchanged and is no error; a
// present member of another type is an error naming the member.
Erro lerTexto(const Json& obj, std::string_view nome, std::string& destino);
Erro lerInteiro(const Json& obj, std::string_view nome, int64_t& destino);
Erro lerLogico(const Json& obj, std::string_view nome, bool& destino);

// Builds an object from (name, value) pairs in the given order; handy for small messages.
inline Json objeto(std::initializer_list<std::pair<const char*, Json>> membros) {
    Json j = Json::object();
    for (auto& [k, v] : membros)
        j[k] = v;
    return j;
}

}  // namespace voq
