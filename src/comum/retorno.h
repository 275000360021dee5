#pragma once
// A callback that one thread sets and others call: Retorno<void(A...)>.
//
//   Retorno<void(const Mensagem&)> aoMensagem;
//   aoMensagem.definir([](const Mensagem& m) { ... });   // any thread
//   aoMensagem.chamar(m);                                 // any thread; false without a handler
//
// The handler is kept under the object's own lock, and every call runs on a reference to the
// handler taken under that lock, with the lock released. So a handler may replace or clear
// itself (the running call finishes on the one it started with, later calls get the new one),
// may call into the object that holds the Retorno, and that object may even be destroyed while
// the call is in flight: after taking the handler, a call touches nothing of the Retorno.
//
// A caller that must decide "which handler" together with state of its own (mark a channel open
// and take the open handler in one step) takes it with `pegar()` or `tirar()` under its own lock
// and calls the Chamada after releasing it. The Retorno's lock nests inside the caller's, never
// the reverse.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace voq {

template <class F>
class Retorno;

template <class... A>
class Retorno<void(A...)> {
  public:
    using Funcao = std::function<void(A...)>;

    // One handler taken from the Retorno, to be called later (with no lock held). Empty when
    // there was none.
    class Chamada {
      public:
        Chamada() = default;
        explicit operator bool() const { return f_ != nullptr; }
        // Whether a handler ran.
        bool operator()(A... a) const {
            if (!f_) return false;
            (*f_)(std::forward<A>(a)...);
            return true;
        }

      private:
        friend class Retorno;
        explicit Chamada(std::shared_ptr<const Funcao> f) : f_(std::move(f)) {}
        std::shared_ptr<const Funcao> f_;
    };

    Retorno() = default;
    Retorno(const Retorno&) = delete;
    Retorno& operator=(const Retorno&) = delete;

    // Sets the handler; an empty function clears it.
    void definir(Funcao f) {
        std::shared_ptr<const Funcao> outro;
        if (f) outro = std::make_shared<const Funcao>(std::move(f));
        {
            std::lock_guard lk(mu_);
            outro.swap(f_);
        }
        // `outro` now holds the previous handler, let go here outside the lock: its captures may
        // own anything, even what sets this Retorno again.
    }
    void limpar() { definir(nullptr); }

    explicit operator bool() const {
        std::lock_guard lk(mu_);
        return f_ != nullptr;
    }

    // Calls the handler, if there is one, outside the lock. Whether one ran.
    bool chamar(A... a) const { return pegar()(std::forward<A>(a)...); }

    // The current handler, left in place.
    Chamada pegar() const {
        std::lock_guard lk(mu_);
        return Chamada(f_);
    }
    // The current handler, taken out: later calls find none until another is set.
    Chamada tirar() {
        std::shared_ptr<const Funcao> f;
        {
            std::lock_guard lk(mu_);
            f.swap(f_);
        }
        return Chamada(std::move(f));
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const Funcao> f_;  // guarded by mu_; shared so a call needs no copy of it
};

}  // namespace voq
