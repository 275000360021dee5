#include <cstddef>

#include "entrada/mesa.h"
#include "entrada/sistema.h"

namespace voq::entrada {

std::vector<plataforma::Tela> listarTelas() {
    std::vector<plataforma::Tela> v = sistema().telas();
    if (v.size() > size_t(kMaxTelas)) v.resize(kMaxTelas);
    return v;
}

Json paraJson(const plataforma::Tela& t) {
    Json j = Json::object();
    j["x"] = t.X;
    j["y"] = t.Y;
    j["l"] = t.L;
    j["a"] = t.A;
    return j;
}

Json paraJson(const std::vector<plataforma::Tela>& telas) {
    if (telas.empty()) return nullptr;
    Json j = Json::array();
    for (const plataforma::Tela& t : telas)
        j.push_back(paraJson(t));
    return j;
}

}  // namespace voq::entrada
