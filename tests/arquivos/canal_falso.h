#pragma once
// A data channel in memory, keeping the Canal contract: messages that arrive before a handler is
// set are held for it, aoFechar on a closed channel runs at once, handlers run one at a time.
//
// The buffered amount is under the test's control: every binary send adds its size while
// `reter` is on, and `escoar()` empties the queue and fires the low event, as the transport does.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arquivos/canal.h"

namespace voq::teste {

struct Enviada {
    std::string dados;
    bool binario = false;
};

class CanalFalso : public arquivos::Canal {
  public:
    explicit CanalFalso(std::string rotulo = "teste") : rotulo_(std::move(rotulo)) {}

    // --- Canal -------------------------------------------------------------------------------
    std::string rotulo() const override { return rotulo_; }

    Erro mandarTexto(std::string_view t) override { return mandar(std::string(t), false); }
    Erro mandarBinario(std::span<const uint8_t> d) override {
        if (soContar) {
            std::lock_guard l(mu_);
            if (fechado_) return Erro("fechado");
            bytesBinarios += d.size();
            ++binarias;
            if (reter) emEspera_ += d.size();
            return {};
        }
        return mandar(std::string(reinterpret_cast<const char*>(d.data()), d.size()), true);
    }

    uint64_t emEspera() const override {
        std::lock_guard l(mu_);
        return emEspera_;
    }
    void definirLimiteBaixo(uint64_t b) override {
        std::lock_guard l(mu_);
        limiteBaixo = b;
    }

    void aoMensagem(AoMensagem f) override {
        std::deque<Enviada> guardadas;
        {
            std::lock_guard l(mu_);
            aoMensagem_ = f;
            if (f) guardadas.swap(guardadas_);
        }
        std::lock_guard vez(vez_);
        for (auto& m : guardadas)
            f(m.dados, m.binario);
    }
    void aoBaixar(Aviso f) override {
        std::lock_guard l(mu_);
        aoBaixar_ = std::move(f);
    }
    void aoFechar(Aviso f) override {
        bool ja;
        {
            std::lock_guard l(mu_);
            aoFechar_ = f;
            ja = fechado_;
        }
        if (ja && f) {
            std::lock_guard vez(vez_);
            f();
        }
    }
    void fechar() override { fecharDoOutroLado(); }

    // --- The controller's side ---------------------------------------------------------------
    void chegar(std::string dados, bool binario) {
        AoMensagem f;
        {
            std::lock_guard l(mu_);
            if (fechado_) return;
            if (!aoMensagem_) {
                guardadas_.push_back({std::move(dados), binario});
                return;
            }
            f = aoMensagem_;
        }
        std::lock_guard vez(vez_);
        f(dados, binario);
    }
    void texto(std::string t) { chegar(std::move(t), false); }
    void binario(std::string b) { chegar(std::move(b), true); }

    void fecharDoOutroLado() {
        Aviso f;
        {
            std::lock_guard l(mu_);
            if (fechado_) return;
            fechado_ = true;
            f = aoFechar_;
            cv_.notify_all();
        }
        if (f) {
            std::lock_guard vez(vez_);
            f();
        }
    }

    // Empties the send queue and fires the low event.
    void escoar() {
        Aviso f;
        {
            std::lock_guard l(mu_);
            emEspera_ = 0;
            f = aoBaixar_;
        }
        if (f) {
            std::lock_guard vez(vez_);
            f();
        }
    }
    void fixarEmEspera(uint64_t b) {
        std::lock_guard l(mu_);
        emEspera_ = b;
    }

    // Waits until `pred` holds over the messages sent so far (or 10 s, a safety net only).
    bool esperarQue(const std::function<bool(const std::vector<Enviada>&)>& pred) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return pred(enviadas_); });
    }
    bool esperarMensagens(size_t n) {
        return esperarQue([n](const std::vector<Enviada>& v) { return v.size() >= n; });
    }
    std::vector<Enviada> enviadas() const {
        std::lock_guard l(mu_);
        return enviadas_;
    }
    std::vector<std::string> textos() const {
        std::vector<std::string> r;
        for (auto& m : enviadas())
            if (!m.binario) r.push_back(m.dados);
        return r;
    }
    std::string binarios() const {
        std::string r;
        for (auto& m : enviadas())
            if (m.binario) r += m.dados;
        return r;
    }

    // Set before use.
    bool reter = false;     // binary sends stay queued (count in emEspera) until escoar()
    bool soContar = false;  // binary sends are only counted (benchmarks)
    // Readable after use.
    uint64_t limiteBaixo = 0;  // guarded by mu_
    uint64_t bytesBinarios = 0;
    uint64_t binarias = 0;
    uint64_t maiorEmEspera = 0;  // guarded by mu_: the largest buffered amount ever seen

  private:
    Erro mandar(std::string dados, bool bin) {
        std::lock_guard l(mu_);
        if (fechado_) return Erro("fechado");
        if (bin && reter) {
            emEspera_ += dados.size();
            maiorEmEspera = std::max(maiorEmEspera, emEspera_);
        }
        enviadas_.push_back({std::move(dados), bin});
        cv_.notify_all();
        return {};
    }

    const std::string rotulo_;
    mutable std::mutex mu_;
    std::recursive_mutex vez_;  // one handler at a time (handlers may set handlers)
    std::condition_variable cv_;
    std::vector<Enviada> enviadas_;
    std::deque<Enviada> guardadas_;
    uint64_t emEspera_ = 0;
    bool fechado_ = false;
    AoMensagem aoMensagem_;
    Aviso aoBaixar_, aoFechar_;
};

}  // namespace voq::teste
