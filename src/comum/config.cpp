#include "comum/config.h"

namespace voq::config {

namespace {
// Built-in rendezvous origin of the deployment; the `dev` option of `servir` replaces it.
std::string base_ = "https://encontro.voqpelumo.com.br";
std::string porta_ = kPortaPadrao;
const std::string stun_ = "stun.l.google.com";
}  // namespace

const std::string& baseEncontro() {
    return base_;
}
const std::string& portaJanela() {
    return porta_;
}
const std::string& hostStun() {
    return stun_;
}
void definirBaseEncontro(std::string base) {
    base_ = std::move(base);
}
void definirPortaJanela(std::string porta) {
    porta_ = std::move(porta);
}

}  // namespace voq::config
