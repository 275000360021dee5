#pragma once
// Cancellation tree with optional deadline: the one way every long-running operation is stopped.
//
// A context ends when it is cancelled, when its deadline passes or when its parent ends; it never
// starts again. Children are held weakly by their parent, so a finished child costs nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "comum/erro.h"

namespace voq {

class Contexto;
using Ctx = std::shared_ptr<Contexto>;
using Duracao = std::chrono::steady_clock::duration;
using Prazo = std::chrono::steady_clock::time_point;

inline constexpr const char* kCancelado = "context canceled";
inline constexpr const char* kPrazoEsgotado = "context deadline exceeded";

class Contexto : public std::enable_shared_from_this<Contexto> {
  public:
    // A context that never ends unless cancelled by hand.
    static Ctx raiz();

    // A child that ends with this context or when cancelled.
    Ctx filho();
    // A child that also ends after d (with "context deadline exceeded").
    Ctx comPrazo(Duracao d);
    Ctx comPrazoEm(Prazo quando);

    void cancelar();
    bool cancelado() const;
    // "context canceled" or "context deadline exceeded" once ended; no error before.
    Erro erro() const;
    std::optional<Prazo> prazo() const;

    // Runs f once when the context ends (at once, on this thread, if it already has). f runs on
    // the thread that ends the context and must not block. The id removes it again.
    uint64_t aoTerminar(std::function<void()> f);
    void removerAviso(uint64_t id);

    // Waits for the end; the timed form gives true when the context ended within d.
    void esperar() const;
    bool esperarPor(Duracao d) const;
    bool esperarAte(Prazo quando) const;

    ~Contexto();
    Contexto(const Contexto&) = delete;
    Contexto& operator=(const Contexto&) = delete;

  private:
    struct Chave {};

  public:
    explicit Contexto(Chave) {}

  private:
    void terminar(const char* motivo);
    void armarPrazo(Prazo quando);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    const char* motivo_ = nullptr;                      // guarded by mu_; set once
    std::optional<Prazo> prazo_;                        // guarded by mu_
    uint64_t proximoId_ = 1;                            // guarded by mu_
    std::map<uint64_t, std::function<void()>> avisos_;  // guarded by mu_
    std::weak_ptr<Contexto> pai_;
    std::atomic<uint64_t> avisoNoPai_{0};
};

// Waits for d or until the context ends, whichever is first. True when the whole time passed.
bool dormir(const Ctx& ctx, Duracao d);

}  // namespace voq
