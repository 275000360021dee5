// Path rules of file access under both rule sets, and received-name cleaning. Beyond not crashing:
// cleaning is idempotent, an accepted path never climbs with "..", its parent is accepted too, and
// a cleaned upload name holds no separator or reserved character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apoio.h"
#include "arquivos/arquivos.h"
#include "arquivos/caminhos.h"

using namespace voq::arquivos;

namespace {

bool temElemento(std::string_view p, char sep, std::string_view el) {
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(sep, i);
        if (j == std::string_view::npos) j = p.size();
        if (p.substr(i, j - i) == el) return true;
        i = j + 1;
    }
    return false;
}

void regras(std::string_view entrada, EstiloCaminho e) {
    const char sep = e == EstiloCaminho::windows ? '\\' : '/';
    const std::string l = limparCaminho(entrada, e);
    VOQ_EXIGIR(limparCaminho(l, e) == l);
    if (!localValido(l, e)) return;
    VOQ_EXIGIR(!temElemento(l, sep, ".."));
    VOQ_EXIGIR(!temElemento(l.substr(l.find(sep) + 1), sep, "."));
    if (e == EstiloCaminho::windows) VOQ_EXIGIR(l.find(':', 2) == std::string::npos);
    const std::string acima = pastaAcima(l, e);
    if (!acima.empty()) VOQ_EXIGIR(localValido(acima, e));
    (void)nomeFinal(l, e);
    VOQ_EXIGIR(localValido(juntarCaminho(l, "x", e), e));
}

bool nuncaDispositivo(const std::string&) {
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    const std::string_view entrada(reinterpret_cast<const char*>(dados), n);
    regras(entrada, EstiloCaminho::windows);
    regras(entrada, EstiloCaminho::posix);

    const std::string nome = limparNome(entrada, nuncaDispositivo);
    if (!nome.empty()) {
        VOQ_EXIGIR(nome.size() <= 200);
        VOQ_EXIGIR(nome.find_first_of("<>:\"/\\|?*") == std::string::npos);
        for (unsigned char c : nome)
            VOQ_EXIGIR(c >= 32);
        VOQ_EXIGIR(nome != "." && nome != "..");
    }
    return 0;
}
