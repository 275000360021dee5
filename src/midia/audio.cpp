#include "midia/audio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>

#include "comum/log.h"
#include "comum/tarefas.h"
#include "midia/ffmpeg.h"

namespace voq::midia {

namespace {

constexpr auto kDuracaoPedaco = std::chrono::milliseconds(20);

}  // namespace

std::vector<std::string> argsAudio(int porta, OrigemRtp origem) {
    return {"-hide_banner",
            "-nostdin",
            "-loglevel",
            "error",
            "-probesize",
            "32",
            "-analyzeduration",
            "0",
            "-fflags",
            "nobuffer",
            "-f",
            "wav",
            "-max_size",
            std::to_string(kPedacoFlutuante),
            "-ignore_length",
            "1",
            "-i",
            "pipe:0",
            "-c:a",
            "libopus",
            "-b:a",
            "128k",
            "-application",
            "lowdelay",
            "-frame_duration",
            "20",
            "-flush_packets",
            "1",
            "-payload_type",
            "111",
            "-f",
            "rtp",
            destinoRtp(porta, origem)};
}

std::array<uint8_t, kCabecalhoWav> cabecalhoWav() {
    std::array<uint8_t, kCabecalhoWav> h{};
    size_t i = 0;
    auto texto = [&](const char(&t)[5]) {
        for (int k = 0; k < 4; ++k)
            h[i++] = static_cast<uint8_t>(t[k]);
    };
    auto numero = [&](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k)
            h[i++] = static_cast<uint8_t>(v >> (8 * k));
    };
    constexpr uint32_t kTaxa = 48000, kCanais = 2, kBits = 32;
    texto("RIFF");
    numero(0xFFFFFFFF, 4);
    texto("WAVE");
    texto("fmt ");
    numero(16, 4);                           // size of the format chunk
    numero(3, 2);                            // WAVE_FORMAT_IEEE_FLOAT
    numero(kCanais, 2);                      //
    numero(kTaxa, 4);                        //
    numero(kTaxa * kCanais * kBits / 8, 4);  // bytes per second
    numero(kCanais * kBits / 8, 2);          // bytes per frame
    numero(kBits, 2);                        //
    texto("data");
    numero(0xFFFFFFFF, 4);
    return h;
}

void paraFlutuante(std::span<const uint8_t, kPedacoSom> s16, std::span<uint8_t, kPedacoFlutuante> f32) {
    for (size_t k = 0; k < kPedacoSom / 2; ++k) {
        const auto amostra = static_cast<int16_t>(static_cast<uint16_t>(s16[2 * k] | (s16[2 * k + 1] << 8)));
        const float x = static_cast<float>(amostra) / 32768.0f;
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int b = 0; b < 4; ++b)
            f32[4 * k + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (8 * b));
    }
}

Erro umAudio(const Ctx& ctx, repasse& rep, const AmbienteAudio& amb) {
    // 1-6. COM, the default playback device and its identifier, the audio and the capture client;
    // the platform opens them in that order and releases them in reverse when `captura` goes.
    auto aberta = amb.abrirCaptura();
    if (!aberta) return aberta.erro();
    plataforma::Captura& captura = **aberta;
    const std::string id = captura.id();

    // 7. The encoder, killed as soon as the context ends: a write blocked on a stalled FFmpeg then
    // fails at once instead of holding the session's end. The callback keeps its own reference, so
    // it may still run while this run is on its way out.
    const std::string programa = amb.programa.empty() ? ffmpegExe() : amb.programa;
    // The encoder sends from ports of its own; the relay takes packets from those alone.
    auto origem = rep.novaOrigem();
    if (!origem) return origem.erro();
    auto iniciado = amb.abrirCodificador(programa, argsAudio(rep.porta(), *origem));
    if (!iniciado) return iniciado.erro();
    std::shared_ptr<plataforma::FilhoComEntrada> ffmpeg = std::move(*iniciado);
    const uint64_t aviso = ctx->aoTerminar([ffmpeg] { ffmpeg->interromper(); });
    AoSair fimDoFfmpeg{[&] {
        ctx->removerAviso(aviso);
        ffmpeg->matar();
    }};
    if (Erro e = ffmpeg->escrever(cabecalhoWav())) return ctx->cancelado() ? Erro() : e;

    // 8.
    if (Erro e = captura.iniciar()) return e;
    AoSair fimDaCaptura{[&] { captura.parar(); }};
    const auto s = amb.relogio();
    uint64_t n = 0;
    std::vector<uint8_t> pendente;
    pendente.reserve(kMaxPendente + kPedacoSom * 4);
    std::array<uint8_t, kPedacoSom> pedaco{};
    std::array<uint8_t, kPedacoFlutuante> flutuante{};

    // 9.
    while (!ctx->cancelado()) {
        // 9.1
        amb.dormir(ctx, amb.acordar);
        if (ctx->cancelado()) break;

        // 9.2 Everything the device has ready; a silent packet's bytes are not to be read.
        for (;;) {
            auto b = captura.proximo();
            if (!b) return b.erro();
            if (b->quadros == 0) break;
            const size_t bytes = b->quadros * plataforma::kBytesPorQuadro;
            if (b->silencioso || !b->dados)
                pendente.insert(pendente.end(), bytes, uint8_t{0});
            else
                pendente.insert(pendente.end(), b->dados, b->dados + bytes);
        }

        // 9.3 As many chunks as real time asks for since the start, zero-filled when capture
        // lags behind.
        const uint64_t devidos = static_cast<uint64_t>((amb.relogio() - s) / kDuracaoPedaco);
        while (n < devidos) {
            const size_t k = std::min(pendente.size(), kPedacoSom);
            std::copy_n(pendente.begin(), k, pedaco.begin());
            std::fill(pedaco.begin() + static_cast<std::ptrdiff_t>(k), pedaco.end(), uint8_t{0});
            pendente.erase(pendente.begin(), pendente.begin() + static_cast<std::ptrdiff_t>(k));
            paraFlutuante(pedaco, flutuante);
            if (Erro e = ffmpeg->escrever(flutuante)) {
                // The context's end kills FFmpeg, and the write fails because of that.
                if (ctx->cancelado()) return {};
                return e;
            }
            ++n;
            if (n % kChecarDispositivo == 0) {
                auto atual = captura.idPadrao();
                if (!atual) return atual.erro();
                if (*atual != id) return {};
            }
        }

        // 9.4 Capture running ahead of the clock: keep the newest 40 ms.
        if (pendente.size() > kMaxPendente)
            pendente.erase(pendente.begin(), pendente.end() - static_cast<std::ptrdiff_t>(kManterPendente));
    }
    // 10.
    return {};
}

void rodarAudio(const Ctx& ctx, std::shared_ptr<Saida> trilha, const AmbienteAudio& amb) {
    auto registrar = [&](const std::string& texto) {
        const std::string linha = "som: " + texto;
        if (amb.logar)
            amb.logar(linha);
        else
            logar(linha);
    };

    // 1.
    auto aberto = novoRepasse(std::move(trilha), kRelogioAudio);
    if (!aberto) {
        registrar(aberto.erro().texto());
        return;
    }
    repasse& rep = **aberto;
    rep.usarEspera(amb.leitura);

    // 2. The only reader of the relay, across every FFmpeg process of the session. Its errors are
    // time-outs between runs and track failures that the session itself notices.
    std::thread leitor([&ctx, &rep] {
        protegido("som: repasse", [&] {
            std::vector<uint8_t> buf(2048);
            while (!ctx->cancelado())
                (void)rep.um(buf);
        });
    });

    // 3.
    while (!ctx->cancelado()) {
        const Erro e = umAudio(ctx, rep, amb);
        if (e && !ctx->cancelado()) {
            registrar(e.texto());
            amb.dormir(ctx, amb.retentar);
        }
    }
    leitor.join();
    rep.fechar();
}

}  // namespace voq::midia
