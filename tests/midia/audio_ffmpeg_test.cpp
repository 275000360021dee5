// End to end on this machine: the real FFmpeg Opus encoder fed by the pacing, its RTP through the
// audio relay into a recording track, across a change of the default playback device (which
// replaces FFmpeg). The capture client is a fake that delivers a tone in real time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "apoio.h"
#include "midia/audio.h"
#include "midia/ffmpeg.h"
#include "plataforma/processo.h"
#include "plataforma/som.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using namespace voq::teste;
using Clock = std::chrono::steady_clock;

// Delivers, at each call, the 440 Hz tone frames that real time owes since iniciar. The default
// device reads as "b" from the first check on, so the run that opened "a" ends at chunk 100.
struct Tom : plataforma::Captura {
    explicit Tom(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    Erro iniciar() override {
        inicio_ = Clock::now();
        return {};
    }
    void parar() override {}
    Resultado<plataforma::Bloco> proximo() override {
        const auto devidos =
            static_cast<size_t>(std::chrono::duration<double>(Clock::now() - inicio_).count() * 48000);
        if (devidos <= feitos_) return plataforma::Bloco{};
        const size_t n = devidos - feitos_;
        buf_.resize(n * 2);
        for (size_t i = 0; i < n; ++i)
            buf_[2 * i] = buf_[2 * i + 1] =
                static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(feitos_ + i) / 48000.0));
        feitos_ += n;
        return plataforma::Bloco{reinterpret_cast<const uint8_t*>(buf_.data()), n, false};
    }
    Resultado<std::string> idPadrao() override { return std::string("b"); }

    std::string id_;
    Clock::time_point inicio_;
    size_t feitos_ = 0;
    std::vector<int16_t> buf_;
};

// Counts the chunks that reach FFmpeg (not the WAV header before them).
struct Contado : plataforma::FilhoComEntrada {
    Contado(std::unique_ptr<plataforma::FilhoComEntrada> f, std::atomic<int>& n) : f(std::move(f)), n(n) {}
    Erro escrever(std::span<const uint8_t> d) override {
        Erro e = f->escrever(d);
        if (!e && d.size() == midia::kPedacoFlutuante) ++n;
        return e;
    }
    void interromper() override { f->interromper(); }
    void matar() override { f->matar(); }
    std::unique_ptr<plataforma::FilhoComEntrada> f;
    std::atomic<int>& n;
};

TEST(AudioFfmpeg, OpusDoFfmpegChegaContinuoPeloRepasse) {
    if (plataforma::acharNoCaminho("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg não está no PATH";
    auto trilha = std::make_shared<TrilhaGravada>();
    std::atomic<int> pedacos{0};
    std::atomic<int> abertas{0};
    std::vector<std::string> linhas;
    std::mutex mu;
    midia::AmbienteAudio amb;
    amb.abrirCaptura = [&]() -> Resultado<std::unique_ptr<plataforma::Captura>> {
        return std::unique_ptr<plataforma::Captura>(std::make_unique<Tom>(abertas++ == 0 ? "a" : "b"));
    };
    amb.abrirCodificador =
        [&](const std::string& p,
            const std::vector<std::string>& a) -> Resultado<std::unique_ptr<plataforma::FilhoComEntrada>> {
        auto f = plataforma::abrirComEntrada(p, a);
        if (!f) return f.erro();
        return std::unique_ptr<plataforma::FilhoComEntrada>(
            std::make_unique<Contado>(std::move(*f), pedacos));
    };
    amb.logar = [&](std::string_view l) {
        std::lock_guard g(mu);
        linhas.emplace_back(l);
    };

    // 100 chunks in the first run (2 s), then 50 more packets from the second FFmpeg.
    auto ctx = Contexto::raiz()->filho();
    const auto t0 = Clock::now();
    std::thread t([&] { midia::rodarAudio(ctx, trilha, amb); });
    const bool chegou = trilha->esperar(150);
    const double segundos = std::chrono::duration<double>(Clock::now() - t0).count();
    ctx->cancelar();
    t.join();
    ASSERT_TRUE(chegou) << trilha->quantos() << " pacotes; " << (linhas.empty() ? "" : linhas.front());
    EXPECT_TRUE(linhas.empty()) << linhas.front();
    EXPECT_EQ(abertas.load(), 2);

    const auto pacotes = trilha->copia();
    std::cout << "[ figura ] " << pacotes.size() << " pacotes Opus em " << segundos << " s ("
              << pacotes.size() / segundos << " por segundo), " << pedacos.load()
              << " pedaços de 20 ms escritos\n";
    // One 20 ms Opus packet per 20 ms chunk, never more.
    EXPECT_LE(static_cast<int>(pacotes.size()), pedacos.load());

    std::map<uint32_t, int> porSsrc;
    for (size_t i = 0; i < pacotes.size(); ++i) {
        const Pacote& p = pacotes[i];
        ASSERT_GT(p.size(), 12u) << "pacote " << i << " sem carga";
        EXPECT_EQ(p[0] >> 6, 2) << i;
        EXPECT_EQ(p[1] & 0x7F, 111) << i;
        ++porSsrc[ssrcDe(p)];
        if (i == 0) continue;
        const Pacote& a = pacotes[i - 1];
        // Continuous numbering also where the second FFmpeg (new SSRC, new numbers) takes over.
        EXPECT_EQ(static_cast<uint16_t>(seqDe(a) + 1), seqDe(p)) << i;
        const uint32_t passo = tsDe(p) - tsDe(a);
        if (ssrcDe(a) == ssrcDe(p))
            EXPECT_EQ(passo, 960u) << i;  // 20 ms at 48 kHz
        else
            EXPECT_TRUE(passo > 0 && passo < 48000u * 10) << i << ": " << passo;
    }
    EXPECT_EQ(porSsrc.size(), 2u);
}

}  // namespace
}  // namespace voq
