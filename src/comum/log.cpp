#include "comum/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "comum/tempo.h"

namespace voq {

namespace {
std::mutex& mu() {
    static std::mutex m;
    return m;
}
std::FILE* destino_ = nullptr;  // guarded by mu(); null means standard error

void escrever(std::string_view mensagem) {
    std::string linha = prefixoLog();
    linha.append(mensagem);
    if (linha.empty() || linha.back() != '\n') linha += '\n';
    std::lock_guard l(mu());
    std::FILE* f = destino_ ? destino_ : stderr;
    std::fwrite(linha.data(), 1, linha.size(), f);
    std::fflush(f);
}
}  // namespace

std::string prefixoLog() {
    std::tm tm = horaLocal(agora());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void logar(std::string_view mensagem) {
    escrever(mensagem);
}

void fatal(std::string_view mensagem) {
    escrever(mensagem);
    // No destructors: other threads may still be running.
    std::_Exit(1);
}

void redirecionarLog(std::FILE* destino) {
    std::lock_guard l(mu());
    destino_ = destino;
}

}  // namespace voq
