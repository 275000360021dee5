#pragma once
// Bounded queue with a capacity fixed at creation.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "comum/contexto.h"

namespace voq {

template <class T>
class Fila {
  public:
    explicit Fila(size_t capacidade) : cap_(capacidade) {}
    Fila(const Fila&) = delete;
    Fila& operator=(const Fila&) = delete;

    // Adds v when there is room; false (v dropped) when full or closed.
    bool oferecer(T v) {
        std::lock_guard l(mu_);
        if (fechada_ || itens_.size() >= cap_) return false;
        itens_.push_back(std::move(v));
        cv_.notify_one();
        return true;
    }

    // Waits up to d for room; false when the time passed or the queue closed.
    bool oferecerPor(T v, Duracao d) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, d, [&] { return fechada_ || itens_.size() < cap_; }) || fechada_) return false;
        itens_.push_back(std::move(v));
        cv_.notify_all();
        return true;
    }

    // Takes the oldest item. Gives none when the context ends, the deadline passes, or the queue is
    // closed and empty; the caller tells these apart through the context and the clock.
    std::optional<T> tirar(const Ctx& ctx, std::optional<Prazo> ate = std::nullopt) {
        uint64_t aviso = ctx ? ctx->aoTerminar([this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
        })
                             : 0;
        std::optional<T> r;
        {
            std::unique_lock l(mu_);
            auto pronto = [&] { return !itens_.empty() || fechada_ || (ctx && ctx->cancelado()); };
            if (ate)
                cv_.wait_until(l, *ate, pronto);
            else
                cv_.wait(l, pronto);
            if (!itens_.empty() && !(ctx && ctx->cancelado())) {
                r = std::move(itens_.front());
                itens_.pop_front();
                cv_.notify_all();
            }
        }
        if (ctx) ctx->removerAviso(aviso);
        return r;
    }

    // Takes the oldest item without waiting.
    std::optional<T> tentarTirar() {
        std::lock_guard l(mu_);
        if (itens_.empty()) return std::nullopt;
        T v = std::move(itens_.front());
        itens_.pop_front();
        cv_.notify_all();
        return v;
    }

    void fechar() {
        std::lock_guard l(mu_);
        fechada_ = true;
        cv_.notify_all();
    }

    size_t tamanho() const {
        std::lock_guard l(mu_);
        return itens_.size();
    }
    size_t capacidade() const { return cap_; }

  private:
    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> itens_;   // guarded by mu_
    bool fechada_ = false;  // guarded by mu_
};

}  // namespace voq
