#include "comum/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "comum/posse.h"
#include "comum/tempo.h"

namespace voq {

namespace {
std::mutex& mu() {
    static std::mutex m;
    return m;
}
std::FILE* destino_ = nullptr;  // guarded by mu(); null means standard error

void escreverSemTrava(const std::string& linha) {
    std::FILE* f = destino_ ? destino_ : stderr;
    std::fwrite(linha.data(), 1, linha.size(), f);
    std::fflush(f);
}

std::string linhaDe(std::string_view mensagem) {
    std::string linha = prefixoLog();
    linha.append(mensagem);
    if (linha.empty() || linha.back() != '\n') linha += '\n';
    return linha;
}

void escrever(std::string_view mensagem) {
    std::string linha = linhaDe(mensagem);
    std::lock_guard l(mu());
    escreverSemTrava(linha);
}

std::string nomeDoTipo(const std::type_info& t) {
#if defined(__GNUG__)
    int estado = 0;
    const Posse<char, ::free> nome{abi::__cxa_demangle(t.name(), nullptr, nullptr, &estado)};
    if (estado == 0 && nome) return nome.get();
#endif
    return t.name();
}

[[noreturn]] void aoTerminar() {
    std::string motivo = "std::terminate sem exceção";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            motivo = "exceção não tratada " + nomeDoTipo(typeid(x)) + ": " + x.what();
        } catch (...) {
            motivo = "exceção não tratada de tipo desconhecido";
        }
    }
    std::string linha = linhaDe("erro fatal, o programa vai terminar: " + motivo);
    // The failing thread may be the one that holds the lock (a throw from inside a write): wait a
    // little for it, then write without it rather than hang instead of ending.
    std::unique_lock l(mu(), std::defer_lock);
    for (int i = 0; i < 50 && !l.try_lock(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    escreverSemTrava(linha);
    std::abort();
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

void registrarTerminoNoLog() {
    std::set_terminate(aoTerminar);
}

void redirecionarLog(std::FILE* destino) {
    std::lock_guard l(mu());
    destino_ = destino;
}

}  // namespace voq
