#pragma once
// Fakes for the audio tests: a capture client and an encoder that write down what happens to
// them, and a clock that moves only when the capture loop sleeps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comum/contexto.h"
#include "midia/audio.h"
#include "plataforma/som.h"

namespace voq::teste {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One packet the fake device hands over.
struct PacoteSom {
    std::vector<uint8_t> bytes;  // quadros × 4 bytes; garbage when silencioso
    bool silencioso = false;
};

// Bytes 0, 1, 2, ... of a test sound from position `de`, as whole frames.
inline std::vector<uint8_t> sequencia(size_t de, size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<uint8_t>((de + i) * 7 + 1);  // never long runs of zeros
    return v;
}

// Everything the fakes share with the test. Single-threaded unless a test says otherwise.
struct Cena {
    // The clock: starts at an arbitrary instant and moves only through dormir.
    Clock::time_point agora = Clock::time_point() + std::chrono::hours(1);
    // Called after every 5 ms sleep, with the number of that sleep (1, 2, ...); the place to hand
    // over sound, hold the loop up (move `agora` further) or cancel.
    std::function<void(int passo)> aCadaPasso;
    int passos = 0;
    std::vector<Duracao> esperasLongas;  // every other wait (the 3 s retry)
    std::function<void(Duracao)> aCadaEsperaLonga;

    std::deque<PacoteSom> prontos;  // what the device has ready
    std::string id = "dispositivo-1";
    std::function<Resultado<std::string>(int chamada)> idPadrao;  // empty: always `id`
    int leiturasDeId = 0;

    Erro falhaAbrirCaptura, falhaAbrirCodificador, falhaIniciar, falhaProximo;
    std::function<Erro(size_t pedaco)> falhaEscrever;  // by 1-based chunk number
    bool bloquearEscrita = false;                      // escrever waits until interromper

    std::vector<std::string> eventos;
    std::vector<std::string> argumentos;
    struct Escrita {
        Clock::time_point quando;
        std::vector<uint8_t> bytes;
    };
    std::vector<Escrita> escritas;                 // the chunks, turned back into the captured s16le sound
    std::vector<std::vector<uint8_t>> cabecalhos;  // what came before the first chunk, per encoder
    int capturasAbertas = 0;

    // For the blocking write: the loop and the test meet here.
    std::mutex mu;
    std::condition_variable cv;
    bool escrevendo = false, interrompido = false;

    std::vector<uint8_t> tudoEscrito() const {
        std::vector<uint8_t> r;
        for (const auto& e : escritas)
            r.insert(r.end(), e.bytes.begin(), e.bytes.end());
        return r;
    }
    void entregar(std::vector<uint8_t> b, bool silencioso = false) {
        prontos.push_back({std::move(b), silencioso});
    }
};

struct CapturaFalsa : plataforma::Captura {
    explicit CapturaFalsa(Cena& c) : c(c) {}
    ~CapturaFalsa() override { c.eventos.push_back("fechar captura"); }
    const std::string& id() const override { return c.id; }
    Erro iniciar() override {
        c.eventos.push_back("iniciar");
        return c.falhaIniciar;
    }
    void parar() override { c.eventos.push_back("parar"); }
    Resultado<plataforma::Bloco> proximo() override {
        if (c.falhaProximo) return c.falhaProximo;
        atual.reset();
        if (c.prontos.empty()) return plataforma::Bloco{};
        atual = std::make_unique<PacoteSom>(std::move(c.prontos.front()));
        c.prontos.pop_front();
        return plataforma::Bloco{atual->bytes.data(), atual->bytes.size() / 4, atual->silencioso};
    }
    Resultado<std::string> idPadrao() override {
        ++c.leiturasDeId;
        if (c.idPadrao) return c.idPadrao(c.leiturasDeId);
        return c.id;
    }
    Cena& c;
    std::unique_ptr<PacoteSom> atual;
};

struct CodificadorFalso : plataforma::FilhoComEntrada {
    explicit CodificadorFalso(Cena& c) : c(c) {}
    ~CodificadorFalso() override { matar(); }
    Erro escrever(std::span<const uint8_t> dados) override {
        if (c.bloquearEscrita) {
            std::unique_lock l(c.mu);
            c.escrevendo = true;
            c.cv.notify_all();
            c.cv.wait(l, [&] { return c.interrompido; });
            return Erro("write: Broken pipe");
        }
        if (!cabecalho) {
            cabecalho = true;
            c.cabecalhos.emplace_back(dados.begin(), dados.end());
            return {};
        }
        if (c.falhaEscrever)
            if (Erro e = c.falhaEscrever(c.escritas.size() + 1)) return e;
        c.escritas.push_back({c.agora, deFlutuante(dados)});
        return {};
    }
    void interromper() override {
        std::lock_guard l(c.mu);
        c.interrompido = true;
        c.cv.notify_all();
    }
    void matar() override {
        if (morto) return;
        morto = true;
        std::lock_guard l(c.mu);
        c.eventos.push_back(c.interrompido ? "matar (interrompido)" : "matar");
    }
    // Float samples back to s16le; a chunk of any other size is kept as it came, so that the
    // size checks catch it.
    static std::vector<uint8_t> deFlutuante(std::span<const uint8_t> d) {
        if (d.size() != midia::kPedacoFlutuante) return {d.begin(), d.end()};
        std::vector<uint8_t> r(midia::kPedacoSom);
        for (size_t k = 0; k < midia::kPedacoSom / 2; ++k) {
            float x;
            std::memcpy(&x, d.data() + 4 * k, 4);
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(x * 32768.0f));
            r[2 * k] = static_cast<uint8_t>(v);
            r[2 * k + 1] = static_cast<uint8_t>(v >> 8);
        }
        return r;
    }
    Cena& c;
    bool morto = false;
    bool cabecalho = false;
};

// The audio's environment wired to the scene.
inline midia::AmbienteAudio ambienteDe(Cena& c) {
    midia::AmbienteAudio a;
    a.abrirCaptura = [&c]() -> Resultado<std::unique_ptr<plataforma::Captura>> {
        c.eventos.push_back("abrir captura");
        if (c.falhaAbrirCaptura) return c.falhaAbrirCaptura;
        ++c.capturasAbertas;
        return std::unique_ptr<plataforma::Captura>(std::make_unique<CapturaFalsa>(c));
    };
    a.abrirCodificador = [&c](const std::string& programa, const std::vector<std::string>& args)
        -> Resultado<std::unique_ptr<plataforma::FilhoComEntrada>> {
        c.eventos.push_back("abrir " + programa);
        c.argumentos = args;
        if (c.falhaAbrirCodificador) return c.falhaAbrirCodificador;
        return std::unique_ptr<plataforma::FilhoComEntrada>(std::make_unique<CodificadorFalso>(c));
    };
    a.programa = "ffmpeg-falso";
    a.relogio = [&c] { return c.agora; };
    a.dormir = [&c](const Ctx& ctx, Duracao d) {
        if (d == milliseconds(5)) {
            c.agora += d;
            if (c.aCadaPasso) c.aCadaPasso(++c.passos);
        } else {
            c.esperasLongas.push_back(d);
            if (c.aCadaEsperaLonga) c.aCadaEsperaLonga(d);
        }
        return !ctx->cancelado();
    };
    a.leitura = milliseconds(20);
    return a;
}

}  // namespace voq::teste
