// The wrapper as the answering side against a webrtcbin offerer, in a network namespace of its
// own with only lo up.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "apoio/arquivo.h"
#include "apoio/ligacao_webrtc.h"
#include "comum/posse.h"
#include "webrtc/sdp.h"

namespace voq::webrtc {
namespace {

using namespace std::chrono_literals;
using teste::Ligacao;
using teste::MensagemRecebida;
using teste::ParTeste;

class Conexao : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string motivo;
        if (!teste::isolarRede(motivo)) GTEST_SKIP() << "sem namespace de rede próprio: " << motivo;
    }

    static ApiWebrtc api(std::chrono::milliseconds desconectado = 6000ms,
                         std::chrono::milliseconds falhou = 15000ms) {
        AjustesWebrtc a;
        a.teste = true;
        a.desconectado = desconectado;
        a.falhou = falhou;
        auto r = novaApiWebrtc(a);
        EXPECT_TRUE(r.ok()) << r.erro().texto();
        return r.valor();
    }
};

std::vector<uint8_t> bytes(size_t n, uint8_t semente) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(semente + i * 7);
    return v;
}

// An RTP packet as FFmpeg's muxer makes it: payload type 96, its own SSRC, no extension.
std::vector<uint8_t> pacoteRtp(uint16_t seq, uint32_t ts, uint8_t pt = 96, uint32_t ssrc = 0x11223344) {
    std::vector<uint8_t> p(200, 0xAB);
    p[0] = 0x80;
    p[1] = pt | (seq % 10 == 0 ? 0x80 : 0);
    p[2] = seq >> 8, p[3] = seq & 0xff;
    p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
    p[8] = ssrc >> 24, p[9] = ssrc >> 16, p[10] = ssrc >> 8, p[11] = ssrc;
    p[12] = 0x1c, p[13] = 0x85;  // an FU-A start, for what it's worth
    return p;
}

TEST_F(Conexao, ConectaECanaisLevamTextoEBinarioNosDoisSentidos) {
    Ligacao l(api(), ParTeste::Opcoes{.video = false, .audio = false, .canais = {"controle", "baixar"}});
    auto resposta = l.negociar();
    ASSERT_TRUE(resposta.ok()) << resposta.erro().texto();

    // The answer takes a listing piece (65536 base64 characters and its wrapping), but no more
    // than GStreamer delivers in one piece (66304 bytes, measured).
    auto secoes = analisarSdp(*resposta);
    ASSERT_FALSE(secoes.empty());
    EXPECT_EQ(secoes.back().midia, "application");
    EXPECT_GE(secoes.back().tamanhoMaximo, 65536u + 64u);
    EXPECT_LE(secoes.back().tamanhoMaximo, 66304u);

    ASSERT_TRUE(l.esperarEstado(EstadoConexao::conectada));
    ASSERT_TRUE(l.esperarCanais(2));
    {
        std::lock_guard lk(l.mu);
        // Nothing was handed out before the answer.
        ASSERT_FALSE(l.ordem.empty());
        EXPECT_EQ(l.ordem.front(), "resposta");
        EXPECT_EQ(std::count(l.ordem.begin(), l.ordem.end(), "resposta"), 1);
        EXPECT_EQ(l.erroCandidato, "");
    }
    EXPECT_EQ(l.pc->estado(), EstadoConexao::conectada);
    auto controle = l.canais[0]->rotulo() == "controle" ? l.canais[0] : l.canais[1];
    auto baixar = l.canais[0]->rotulo() == "controle" ? l.canais[1] : l.canais[0];
    EXPECT_EQ(controle->rotulo(), "controle");
    EXPECT_EQ(baixar->rotulo(), "baixar");
    EXPECT_TRUE(controle->aberto());

    // Channels arrive open: an open handler set now runs at once.
    int abriu = 0;
    controle->aoAbrir([&] { ++abriu; });
    EXPECT_EQ(abriu, 1);

    // Peer to PC. The message handler comes late on purpose: what arrived meanwhile is kept.
    // The peer's side opens once the PC's acknowledgement reaches it, after the PC announced
    // the channel; a send before that is refused.
    ASSERT_TRUE(l.par->esperar([&] { return l.par->abertos[0] && l.par->abertos[1]; }));
    const auto grande = bytes(60000, 3);  // above the 49152-byte pieces
    l.par->mandarTexto(0, "{\"t\":\"ola\"}");
    l.par->mandarBinario(0, grande);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Mensagem> chegaram;
    std::this_thread::sleep_for(200ms);
    controle->aoMensagem([&](const Mensagem& m) {
        {
            std::lock_guard lk(mu);
            chegaram.push_back(m);
        }
        cv.notify_all();
    });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return chegaram.size() >= 2; })) << chegaram.size();
        EXPECT_TRUE(chegaram[0].texto);
        EXPECT_EQ(chegaram[0].dados, "{\"t\":\"ola\"}");
        EXPECT_FALSE(chegaram[1].texto);
        EXPECT_EQ(chegaram[1].dados.size(), grande.size());
        EXPECT_TRUE(chegaram[1].dados == std::string(grande.begin(), grande.end()));
    }

    // PC to peer: text, a listing piece (65536 base64 characters plus its wrapping, above 64 KiB)
    // and binary.
    const std::string peca = "{\"n\":1,\"fim\":false,\"b\":\"" + std::string(65536, 'A') + "\"}";
    EXPECT_FALSE(controle->mandarTexto("{\"t\":\"inicio\"}"));
    EXPECT_FALSE(controle->mandarTexto(peca));
    EXPECT_FALSE(baixar->mandarBinario(grande));
    ASSERT_TRUE(l.par->esperar([&] { return l.par->mensagens.size() >= 3; }));
    {
        // Order holds within a channel (one SCTP stream), not across channels.
        std::lock_guard lk(l.par->mu);
        std::vector<MensagemRecebida> c0, c1;
        for (const auto& m : l.par->mensagens)
            (m.canal == 0 ? c0 : c1).push_back(m);
        ASSERT_EQ(c0.size(), 2u);
        ASSERT_EQ(c1.size(), 1u);
        EXPECT_EQ(c0[0].dados, "{\"t\":\"inicio\"}");
        EXPECT_TRUE(c0[1].texto);
        EXPECT_EQ(c0[1].dados.size(), peca.size());
        EXPECT_TRUE(c0[1].dados == peca);
        EXPECT_FALSE(c1[0].texto);
        EXPECT_EQ(c1[0].dados.size(), grande.size());
        EXPECT_TRUE(c1[0].dados == std::string(grande.begin(), grande.end()));
    }

    // The low-threshold event: queue more than the threshold, then it drains.
    std::atomic<int> baixos{0};
    baixar->definirLimiarBaixo(49152);
    baixar->aoBaixo([&] {
        ++baixos;
        cv.notify_all();
    });
    const auto peca2 = bytes(49152, 9);
    for (int i = 0; i < 40; ++i)
        ASSERT_FALSE(baixar->mandarBinario(peca2));
    EXPECT_GT(baixar->quantidadeBufferizada(), 0u);
    {
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return baixos > 0; }));
    }
    EXPECT_TRUE(l.par->esperar([&] { return l.par->mensagens.size() >= 43; }));

    // The peer closes one channel: its close is reported and sends fail from then on.
    std::atomic<bool> fechou{false};
    baixar->aoFechar([&] {
        fechou = true;
        cv.notify_all();
    });
    l.par->fecharCanal(1);
    {
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return fechou.load(); }));
    }
    EXPECT_FALSE(baixar->aberto());
    EXPECT_TRUE(baixar->mandarTexto("x").falhou());
    // Closing one channel is not the end of the connection.
    EXPECT_EQ(l.pc->estado(), EstadoConexao::conectada);
}

TEST_F(Conexao, TrilhasLevamPacotesComPayloadESsrcNegociados) {
    Ligacao l(api());
    auto video = Trilha::nova(TipoTrilha::video);
    auto audio = Trilha::nova(TipoTrilha::audio);
    auto rv = l.pc->adicionarTrilha(video);
    auto ra = l.pc->adicionarTrilha(audio);
    ASSERT_TRUE(rv.ok()) << rv.erro().texto();
    ASSERT_TRUE(ra.ok()) << ra.erro().texto();
    EXPECT_TRUE(l.pc->adicionarTrilha(video).erro().falhou());  // one connection per track

    // Before negotiation a packet is dropped quietly.
    EXPECT_FALSE(video->escrever(pacoteRtp(1, 0)));
    auto resposta = l.negociar();
    ASSERT_TRUE(resposta.ok()) << resposta.erro().texto();
    EXPECT_EQ(video->payload(), 108);
    EXPECT_EQ(audio->payload(), 111);
    EXPECT_NE(video->ssrc(), 0u);
    EXPECT_NE(audio->ssrc(), video->ssrc());
    // The answer names our SSRC and the congestion-control extension, and sends.
    EXPECT_NE(resposta->find("a=ssrc:" + std::to_string(video->ssrc())), std::string::npos) << *resposta;
    EXPECT_NE(resposta->find("a=extmap:4 " + std::string(uriTwcc)), std::string::npos) << *resposta;
    EXPECT_NE(resposta->find("a=sendonly"), std::string::npos);
    EXPECT_NE(resposta->find("a=rtpmap:108 H264/90000"), std::string::npos);
    EXPECT_EQ(resposta->find("a=rtpmap:102 "), std::string::npos);

    ASSERT_TRUE(l.esperarEstado(EstadoConexao::conectada));
    EXPECT_TRUE(video->escrever(std::vector<uint8_t>(8, 0)).falhou());  // not RTP

    // Whatever FFmpeg's payload type and SSRC, the peer sees the negotiated ones.
    std::atomic<bool> lendo{true};
    std::atomic<int> rtcp{0};
    std::thread leitor([&, r = rv.valor()] {
        std::vector<uint8_t> buf(1500);
        while (r->lerRtcp(buf).ok())
            ++rtcp;
        lendo = false;
    });
    for (int i = 0; i < 300 && !l.par->esperar(
                                   [&] {
                                       bool v = false, a = false;
                                       for (const auto& p : l.par->rtp)
                                           (p.midia == "video" ? v : a) = true;
                                       return v && a && rtcp > 0;
                                   },
                                   20ms);
         ++i) {
        EXPECT_FALSE(video->escrever(pacoteRtp(static_cast<uint16_t>(i), i * 3000)));
        EXPECT_FALSE(audio->escrever(pacoteRtp(static_cast<uint16_t>(i), i * 960, 111, 0x55667788)));
    }
    {
        std::lock_guard lk(l.par->mu);
        ASSERT_FALSE(l.par->rtp.empty());
        for (const auto& p : l.par->rtp) {
            if (p.midia == "video") {
                EXPECT_EQ(p.payload, 108);
                EXPECT_EQ(p.ssrc, video->ssrc());
            } else {
                EXPECT_EQ(p.payload, 111);
                EXPECT_EQ(p.ssrc, audio->ssrc());
            }
        }
    }
    EXPECT_GT(rtcp.load(), 0) << "no RTCP came back from the peer";

    // Closing ends the RTCP reader and the track's writes.
    l.pc->fechar();
    leitor.join();
    EXPECT_FALSE(lendo);
    EXPECT_TRUE(video->escrever(pacoteRtp(1, 1)).falhou());
    EXPECT_EQ(l.pc->estado(), EstadoConexao::fechada);
}

// The liveness rule, with the 6 s / 15 s made short. Traffic keeps the connection up; when the
// peer of a connection with media goes silent the wrapper reports disconnected, then failed.
// Without media an idle peer sends nothing we can see (its ICE checks stay inside libnice), so
// silence alone must not end it; there the end of the SCTP association starts the clock.
// The sender reports pair NTP and RTP time as the packets were written: a browser lines audio and
// video up by them, and a report that drifted with the connection's age held the video back.
// Audio is written as FFmpeg sends it, 960 ticks every 20 ms of wall time, until the peer has a
// report; its RTP time must be that clock read at the report's NTP time.
TEST_F(Conexao, RelatorioDoRemetenteLigaNtpAoRtpDosPacotesEscritos) {
    Ligacao l(api(), ParTeste::Opcoes{.video = false, .audio = true, .canais = {}});
    auto audio = Trilha::nova(TipoTrilha::audio);
    auto ra = l.pc->adicionarTrilha(audio);
    ASSERT_TRUE(ra.ok()) << ra.erro().texto();
    ASSERT_TRUE(l.negociar().ok());
    ASSERT_TRUE(l.esperarEstado(EstadoConexao::conectada));
    // Let the connection age first: the fault grew with the time between the pipeline's start
    // and the report.
    std::this_thread::sleep_for(1500ms);

    Posse<GstElement, gst_object_unref> rtpbin{gst_bin_get_by_name(GST_BIN(l.par->webrtc), "rtpbin")};
    ASSERT_NE(rtpbin, nullptr);
    Posse<GObject, g_object_unref> sessao;
    g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, static_cast<GObject**>(saida(sessao)));
    ASSERT_NE(sessao, nullptr);
    // The last report of our SSRC at the peer: (NTP time in ns since 1970, RTP time).
    auto relatorio = [&]() -> std::optional<std::pair<int64_t, uint32_t>> {
        Posse<GstStructure, gst_structure_free> st;
        g_object_get(sessao.get(), "stats", static_cast<GstStructure**>(saida(st)), nullptr);
        std::optional<std::pair<int64_t, uint32_t>> r;
        const GValue* v = st ? gst_structure_get_value(st.get(), "source-stats") : nullptr;
        // rtpsession hands its sources over as a GValueArray.
        const auto* fontes =
            v && G_VALUE_HOLDS_BOXED(v) ? static_cast<const GValueArray*>(g_value_get_boxed(v)) : nullptr;
        for (guint i = 0; fontes && i < fontes->n_values; ++i) {
            const GstStructure* f = gst_value_get_structure(&fontes->values[i]);
            guint ssrc = 0, rtp = 0;
            gboolean tem = FALSE;
            guint64 ntp = 0;
            gst_structure_get_uint(f, "ssrc", &ssrc);
            if (ssrc != audio->ssrc() || !gst_structure_get_boolean(f, "have-sr", &tem) || !tem) continue;
            gst_structure_get_uint64(f, "sr-ntptime", &ntp);
            gst_structure_get_uint(f, "sr-rtptime", &rtp);
            const int64_t ns = static_cast<int64_t>(gst_util_uint64_scale(ntp, GST_SECOND, 1ull << 32)) -
                               int64_t{2208988800} * GST_SECOND;
            r = std::make_pair(ns, rtp);
        }
        return r;
    };

    const uint32_t base = 0x7ffff000;
    const auto inicio = std::chrono::system_clock::now();
    std::optional<std::pair<int64_t, uint32_t>> sr;
    for (int i = 0; i < 500 && !sr; ++i) {
        std::this_thread::sleep_until(inicio + i * 20ms);
        ASSERT_FALSE(audio->escrever(pacoteRtp(static_cast<uint16_t>(i), base + i * 960, 111, 0x55667788)));
        sr = relatorio();
    }
    ASSERT_TRUE(sr) << "no sender report reached the peer";
    const double desde =
        static_cast<double>(
            sr->first -
            std::chrono::duration_cast<std::chrono::nanoseconds>(inicio.time_since_epoch()).count()) /
        1e9;
    const double esperado = desde * 48000;
    const double visto = static_cast<double>(static_cast<uint32_t>(sr->second - base));
    // 100 ms of slack for scheduling on a busy machine; the old reports were off by the
    // connection's whole age (over 1.5 s here).
    EXPECT_NEAR(visto, esperado, 4800) << "report " << desde << " s after the first packet";
}

TEST_F(Conexao, SilencioDaPontaDaDesconectadaEDepoisFalhou) {
    for (bool comMidia : {true, false}) {
        SCOPED_TRACE(comMidia ? "com trilha" : "só canais");
        Ligacao l(api(400ms, 1000ms), ParTeste::Opcoes{.video = comMidia, .audio = false});
        auto video = Trilha::nova(TipoTrilha::video);
        if (comMidia) {
            ASSERT_TRUE(l.pc->adicionarTrilha(video).ok());
        }
        ASSERT_TRUE(l.negociar().ok());
        ASSERT_TRUE(l.esperarEstado(EstadoConexao::conectada));
        ASSERT_TRUE(l.esperarCanais(1));
        ASSERT_TRUE(l.par->esperar([&] { return l.par->abertos[0]; }));
        for (int i = 0; i < 15; ++i) {
            l.par->mandarTexto(0, "vivo");
            std::this_thread::sleep_for(100ms);
        }
        {
            std::lock_guard lk(l.mu);
            EXPECT_EQ(l.estados.back(), EstadoConexao::conectada);
            EXPECT_EQ(std::count(l.estados.begin(), l.estados.end(), EstadoConexao::desconectada), 0);
        }
        l.par->parar();
        if (!comMidia) {
            EXPECT_FALSE(l.esperarEstado(EstadoConexao::desconectada, 1500ms));
            EXPECT_EQ(l.pc->estado(), EstadoConexao::conectada);
            continue;
        }
        ASSERT_TRUE(l.esperarEstado(EstadoConexao::falhou, 10s));
        std::lock_guard lk(l.mu);
        auto d = std::find(l.estados.begin(), l.estados.end(), EstadoConexao::desconectada);
        auto f = std::find(l.estados.begin(), l.estados.end(), EstadoConexao::falhou);
        EXPECT_TRUE(d < f) << "disconnected comes before failed";
        EXPECT_EQ(l.estados.back(), EstadoConexao::falhou);
    }
}

TEST_F(Conexao, CandidatosRemotosRuinsSaoRecusadosEOFimDaColetaIgnorado) {
    auto r = api().novaConexao({});
    ASSERT_TRUE(r.ok());
    auto& pc = *r.valor();
    EXPECT_FALSE(pc.adicionarCandidato({"", std::nullopt, std::nullopt}));
    EXPECT_TRUE(pc.adicionarCandidato({"lixo", std::nullopt, 0}).falhou());
    // Early candidates are queued by webrtcbin.
    EXPECT_FALSE(pc.adicionarCandidato({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0}));
    ASSERT_TRUE(pc.responder(ParTeste().oferta()).ok());
    EXPECT_TRUE(
        pc.adicionarCandidato({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "9", std::nullopt})
            .falhou());
    EXPECT_TRUE(pc.responder(ParTeste().oferta()).erro().falhou());  // one offer per connection
}

// The signalling side keeps calling while the connection is closed from another thread (a channel
// callback, the session's end). Each call either goes through or fails with "conexão fechada",
// none hangs, and both fail that way afterwards. Each round closes a few candidates later, so the
// close lands at different points of the answer.
TEST_F(Conexao, ChamadasDeOutraThreadDuranteOFechamento) {
    auto a = api();
    const std::string oferta = ParTeste().oferta();
    const CandidatoGelo candidato{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0};
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        auto r = a.novaConexao({});
        ASSERT_TRUE(r.ok());
        auto& pc = *r.valor();
        std::atomic<int> aceitos{0};
        std::string outroErro;
        std::thread candidatos([&] {
            for (;;) {
                Erro e = pc.adicionarCandidato(candidato);
                if (e.falhou()) {
                    if (e.texto() != "conexão fechada") outroErro = e.texto();
                    return;
                }
                ++aceitos;
                std::this_thread::yield();
            }
        });
        std::thread resposta([&] { (void)pc.responder(oferta); });
        while (aceitos < i * 4)
            std::this_thread::yield();
        pc.fechar();
        resposta.join();
        candidatos.join();
        EXPECT_EQ(outroErro, "");
        EXPECT_EQ(pc.adicionarCandidato(candidato).texto(), "conexão fechada");
        EXPECT_EQ(pc.responder(oferta).erro().texto(), "conexão fechada");
        EXPECT_EQ(pc.estado(), EstadoConexao::fechada);
    }
}

// The answer to real Chromium offers.
// What the answer says about the tracks, whatever the offerer: a=msid and every a=ssrc msid of the
// video and audio sections name stream "pc" and track "video" or "audio", and no fmtp line gives a
// parameter twice.
void conferirNomesEFormatos(const std::string& resposta) {
    std::string midia;
    std::istringstream in(resposta);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("m=", 0) == 0) midia = l.substr(2, l.find(' ') - 2);
        const std::string esperado = "pc " + midia;
        if (l.rfind("a=msid:", 0) == 0) {
            EXPECT_EQ(l, "a=msid:" + esperado) << resposta;
        }
        if (auto i = l.find(" msid:"); l.rfind("a=ssrc:", 0) == 0 && i != std::string::npos) {
            EXPECT_EQ(l.substr(i + 6), esperado) << resposta;
        }
        if (l.rfind("a=fmtp:", 0) == 0) {
            std::istringstream ps(l.substr(l.find(' ') + 1));
            std::set<std::string> vistos;
            for (std::string p; std::getline(ps, p, ';');)
                EXPECT_TRUE(vistos.insert(p.substr(0, p.find('='))).second) << l;
        }
    }
}

TEST_F(Conexao, RespondeAsOfertasDoChromium) {
    struct Caso {
        const char* arquivo;
        bool tela;
        bool audio;
    } casos[] = {
        {"offer-video-audio-recvonly-datachannel.sdp", true, true},
        {"offer-video-audio-recvonly.sdp", true, true},
        {"offer-video-recvonly.sdp", true, false},
        {"offer-video-audio-recvonly-datachannel.sdp", false, false},  // "arquivos": no tracks
    };
    auto a = api();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.arquivo);
        const std::string oferta = teste::lerFixture(std::string("ofertas/") + c.arquivo);
        auto pc = a.novaConexao({});
        ASSERT_TRUE(pc.ok());
        auto video = Trilha::nova(TipoTrilha::video);
        auto audio = Trilha::nova(TipoTrilha::audio);
        if (c.tela) {
            ASSERT_TRUE((*pc)->adicionarTrilha(video).ok());
        }
        if (c.tela && c.audio) {
            ASSERT_TRUE((*pc)->adicionarTrilha(audio).ok());
        }
        auto r = (*pc)->responder(oferta);
        ASSERT_TRUE(r.ok()) << r.erro().texto();
        auto secoes = analisarSdp(*r);
        ASSERT_FALSE(secoes.empty());
        ASSERT_EQ(secoes[0].midia, "video");
        if (c.tela) {
            EXPECT_EQ(payloadH264(secoes[0]), 108) << *r;
            EXPECT_EQ(video->payload(), 108);
            EXPECT_EQ(idExtensao(secoes[0], uriTwcc), 4);
            EXPECT_EQ(idExtensao(secoes[0], uriAtraso), 5);  // answered: the video goes out with it
            EXPECT_NE(r->find("a=ssrc:" + std::to_string(video->ssrc())), std::string::npos);
        }
        if (c.tela && c.audio) {
            EXPECT_EQ(payloadOpus(secoes[1]), 111) << *r;
            EXPECT_EQ(audio->payload(), 111);
        }
        if (!c.tela) {
            EXPECT_EQ(r->find("a=sendonly"), std::string::npos) << *r;
        }
        if (secoes.back().midia == "application") {
            EXPECT_EQ(secoes.back().tamanhoMaximo, 66048u);
        }
        conferirNomesEFormatos(*r);
        if (c.tela) {
            EXPECT_NE(r->find("a=msid:pc video"), std::string::npos) << *r;
        }
    }
}

// aiortc gives each section of its BUNDLE group ICE credentials of its own; the answer takes the
// tag section's transport for all of them.
TEST_F(Conexao, RespondeAOfertaDoAiortcComCredenciaisPorSecao) {
    const std::string oferta = teste::lerFixture("ofertas/offer-aiortc-video-audio-datachannel.sdp");
    auto a = api();
    auto pc = a.novaConexao({});
    ASSERT_TRUE(pc.ok());
    auto video = Trilha::nova(TipoTrilha::video);
    auto audio = Trilha::nova(TipoTrilha::audio);
    ASSERT_TRUE((*pc)->adicionarTrilha(video).ok());
    ASSERT_TRUE((*pc)->adicionarTrilha(audio).ok());
    auto r = (*pc)->responder(oferta);
    ASSERT_TRUE(r.ok()) << r.erro().texto();
    auto secoes = analisarSdp(*r);
    ASSERT_EQ(secoes.size(), 3u) << *r;
    EXPECT_EQ(payloadH264(secoes[0]), 101) << *r;  // aiortc's mode 1 at 42e01f
    EXPECT_EQ(payloadOpus(secoes[1]), 96) << *r;
    EXPECT_NE(r->find("a=group:BUNDLE 0 1 2"), std::string::npos) << *r;
    EXPECT_NE(r->find("a=msid:pc video"), std::string::npos) << *r;
    EXPECT_NE(r->find("a=msid:pc audio"), std::string::npos) << *r;
    conferirNomesEFormatos(*r);
}

TEST_F(Conexao, FaixaSemH264NaOfertaFalhaAResposta) {
    auto pc = api().novaConexao({});
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE((*pc)->adicionarTrilha(Trilha::nova(TipoTrilha::video)).ok());
    auto r = (*pc)->responder(ParTeste(ParTeste::Opcoes{.video = false}).oferta());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro().texto(), "a oferta não recebe H.264 (packetization-mode=1, profile-level-id=42e01f)");
    EXPECT_TRUE((*pc)->responder("isto não é SDP").erro().falhou());
}

// 20 peers made, connected and closed in one process; one of them closed from inside a channel
// callback (webrtcbin's thread), which must neither deadlock nor crash.
TEST_F(Conexao, VinteCiclosDeCriarEFechar) {
    auto a = api();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Ligacao l(a);
        auto video = Trilha::nova(TipoTrilha::video);
        ASSERT_TRUE(l.pc->adicionarTrilha(video).ok());
        if (i % 5 == 4) {
            l.pc->aoCanal([&](std::shared_ptr<Canal> c) {
                c->aoMensagem([&](const Mensagem&) { l.pc->fechar(); });
                std::lock_guard lk(l.mu);
                l.canais.push_back(c);
                l.cv.notify_all();
            });
        }
        ASSERT_TRUE(l.negociar().ok());
        ASSERT_TRUE(l.esperarEstado(EstadoConexao::conectada));
        ASSERT_TRUE(l.esperarCanais(1));
        // The PC announces the channel before its acknowledgement opens the peer's side.
        ASSERT_TRUE(l.par->esperar([&] { return l.par->abertos[0]; }));
        EXPECT_FALSE(video->escrever(pacoteRtp(1, 0)));
        if (i % 5 == 4) {
            l.par->mandarTexto(0, "fecha");
            EXPECT_TRUE(l.esperarEstado(EstadoConexao::fechada));
        }
        l.pc->fechar();
        EXPECT_EQ(l.pc->estado(), EstadoConexao::fechada);
    }
}

}  // namespace
}  // namespace voq::webrtc
