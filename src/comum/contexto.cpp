#include "comum/contexto.h"

#include <thread>

namespace voq {

namespace {

// One thread ends every context whose deadline passes. Entries hold the context weakly, so a
// context that is dropped before its deadline simply disappears.
class Prazos {
  public:
    static Prazos& instancia() {
        static Prazos* p = new Prazos();  // never destroyed: contexts may end during exit
        return *p;
    }

    void armar(Prazo quando, std::weak_ptr<Contexto> ctx, std::function<void(const Ctx&)> fim) {
        std::lock_guard l(mu_);
        fila_.emplace(quando, Entrada{std::move(ctx), std::move(fim)});
        if (!fio_.joinable()) fio_ = std::thread([this] { laco(); });
        cv_.notify_one();
    }

  private:
    struct Entrada {
        std::weak_ptr<Contexto> ctx;
        std::function<void(const Ctx&)> fim;
    };

    void laco() {
        std::unique_lock l(mu_);
        for (;;) {
            if (fila_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto it = fila_.begin();
            if (std::chrono::steady_clock::now() < it->first) {
                cv_.wait_until(l, it->first);
                continue;
            }
            Entrada e = std::move(it->second);
            fila_.erase(it);
            l.unlock();
            if (auto c = e.ctx.lock()) e.fim(c);
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Prazo, Entrada> fila_;
    std::thread fio_;
};

}  // namespace

Ctx Contexto::raiz() {
    return std::make_shared<Contexto>(Chave{});
}

Ctx Contexto::filho() {
    auto c = std::make_shared<Contexto>(Chave{});
    c->pai_ = weak_from_this();
    {
        std::lock_guard l(mu_);
        c->prazo_ = prazo_;
    }
    std::weak_ptr<Contexto> fraco = c;
    // The parent's end reaches the child with the parent's reason.
    c->avisoNoPai_ = aoTerminar([this, fraco] {
        if (auto f = fraco.lock()) {
            const char* m;
            {
                std::lock_guard l(mu_);
                m = motivo_;
            }
            f->terminar(m ? m : kCancelado);
        }
    });
    return c;
}

Ctx Contexto::comPrazo(Duracao d) {
    return comPrazoEm(std::chrono::steady_clock::now() + d);
}

Ctx Contexto::comPrazoEm(Prazo quando) {
    auto c = filho();
    c->armarPrazo(quando);
    return c;
}

void Contexto::armarPrazo(Prazo quando) {
    {
        std::lock_guard l(mu_);
        if (motivo_) return;
        if (prazo_ && *prazo_ <= quando) return;  // the parent's earlier deadline already applies
        prazo_ = quando;
    }
    if (quando <= std::chrono::steady_clock::now()) {
        terminar(kPrazoEsgotado);
        return;
    }
    Prazos::instancia().armar(quando, weak_from_this(), [](const Ctx& c) { c->terminar(kPrazoEsgotado); });
}

void Contexto::cancelar() {
    terminar(kCancelado);
}

void Contexto::terminar(const char* motivo) {
    std::map<uint64_t, std::function<void()>> avisos;
    {
        std::lock_guard l(mu_);
        if (motivo_) return;
        motivo_ = motivo;
        avisos.swap(avisos_);
        cv_.notify_all();
    }
    for (auto& [id, f] : avisos)
        f();
    if (auto p = pai_.lock()) p->removerAviso(avisoNoPai_);
}

bool Contexto::cancelado() const {
    std::lock_guard l(mu_);
    return motivo_ != nullptr;
}

Erro Contexto::erro() const {
    std::lock_guard l(mu_);
    return motivo_ ? Erro(motivo_) : Erro();
}

std::optional<Prazo> Contexto::prazo() const {
    std::lock_guard l(mu_);
    return prazo_;
}

uint64_t Contexto::aoTerminar(std::function<void()> f) {
    {
        std::lock_guard l(mu_);
        if (!motivo_) {
            uint64_t id = proximoId_++;
            avisos_.emplace(id, std::move(f));
            return id;
        }
    }
    f();
    return 0;
}

void Contexto::removerAviso(uint64_t id) {
    if (id == 0) return;
    std::lock_guard l(mu_);
    avisos_.erase(id);
}

void Contexto::esperar() const {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return motivo_ != nullptr; });
}

bool Contexto::esperarPor(Duracao d) const {
    return esperarAte(std::chrono::steady_clock::now() + d);
}

bool Contexto::esperarAte(Prazo quando) const {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, quando, [&] { return motivo_ != nullptr; });
}

Contexto::~Contexto() {
    if (auto p = pai_.lock()) p->removerAviso(avisoNoPai_);
}

bool dormir(const Ctx& ctx, Duracao d) {
    return !ctx->esperarPor(d);
}

}  // namespace voq
