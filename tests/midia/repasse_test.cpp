// The relay on a real loopback socket: renumbering across streams, what is dropped, draining.

#include <gtest/gtest.h>

#include <memory>

#include "apoio.h"
#include "midia/repasse.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using namespace voq::teste;
using Clock = std::chrono::steady_clock;

struct Banco {
    std::shared_ptr<TrilhaGravada> trilha = std::make_shared<TrilhaGravada>();
    std::unique_ptr<midia::repasse> r;
    Clock::time_point t = Clock::time_point{} + 50s;
    std::vector<uint8_t> buf = std::vector<uint8_t>(2048);
    std::unique_ptr<Remetente> envio;

    explicit Banco(double relogio = 90000) {
        auto aberto = midia::novoRepasse(trilha, relogio);
        EXPECT_TRUE(aberto) << aberto.erro().texto();
        r = std::move(*aberto);
        r->usarRelogio([this] { return t; });
        auto origem = r->novaOrigem();
        EXPECT_TRUE(origem) << origem.erro().texto();
        envio = std::make_unique<Remetente>(r->porta(), origem->rtp);
    }
    // Sends p and relays it; the relay's result.
    Erro passar(const Pacote& p) {
        envio->enviar(p);
        return r->um(buf);
    }
};

TEST(Repasse, PortaDoSistemaNoLoopback) {
    Banco b;
    EXPECT_GT(b.r->porta(), 0);
    Banco outro;
    EXPECT_NE(outro.r->porta(), b.r->porta());
}

TEST(Repasse, PrimeiroFluxoPassaComOsPropriosNumeros) {
    Banco b;
    ASSERT_FALSE(b.passar(rtp(1000, 5000, 0x11)));
    b.t += 1h;  // same SSRC: offsets stay whatever the pause
    ASSERT_FALSE(b.passar(rtp(1005, 9000, 0x11, 30, true)));
    const auto p = b.trilha->copia();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], rtp(1000, 5000, 0x11));
    EXPECT_EQ(p[1], rtp(1005, 9000, 0x11, 30, true));  // gaps kept, marker and payload untouched
}

TEST(Repasse, NovoSsrcContinuaANumeracao) {
    // At 90 kHz: the last packet 65535 / T, a new SSRC 2 s later goes out as 0 / T + 180001.
    struct Caso {
        uint16_t seqFinal;
        uint32_t tsFinal;
        Clock::duration pausa;
        uint16_t seqEsperado;
        uint32_t tsEsperado;
    };
    const Caso casos[] = {
        {65535, 1000, 2s, 0, 1000 + 180000 + 1},
        {65535, 0xFFFFFFF0u, 2s, 0, 0xFFFFFFF0u + 180001u},  // the timestamp wraps too
        {10, 500, 1500us, 11, 500 + 135 + 1},                // 1.5 ms: 135 ticks, toward zero
        {10, 500, 0s, 11, 501},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.seqFinal);
        Banco b;
        ASSERT_FALSE(b.passar(rtp(static_cast<uint16_t>(c.seqFinal - 1), c.tsFinal - 3000, 0xAAAA)));
        ASSERT_FALSE(b.passar(rtp(c.seqFinal, c.tsFinal, 0xAAAA)));
        b.t += c.pausa;
        ASSERT_FALSE(b.passar(rtp(4321, 777777, 0xBBBB)));
        ASSERT_FALSE(b.passar(rtp(4322, 777777 + 3000, 0xBBBB)));  // its own spacing after that
        const auto p = b.trilha->copia();
        ASSERT_EQ(p.size(), 4u);
        EXPECT_EQ(seqDe(p[2]), c.seqEsperado);
        EXPECT_EQ(tsDe(p[2]), c.tsEsperado);
        EXPECT_EQ(ssrcDe(p[2]), 0xBBBBu);  // the SSRC is the track's business
        EXPECT_EQ(seqDe(p[3]), static_cast<uint16_t>(c.seqEsperado + 1));
        EXPECT_EQ(tsDe(p[3]), c.tsEsperado + 3000);
    }
}

TEST(Repasse, AudioA48k) {
    Banco b(48000);
    ASSERT_FALSE(b.passar(rtp(7, 960, 1)));
    b.t += 20ms;
    ASSERT_FALSE(b.passar(rtp(30000, 123, 2)));
    EXPECT_EQ(tsDe(b.trilha->copia()[1]), 960u + 960u + 1u);
    EXPECT_EQ(seqDe(b.trilha->copia()[1]), 8u);
}

TEST(Repasse, DescartaRtcpCurtosENaoRtp) {
    Banco b;
    Pacote sr(40, 0);
    sr[0] = 0x80;
    sr[1] = 200;  // sender report
    Pacote rr = sr;
    rr[1] = 223;
    Pacote curto = rtp(1, 1, 1);
    curto.resize(11);
    Pacote csrcDemais = rtp(1, 1, 1, 8);
    csrcDemais[0] = 0x83;  // three CSRCs need 12 bytes, only 8 follow
    Pacote extensaoDemais = rtp(1, 1, 1, 8);
    extensaoDemais[0] = 0x90;
    extensaoDemais[14] = 0;
    extensaoDemais[15] = 5;  // 20 bytes of extension announced
    Pacote enchimentoDemais = rtp(1, 1, 1, 4);
    enchimentoDemais[0] = 0xA0;
    enchimentoDemais.back() = 9;
    for (const Pacote& p : {sr, rr, curto, csrcDemais, extensaoDemais, enchimentoDemais}) {
        EXPECT_FALSE(b.passar(p)) << "o descarte não é um erro";
    }
    EXPECT_EQ(b.trilha->quantos(), 0u);

    // The edges that do pass: payload type 191 and 224 in the second byte, a full CSRC list,
    // an extension and padding that fit.
    Pacote pt191 = rtp(1, 1, 1);
    pt191[1] = 191;
    Pacote pt224 = rtp(2, 1, 1);
    pt224[1] = 224;
    Pacote completo = rtp(3, 1, 1, 4 + 4 + 8 + 4);  // CSRC, extension header and body, payload
    completo[0] = 0xB1;                             // padding, extension, one CSRC
    completo[16 + 2] = 0;
    completo[16 + 3] = 2;  // 8 bytes of extension after its 4-byte header
    completo.back() = 4;
    for (const Pacote& p : {pt191, pt224, completo})
        EXPECT_FALSE(b.passar(p));
    EXPECT_EQ(b.trilha->quantos(), 3u);
}

TEST(Repasse, EsperaEsgotadaNaoMudaNada) {
    Banco b;
    b.r->usarEspera(50ms);
    ASSERT_FALSE(b.passar(rtp(100, 100, 9)));
    const Erro e = b.r->um(b.buf);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.texto(), midia::kTempoEsgotado);
    // Same SSRC after the time-out: no renumbering happened.
    ASSERT_FALSE(b.passar(rtp(101, 200, 9)));
    EXPECT_EQ(seqDe(b.trilha->copia()[1]), 101u);
    EXPECT_EQ(tsDe(b.trilha->copia()[1]), 200u);
}

TEST(Repasse, ErroDaTrilhaVolta) {
    Banco b;
    b.trilha->falhar = true;
    const Erro e = b.passar(rtp(1, 1, 1));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.texto(), "trilha fechada");
}

TEST(Repasse, FechadoFalhaLogo) {
    Banco b;
    b.r->fechar();
    // The socket's own error, not the time-out of a wait.
    for (int i = 0; i < 2; ++i) {
        const Erro e = b.r->um(b.buf);
        ASSERT_TRUE(e);
        EXPECT_NE(e.texto(), midia::kTempoEsgotado);
    }
}

TEST(Repasse, EsvaziarDescartaOQueFicouNaFila) {
    Banco b;
    b.r->usarEspera(50ms);
    ASSERT_FALSE(b.passar(rtp(10, 10, 0x1)));
    // The stopped process left a backlog: none of it may reach the track.
    for (int i = 0; i < 500; ++i)
        b.envio->enviar(rtp(static_cast<uint16_t>(11 + i), 10, 0x1, 1000));
    b.r->esvaziar();
    EXPECT_TRUE(b.r->um(b.buf)) << "a fila devia estar vazia";
    EXPECT_EQ(b.trilha->quantos(), 1u);
    // The numbering state survived: the next stream joins on after packet 10.
    b.t += 1s;
    ASSERT_FALSE(b.passar(rtp(999, 5, 0x2)));
    EXPECT_EQ(seqDe(b.trilha->copia()[1]), 11u);
    EXPECT_EQ(tsDe(b.trilha->copia()[1]), 10u + 90000u + 1u);
}

// Only the encoder's own socket is relayed: another local process sending to the port (before any
// encoder, from another port, or from the previous encoder's port after a restart) reaches
// nothing and does not count as a datagram, so it cannot make a dead encoder look alive either.
TEST(Repasse, SoDoCodificadorQueEleIniciou) {
    auto trilha = std::make_shared<TrilhaGravada>();
    auto aberto = novoRepasse(trilha, 90000);
    ASSERT_TRUE(aberto);
    midia::repasse& r = **aberto;
    r.usarEspera(100ms);
    std::vector<uint8_t> buf(2048);

    Remetente cedo(r.porta());
    cedo.enviar(rtp(1, 1, 0x66));
    EXPECT_EQ(r.um(buf).texto(), midia::kTempoEsgotado);

    auto origem = r.novaOrigem();
    ASSERT_TRUE(origem) << origem.erro().texto();
    EXPECT_GT(origem->rtp, 0);
    EXPECT_GT(origem->rtcp, 0);
    EXPECT_NE(origem->rtp, origem->rtcp);
    EXPECT_EQ(midia::destinoRtp(5000, *origem),
              "rtp://127.0.0.1:5000?pkt_size=1100&localrtpport=" + std::to_string(origem->rtp) +
                  "&localrtcpport=" + std::to_string(origem->rtcp));
    Remetente codificador(r.porta(), origem->rtp);
    Remetente estranho(r.porta());
    Remetente rtcpDoCodificador(r.porta(), origem->rtcp);
    for (int i = 0; i < 50; ++i) {
        estranho.enviar(rtp(static_cast<uint16_t>(100 + i), 1, 0x66));
        rtcpDoCodificador.enviar(rtp(static_cast<uint16_t>(200 + i), 1, 0x66));
    }
    codificador.enviar(rtp(7, 70, 0x11));
    ASSERT_FALSE(r.um(buf));  // the encoder's packet, read past the strangers' in the same wait
    EXPECT_EQ(r.um(buf).texto(), midia::kTempoEsgotado);
    ASSERT_EQ(trilha->quantos(), 1u);
    EXPECT_EQ(trilha->copia()[0], rtp(7, 70, 0x11));

    // A restarted encoder gets new ports; the old one's socket is a stranger from then on.
    auto seguinte = r.novaOrigem();
    ASSERT_TRUE(seguinte);
    EXPECT_NE(seguinte->rtp, origem->rtp);
    codificador.enviar(rtp(8, 80, 0x11));
    EXPECT_EQ(r.um(buf).texto(), midia::kTempoEsgotado);
    EXPECT_EQ(trilha->quantos(), 1u);
}

}  // namespace
}  // namespace voq
