// The audio's pacing and runs with a fake capture client, a fake encoder and a clock that moves
// only when the capture loop sleeps: chunk count and timing, zero fill, silent packets, the cut of
// pending sound, device changes, release order, retries.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "apoio.h"
#include "audio_falso.h"
#include "midia/audio.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using namespace voq::teste;

// A relay to hand umAudio (only its port is used there).
std::unique_ptr<midia::repasse> relay() {
    auto r = midia::novoRepasse(std::make_shared<TrilhaGravada>(), midia::kRelogioAudio);
    EXPECT_TRUE(r) << r.erro().texto();
    return std::move(*r);
}

// Runs umAudio until `pedacos` chunks were written (then the context is cancelled).
Erro rodarAte(Cena& c, size_t pedacos, const Ctx& ctx = Contexto::raiz()) {
    auto anterior = c.aCadaPasso;
    c.aCadaPasso = [&, anterior](int passo) {
        if (anterior) anterior(passo);
        if (c.escritas.size() >= pedacos) ctx->cancelar();
    };
    auto rep = relay();
    return midia::umAudio(ctx, *rep, ambienteDe(c));
}

TEST(Audio, LinhaDeComandoDoFfmpeg) {
    // Option by option, as FFmpeg reads them: the global ones, the input's (the WAV stream on the
    // pipe, up to "-i") and the output's (Opus over RTP to the relay's port).
    using Opcoes = std::vector<std::pair<std::string, std::string>>;
    const Opcoes geral = {{"-hide_banner", ""}, {"-nostdin", ""}, {"-loglevel", "error"}};
    const Opcoes entrada = {{"-probesize", "32"}, {"-analyzeduration", "0"}, {"-fflags", "nobuffer"},
                            {"-f", "wav"},        {"-max_size", "7680"},     {"-ignore_length", "1"},
                            {"-i", "pipe:0"}};
    const Opcoes saida = {{"-c:a", "libopus"},
                          {"-b:a", "128k"},
                          {"-application", "lowdelay"},
                          {"-frame_duration", "20"},
                          {"-flush_packets", "1"},
                          {"-payload_type", "111"},
                          {"-f", "rtp"}};
    std::vector<std::string> esperado;
    for (const Opcoes* grupo : {&geral, &entrada, &saida})
        for (const auto& [nome, valor] : *grupo) {
            esperado.push_back(nome);
            if (!valor.empty()) esperado.push_back(valor);
        }
    esperado.push_back("rtp://127.0.0.1:40123?pkt_size=1100");
    EXPECT_EQ(midia::argsAudio(40123), esperado);
    EXPECT_EQ(midia::argsAudio(40123).size(), 33u);
}

TEST(Audio, CabecalhoWavDePontoFlutuanteEstereo48kHz) {
    const auto h = midia::cabecalhoWav();
    auto u32 = [&](size_t i) {
        return uint32_t(h[i]) | uint32_t(h[i + 1]) << 8 | uint32_t(h[i + 2]) << 16 | uint32_t(h[i + 3]) << 24;
    };
    auto u16 = [&](size_t i) { return uint32_t(h[i]) | uint32_t(h[i + 1]) << 8; };
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(u32(4), 0xFFFFFFFFu);
    EXPECT_EQ(u32(40), 0xFFFFFFFFu);
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 3u);  // IEEE float: no S/PDIF probe, which a PCM tag would bring
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(28), 384000u);
    EXPECT_EQ(u16(32), 8u);
    EXPECT_EQ(u16(34), 32u);
    // One chunk of captured sound fills exactly one packet of the demuxer.
    EXPECT_EQ(midia::argsAudio(1)[13], std::to_string(midia::kPedacoFlutuante));
}

TEST(Audio, AmostrasDe16BitsViramPontoFlutuanteSemPerda) {
    struct Caso {
        int16_t amostra;
        float esperado;
    };
    const Caso casos[] = {
        {0, 0.0f}, {1, 1.0f / 32768}, {-1, -1.0f / 32768}, {32767, 32767.0f / 32768}, {-32768, -1.0f}};
    std::array<uint8_t, midia::kPedacoSom> s16{};
    for (size_t k = 0; k < midia::kPedacoSom / 2; ++k) {
        const auto v = static_cast<uint16_t>(casos[k % std::size(casos)].amostra);
        s16[2 * k] = static_cast<uint8_t>(v);
        s16[2 * k + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::array<uint8_t, midia::kPedacoFlutuante> f32{};
    midia::paraFlutuante(s16, f32);
    for (size_t k = 0; k < midia::kPedacoSom / 2; ++k) {
        float x;
        std::memcpy(&x, f32.data() + 4 * k, 4);  // little-endian machine, as the pipe
        ASSERT_EQ(x, casos[k % std::size(casos)].esperado) << "amostra " << k;
    }
}

TEST(UmAudio, SilencioDa3840BytesZeradosACada20ms) {
    // The device reports silent packets whose bytes are garbage, and sometimes nothing at all.
    Cena c;
    const auto s = c.agora;
    c.aCadaPasso = [&](int passo) {
        if (passo % 3 != 0) c.entregar(std::vector<uint8_t>(960, 0xFF), true);
    };
    ASSERT_FALSE(rodarAte(c, 25));
    ASSERT_EQ(c.escritas.size(), 25u);
    for (size_t k = 0; k < c.escritas.size(); ++k) {
        const auto& e = c.escritas[k];
        EXPECT_EQ(e.quando - s, milliseconds(20 * (k + 1))) << "pedaço " << k;
        ASSERT_EQ(e.bytes.size(), midia::kPedacoSom);
        EXPECT_TRUE(std::all_of(e.bytes.begin(), e.bytes.end(), [](uint8_t b) { return b == 0; }))
            << "pedaço " << k;
    }
    // The encoder got the WAV header before the first chunk, once.
    ASSERT_EQ(c.cabecalhos.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(c.cabecalhos[0], midia::cabecalhoWav()));
    // The device was opened with the run's relay port.
    ASSERT_EQ(c.argumentos.size(), 33u);
    EXPECT_EQ(c.argumentos.back().rfind("rtp://127.0.0.1:", 0), 0u);
}

TEST(UmAudio, ParadaDe300msEscreve15PedacosSeguidosComOSomCapturado) {
    // The device delivers 5 ms of sound per pass, as fast as the clock; after 200 ms the loop is
    // held up for 300 ms and then finds 300 ms of sound waiting.
    Cena c;
    size_t entregue = 0;
    auto dar = [&](size_t bytes) {
        c.entregar(sequencia(entregue, bytes));
        entregue += bytes;
    };
    c.aCadaPasso = [&](int passo) {
        if (passo == 41) {
            c.agora += 295ms;  // 5 ms of this sleep already passed
            dar(57600);
        } else {
            dar(960);
        }
    };
    ASSERT_FALSE(rodarAte(c, 40));

    // Chunks 1-10 before the hold-up (200 ms), then 15 at the same instant, then one per 20 ms.
    const auto s = c.escritas[0].quando - 20ms;
    EXPECT_EQ(c.escritas[9].quando - s, 200ms);
    for (size_t k = 10; k < 25; ++k)
        EXPECT_EQ(c.escritas[k].quando - s, 500ms) << "pedaço " << k;
    EXPECT_EQ(c.escritas[25].quando - s, 520ms);
    // Nothing lost, nothing zero-filled: the output is the captured sound, in order.
    const auto saida = c.tudoEscrito();
    EXPECT_EQ(saida, sequencia(0, saida.size()));
}

TEST(UmAudio, PendenteAcimaDe100msFicaComOs40msMaisNovos) {
    // All at the first pass (5 ms: no chunk due yet), nothing afterwards.
    struct Caso {
        size_t entregue, mantido;
    };
    for (const Caso caso : {Caso{19200, 19200}, Caso{19204, 7680}, Caso{25000, 7680}}) {
        Cena c;
        c.aCadaPasso = [&](int passo) {
            if (passo == 1) c.entregar(sequencia(0, caso.entregue));
        };
        ASSERT_FALSE(rodarAte(c, 8));
        const auto saida = c.tudoEscrito();
        const auto som = sequencia(caso.entregue - caso.mantido, caso.mantido);
        ASSERT_EQ(saida.size(), 8 * midia::kPedacoSom);
        EXPECT_TRUE(std::equal(som.begin(), som.end(), saida.begin())) << caso.entregue;
        EXPECT_TRUE(std::all_of(saida.begin() + static_cast<std::ptrdiff_t>(som.size()), saida.end(),
                                [](uint8_t b) { return b == 0; }))
            << caso.entregue;
    }
}

TEST(UmAudio, DispositivoPadraoLidoACada100Pedacos) {
    // Same device at chunk 100, another at 200: the run ends there without error.
    Cena c;
    c.idPadrao = [&](int chamada) -> Resultado<std::string> {
        return chamada == 1 ? c.id : std::string("dispositivo-2");
    };
    auto rep = relay();
    EXPECT_FALSE(midia::umAudio(Contexto::raiz(), *rep, ambienteDe(c)));
    EXPECT_EQ(c.escritas.size(), 200u);
    EXPECT_EQ(c.leiturasDeId, 2);

    // A failed read ends the run with its error.
    Cena d;
    d.idPadrao = [](int) -> Resultado<std::string> { return Erro("GetDefaultAudioEndpoint: 0x80070490"); };
    auto rep2 = relay();
    EXPECT_EQ(midia::umAudio(Contexto::raiz(), *rep2, ambienteDe(d)).texto(),
              "GetDefaultAudioEndpoint: 0x80070490");
    EXPECT_EQ(d.escritas.size(), 100u);
}

TEST(UmAudio, LiberaTudoNaOrdemInversaEmTodaSaida) {
    const Erro falha("falhou");
    struct Caso {
        const char* nome;
        std::function<void(Cena&)> preparar;
        bool comErro;
        std::vector<std::string> eventos;
    };
    const std::vector<std::string> tudo = {"abrir captura", "abrir ffmpeg-falso", "iniciar", "parar",
                                           "matar",         "fechar captura"};
    const std::vector<Caso> casos = {
        {"fim do contexto",
         [](Cena&) {},
         false,
         {"abrir captura", "abrir ffmpeg-falso", "iniciar", "parar", "matar (interrompido)",
          "fechar captura"}},
        {"captura", [&](Cena& c) { c.falhaAbrirCaptura = falha; }, true, {"abrir captura"}},
        {"ffmpeg",
         [&](Cena& c) { c.falhaAbrirCodificador = falha; },
         true,
         {"abrir captura", "abrir ffmpeg-falso", "fechar captura"}},
        {"Start",
         [&](Cena& c) { c.falhaIniciar = falha; },
         true,
         {"abrir captura", "abrir ffmpeg-falso", "iniciar", "matar", "fechar captura"}},
        {"GetBuffer",
         [&](Cena& c) {
             c.aCadaPasso = [&c, falha](int p) {
                 if (p == 7) c.falhaProximo = falha;
             };
         },
         true, tudo},
        {"escrita", [&](Cena& c) { c.falhaEscrever = [falha](size_t k) { return k == 3 ? falha : Erro(); }; },
         true, tudo},
    };
    for (const Caso& caso : casos) {
        Cena c;
        caso.preparar(c);
        const Erro e = rodarAte(c, 5);
        EXPECT_EQ(e, caso.comErro ? falha : Erro()) << caso.nome;
        EXPECT_EQ(c.eventos, caso.eventos) << caso.nome;
    }
}

TEST(UmAudio, FimDoContextoMataOFfmpegTravadoEOTerminaSemErro) {
    Cena c;
    c.bloquearEscrita = true;
    auto ctx = Contexto::raiz()->filho();
    auto rep = relay();
    Erro resultado("não terminou");
    std::thread t([&] { resultado = midia::umAudio(ctx, *rep, ambienteDe(c)); });
    {
        std::unique_lock l(c.mu);
        ASSERT_TRUE(c.cv.wait_for(l, 60s, [&] { return c.escrevendo; }));
    }
    ctx->cancelar();
    t.join();
    EXPECT_FALSE(resultado) << resultado.texto();
    EXPECT_EQ(c.eventos.back(), "fechar captura");
    EXPECT_NE(std::find(c.eventos.begin(), c.eventos.end(), "matar (interrompido)"), c.eventos.end());
}

TEST(RodarAudio, FalhaRegistraSomETentaDeNovoA3s) {
    Cena c;
    c.falhaAbrirCaptura = Erro("nenhum dispositivo de reprodução padrão");
    auto ctx = Contexto::raiz()->filho();
    c.aCadaEsperaLonga = [&](Duracao) {
        if (c.esperasLongas.size() == 3) ctx->cancelar();
    };
    std::vector<std::string> linhas;
    auto amb = ambienteDe(c);
    amb.logar = [&](std::string_view l) { linhas.emplace_back(l); };
    midia::rodarAudio(ctx, std::make_shared<TrilhaGravada>(), amb);
    EXPECT_EQ(linhas, std::vector<std::string>(3, "som: nenhum dispositivo de reprodução padrão"));
    EXPECT_EQ(c.esperasLongas, std::vector<Duracao>(3, 3s));
    EXPECT_EQ(c.eventos, std::vector<std::string>(3, "abrir captura"));  // none after the end
}

TEST(RodarAudio, DispositivoNovoRecomecaNaHoraEFimNaoRecomeca) {
    // The first run sees another default device at chunk 100; the second runs on it until the
    // session ends.
    Cena c;
    auto ctx = Contexto::raiz()->filho();
    c.idPadrao = [&](int) -> Resultado<std::string> { return std::string("dispositivo-2"); };
    c.aCadaPasso = [&](int) {
        if (c.escritas.size() >= 150) ctx->cancelar();
    };
    std::vector<std::string> linhas;
    auto amb = ambienteDe(c);
    amb.logar = [&](std::string_view l) { linhas.emplace_back(l); };
    amb.abrirCaptura = [&, abrir = amb.abrirCaptura]() {
        auto r = abrir();
        c.id = "dispositivo-" + std::to_string(c.capturasAbertas);  // what this run opened
        return r;
    };
    midia::rodarAudio(ctx, std::make_shared<TrilhaGravada>(), amb);
    EXPECT_EQ(c.capturasAbertas, 2);
    EXPECT_TRUE(c.esperasLongas.empty());
    EXPECT_TRUE(linhas.empty());
    const std::vector<std::string> run = {"abrir captura", "abrir ffmpeg-falso", "iniciar", "parar"};
    std::vector<std::string> esperado = run;
    esperado.insert(esperado.end(), {"matar", "fechar captura"});
    esperado.insert(esperado.end(), run.begin(), run.end());
    esperado.insert(esperado.end(), {"matar (interrompido)", "fechar captura"});
    EXPECT_EQ(c.eventos, esperado);
    EXPECT_EQ(c.escritas.size(), 150u);
    EXPECT_EQ(c.cabecalhos.size(), 2u);  // each FFmpeg begins with its own header
}

}  // namespace
}  // namespace voq
