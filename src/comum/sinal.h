#pragma once
// One-shot event that any number of threads wait on.

#include <condition_variable>
#include <mutex>

#include "comum/contexto.h"

namespace voq {

class Sinal {
  public:
    void levantar() {
        std::lock_guard l(mu_);
        if (!levantado_) {
            levantado_ = true;
            cv_.notify_all();
        }
    }
    bool levantado() const {
        std::lock_guard l(mu_);
        return levantado_;
    }
    void esperar() const {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return levantado_; });
    }
    // True when raised within d.
    bool esperarPor(Duracao d) const {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, d, [&] { return levantado_; });
    }
    // True when raised before the context ended.
    bool esperar(const Ctx& ctx) const {
        uint64_t aviso = ctx->aoTerminar([this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
        });
        bool r;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return levantado_ || ctx->cancelado(); });
            r = levantado_;
        }
        ctx->removerAviso(aviso);
        return r;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool levantado_ = false;  // guarded by mu_
};

}  // namespace voq
