// The session signalling lives in the engine module; these tests only need to see what the
// dispatcher hands to it.

#include <mutex>

#include "apoio.h"

namespace voq {

namespace {
std::mutex muSinais;
std::vector<envelope> sinais;  // guarded by muSinais
}  // namespace

void Agente::sinal(const Ctx&, const envelope& e) {
    std::lock_guard l(muSinais);
    sinais.push_back(e);
}

namespace teste {
std::vector<envelope> sinaisRecebidos() {
    std::lock_guard l(muSinais);
    return sinais;
}
void limparSinais() {
    std::lock_guard l(muSinais);
    sinais.clear();
}
}  // namespace teste

}  // namespace voq
