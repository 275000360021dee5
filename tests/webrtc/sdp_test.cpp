// Offer reading, answer patching and packet stamping, on Chromium's own offers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "apoio/arquivo.h"
#include "webrtc/gst.h"
#include "webrtc/rtp.h"
#include "webrtc/sdp.h"
#include "webrtc/webrtc.h"

namespace voq::webrtc {
namespace {

std::string ler(const std::string& nome) {
    return teste::lerFixture("ofertas/" + nome);
}

// The video section comes first in each row, so s[0] can be checked without looking at c.midias.
// The counts and ids expected below are values read from the stored offers, so a replaced fixture
// means checking each of them again.
TEST(Sdp, AchaOsPayloadsEAExtensaoNasOfertasDoChromium) {
    struct Caso {
        const char* arquivo;
        std::vector<std::string> midias;
        std::optional<int> opus;
        uint64_t tamanho;
    } casos[] = {
        {"offer-video-audio-recvonly-datachannel.sdp", {"video", "audio", "application"}, 111, 262144},
        {"offer-video-audio-recvonly.sdp", {"video", "audio"}, 111, 0},
        {"offer-video-recvonly.sdp", {"video"}, std::nullopt, 0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.arquivo);
        auto s = analisarSdp(ler(c.arquivo));
        // ASSERT rather than EXPECT, because the loop below indexes c.midias by the sections that
        // were read.
        ASSERT_EQ(s.size(), c.midias.size());
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].midia, c.midias[i]);
            // These offers number their mids from 0 in section order, so the mid must equal the
            // index.
            EXPECT_EQ(s[i].mid, std::to_string(i));
        }
        // 102 is packetization-mode 1 at profile 42001f, 114 is 42e01f at mode 0: only 108 fits.
        EXPECT_EQ(payloadH264(s[0]), 108);
        EXPECT_EQ(payloadOpus(s[0]), std::nullopt);
        EXPECT_EQ(idExtensao(s[0], uriTwcc), 4);
        // A URI that the section does not list gives 0, the same value that carimbarRtp takes as
        // "add no extension".
        EXPECT_EQ(idExtensao(s[0], "urn:nada"), 0);
        EXPECT_EQ(s[0].codecs.size(), 34u);
        // The video-only offer has no second section, so its row's opus value is never compared.
        if (s.size() > 1) {
            EXPECT_EQ(payloadOpus(s[1]), c.opus);
            EXPECT_EQ(payloadH264(s[1]), std::nullopt);
            EXPECT_EQ(idExtensao(s[1], uriTwcc), 4);
        }
        // In the first row the last section is the data channel, which announces 262144. In the
        // other two it is audio or video, and 0 stands for no announced size.
        EXPECT_EQ(s.back().tamanhoMaximo, c.tamanho);
    }
}

TEST(Sdp, CasosDeCodecs) {
    // The third row lists payload 100 without an rtpmap, so the search must pass over it and
    // settle on 101.
    struct Caso {
        const char* sdp;
        std::optional<int> h264;
        std::optional<int> opus;
    } casos[] = {
        // Letter case of names and parameters does not matter; LF-only lines are read too.
        {"m=video 9 X 100\na=rtpmap:100 h264/90000\na=fmtp:100 "
         "Profile-Level-Id=42E01F;packetization-mode=1\n",
         100, std::nullopt},
        {"m=video 9 X 100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 profile-level-id=42e01f\r\n", std::nullopt,
         std::nullopt},  // mode 0 by default
        {"m=video 9 X 100 101\r\na=rtpmap:101 H264/90000\r\na=fmtp:101 "
         "packetization-mode=1;profile-level-id=42e01f\r\n",
         101, std::nullopt},
        {"m=audio 9 X 111\r\na=rtpmap:111 OPUS/48000/2\r\n", std::nullopt, 111},
        {"m=audio 9 X 111\r\na=rtpmap:111 opus/48000\r\n", std::nullopt, std::nullopt},    // mono
        {"m=audio 9 X 120\r\na=rtpmap:111 opus/48000/2\r\n", std::nullopt, std::nullopt},  // not in m=
        {"a=rtpmap:111 opus/48000/2\r\n", std::nullopt, std::nullopt},                     // no section
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sdp);
        auto s = analisarSdp(c.sdp);
        std::optional<int> h, o;
        for (const auto& x : s) {
            // The first section that answers wins. When none does, h and o stay empty, which is
            // what the row without an m= line expects.
            if (!h) h = payloadH264(x);
            if (!o) o = payloadOpus(x);
        }
        EXPECT_EQ(h, c.h264);
        EXPECT_EQ(o, c.opus);
    }
}

// The attribute goes right after the m= line of the application section, and an existing one is
// dropped whether it was lower (65536) or higher (1048576). Input with LF endings comes out with
// CRLF, and an SDP without an application section comes back as it was.
TEST(Sdp, TamanhoMaximoNaResposta) {
    const std::string video = "m=video 9 X 96\r\na=mid:0\r\n";
    struct Caso {
        std::string entra, sai;
    } casos[] = {
        {"v=0\r\n" + video +
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n",
         "v=0\r\n" + video +
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:262144\r\na=mid:1\r\n"
             "a=sctp-port:5000\r\n"},
        {"m=application 9 X\r\na=mid:1\r\na=max-message-size:65536\r\n",
         "m=application 9 X\r\na=max-message-size:262144\r\na=mid:1\r\n"},
        {"m=application 9 X\na=mid:1\na=max-message-size:1048576\n",
         "m=application 9 X\r\na=max-message-size:262144\r\na=mid:1\r\n"},
        {video, video},
    };
    for (const auto& c : casos)
        EXPECT_EQ(comTamanhoMaximo(c.entra, 262144), c.sai);
}

// The credentials and candidate count of each media section.
struct Transporte {
    // Empty strings mean that the section has no credentials of its own.
    std::string ufrag, pwd;
    int candidatos = 0;
    // Lets EXPECT_EQ compare whole vectors of sections, so a missing or extra section fails as
    // well.
    bool operator==(const Transporte&) const = default;
};
std::vector<Transporte> transportes(const std::string& sdp) {
    std::vector<Transporte> r;
    std::istringstream in(sdp);
    for (std::string l; std::getline(in, l);) {
        // getline cuts at LF only, so the CR of a CRLF ending would otherwise stay in the
        // credentials and break the comparison.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("m=", 0) == 0) r.emplace_back();
        // Lines before the first m= belong to the session and are not counted; r.back() on an
        // empty vector would also be undefined. This is why the session-only row below expects two
        // empty entries.
        if (r.empty()) continue;
        // 12 and, on the next line, 10 are the lengths of the prefixes, so substr keeps only the
        // value.
        if (l.rfind("a=ice-ufrag:", 0) == 0) r.back().ufrag = l.substr(12);
        if (l.rfind("a=ice-pwd:", 0) == 0) r.back().pwd = l.substr(10);
        if (l.rfind("a=candidate:", 0) == 0) ++r.back().candidatos;
    }
    return r;
}

TEST(Sdp, GrupoComCredenciaisPorSecaoFicaComAsDaSecaoEtiqueta) {
    // aiortc: three sections, three transports, one BUNDLE group "0 1 2".
    const std::string aiortc = ler("offer-aiortc-video-audio-datachannel.sdp");
    const std::string saida = comCredenciaisDoGrupo(aiortc);
    // The section named first in the group keeps its credentials and its single candidate. The
    // other two take the same credentials and end with no candidates.
    const Transporte tag{"c1Jr", "8c2iaH9v07Cn6NGbOwt7rL", 1};
    // Confirms that the second section starts with different credentials; without that, the next
    // check could pass with nothing replaced.
    EXPECT_EQ(transportes(aiortc)[1], (Transporte{"pB1e", "b0W7LV0xmAKjgt2BO12z7e", 1}));
    EXPECT_EQ(transportes(saida),
              (std::vector<Transporte>{tag, {tag.ufrag, tag.pwd, 0}, {tag.ufrag, tag.pwd, 0}}));
    // Nothing else moves: the same lines in the same order, less the two candidates.
    auto semTransporte = [](const std::string& sdp) {
        // The lines keep their CR here, so a changed line ending also counts as a difference.
        std::vector<std::string> r;
        std::istringstream in(sdp);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("a=ice-", 0) != 0 && l.rfind("a=candidate:", 0) != 0) r.push_back(l);
        return r;
    };
    EXPECT_EQ(semTransporte(saida), semTransporte(aiortc));
    // Chromium's offers already share one transport: unchanged to the byte.
    for (const char* arquivo : {"offer-video-audio-recvonly-datachannel.sdp", "offer-video-recvonly.sdp"}) {
        const std::string chromium = ler(arquivo);
        EXPECT_EQ(comCredenciaisDoGrupo(chromium), chromium) << arquivo;
    }

    // Both prefixes stop at "a=mid:", so a row appends the mid and then gelo, whose text starts
    // with the CRLF that closes that line. For example, v + "a" + gelo("um") is a video section
    // with mid a, ufrag um, pwd umum and one candidate.
    const std::string v = "m=video 9 X 96\r\na=mid:", a = "m=audio 9 X 111\r\na=mid:";
    auto gelo = [](const char* u) {
        return std::string("\r\na=ice-ufrag:") + u + "\r\na=ice-pwd:" + u + u + "\r\na=candidate:" + u +
               " 1 udp 1 127.0.0.1 9 typ host\r\n";
    };
    struct Caso {
        const char* nome;
        std::string sdp;
        // One entry for each m= section, in the order of the SDP. In the first row the group is "b
        // a", so the video section takes do/dodo from the audio section and loses its candidate,
        // while the audio section keeps its own.
        std::vector<Transporte> esperado;
    } casos[] = {
        {"a etiqueta é o primeiro mid do grupo, não a primeira seção",
         "a=group:BUNDLE b a\r\n" + v + "a" + gelo("um") + a + "b" + gelo("do"),
         {{"do", "dodo", 0}, {"do", "dodo", 1}}},
        {"seção fora do grupo fica como veio",
         "a=group:BUNDLE a\r\n" + v + "a" + gelo("um") + a + "b" + gelo("do"),
         {{"um", "umum", 1}, {"do", "dodo", 1}}},
        {"sem grupo", v + "a" + gelo("um") + a + "b" + gelo("do"), {{"um", "umum", 1}, {"do", "dodo", 1}}},
        {"credenciais só na sessão",
         "a=group:BUNDLE a b\r\na=ice-ufrag:xy\r\na=ice-pwd:xyxy\r\n" + v + "a\r\n" + a + "b\r\n",
         {{}, {}}},
        {"mesmas credenciais: os candidatos ficam",
         "a=group:BUNDLE a b\r\n" + v + "a" + gelo("um") + a + "b" + gelo("um"),
         {{"um", "umum", 1}, {"um", "umum", 1}}},
    };
    for (const auto& c : casos)
        EXPECT_EQ(transportes(comCredenciaisDoGrupo(c.sdp)), c.esperado) << c.nome;
}

TEST(Sdp, RespostaNomeiaAsTrilhasComoATabelaESemParametroRepetido) {
    // As webrtcbin 1.22 writes it: tracks named after their transceivers, a parameter twice.
    const std::string resposta =
        "v=0\r\na=group:BUNDLE 0 1 2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\na=sendonly\r\n"
        "a=fmtp:108 "
        "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1;level-asymmetry-allowed=1\r\n"
        "a=ssrc:11 msid:pc webrtctransceiver2\r\na=ssrc:11 cname:x\r\na=msid:pc webrtctransceiver2\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=fmtp:111 minptime=10; useinbandfec=1\r\n"
        "a=ssrc:22 msid:pc webrtctransceiver3\r\na=msid:pc webrtctransceiver3\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
    // Three things differ from the input: the repeated level-asymmetry-allowed is gone, the space
    // after ";" in the audio fmtp is gone, and the msid lines end in the track's name, both the
    // a=ssrc ones and the a=msid ones. The cname line and the order stay.
    const std::string esperado =
        "v=0\r\na=group:BUNDLE 0 1 2\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\na=sendonly\r\n"
        "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
        "a=ssrc:11 msid:pc video\r\na=ssrc:11 cname:x\r\na=msid:pc video\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
        "a=ssrc:22 msid:pc audio\r\na=msid:pc audio\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
    EXPECT_EQ(arrumarResposta(resposta, {{"video", "pc", "video"}, {"audio", "pc", "audio"}}), esperado);
    // A kind without a track keeps what it had.
    const std::string soAudio = arrumarResposta(resposta, {{"audio", "pc", "audio"}});
    EXPECT_NE(soAudio.find("a=ssrc:11 msid:pc webrtctransceiver2\r\n"), std::string::npos) << soAudio;
    EXPECT_NE(soAudio.find("a=msid:pc audio\r\n"), std::string::npos) << soAudio;
    // Without a=msid (what webrtcbin 1.22 writes), one is added after a=mid.
    const std::string soSsrc =
        "m=video 9 X 108\r\na=mid:0\r\na=ssrc:11 msid:pc webrtctransceiver2\r\n"
        "m=application 9 X\r\na=mid:1\r\n";
    // The application section has no track, so it gets no a=msid.
    EXPECT_EQ(arrumarResposta(soSsrc, {{"video", "pc", "video"}}),
              "m=video 9 X 108\r\na=mid:0\r\na=msid:pc video\r\na=ssrc:11 msid:pc video\r\n"
              "m=application 9 X\r\na=mid:1\r\n");
}

// Builds a packet whose bytes 2 to 11 hold their own index, so a moved or overwritten header byte
// shows up, and whose remaining bytes are 0x55. The loop also stops at n, which allows packets
// shorter than the 12-byte header, but n must be at least 2.
std::vector<uint8_t> rtp(uint8_t b0, uint8_t b1, size_t n = 20) {
    std::vector<uint8_t> p(n, 0x55);
    p[0] = b0;
    p[1] = b1;
    for (size_t i = 2; i < 12 && i < n; ++i)
        p[i] = static_cast<uint8_t>(i);
    return p;
}

TEST(Rtp, CarimboTrocaPayloadESsrcEAcrescentaOTwcc) {
    std::vector<uint8_t> saida(64);
    // Marker kept, payload type and SSRC replaced, extension added before the payload.
    auto p = rtp(0x80, 0x80 | 96);
    size_t n = carimbarRtp(p, saida, 108, 0xA1B2C3D4, 4, 0x0102);
    // The 8 bytes are a 4-byte extension header, one byte of id and length, two of sequence number
    // and one of padding. ASSERT, because n bounds the ranges below.
    ASSERT_EQ(n, p.size() + 8);
    // 0x80 with the extension bit, 0x10, now set.
    EXPECT_EQ(saida[0], 0x90);
    EXPECT_EQ(saida[1], 0x80 | 108);
    // Sequence number and timestamp pass through untouched.
    EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 2, saida.begin() + 8),
              std::vector<uint8_t>(p.begin() + 2, p.begin() + 8));
    EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 8, saida.begin() + 12),
              (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    // The length field, 1, counts 32-bit words after the header. In 0x41 the high half is id 4 and
    // the low half is the data length minus one, so two bytes follow: 0x0102.
    EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 12, saida.begin() + 20),
              (std::vector<uint8_t>{0xBE, 0xDE, 0, 1, 0x41, 0x01, 0x02, 0}));
    EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 20, saida.begin() + n),
              std::vector<uint8_t>(p.begin() + 12, p.end()));

    // No extension id: same size. A packet that already has an extension keeps it as it is.
    EXPECT_EQ(carimbarRtp(p, saida, 111, 1, 0, 0), p.size());
    EXPECT_EQ(saida[1], 0x80 | 111);
    // 24 bytes: the 12-byte header, 4 of extension header, the one word it declares and 4 of
    // payload.
    auto comExt = rtp(0x90, 96, 24);
    comExt[12] = 0xBE, comExt[13] = 0xDE, comExt[14] = 0, comExt[15] = 1;
    EXPECT_EQ(carimbarRtp(comExt, saida, 108, 1, 4, 0), comExt.size());
    EXPECT_EQ(saida[12], 0xBE);
    // With CSRCs the extension goes after them.
    auto comCsrc = rtp(0x81, 96, 24);
    ASSERT_EQ(carimbarRtp(comCsrc, saida, 108, 1, 3, 7), comCsrc.size() + 8);
    EXPECT_EQ(saida[16], 0xBE);
    EXPECT_EQ(saida[20], 0x31);
}

TEST(Rtp, CarimboAcrescentaOAtrasoDeApresentacaoZero) {
    // The block of each combination: TWCC (id 4) and the playout delay (id 5, min = max = 0).
    struct Caso {
        // 0 leaves that extension out.
        int twcc, atraso;
        // The block is padded to whole words. With both extensions the elements take 3 + 4 = 7
        // bytes, so one zero is added and the length is 2 words; the delay alone takes 4 and needs
        // no padding.
        std::vector<uint8_t> bloco;
    } casos[] = {
        {4, 5, {0xBE, 0xDE, 0, 2, 0x41, 0x01, 0x02, 0x52, 0, 0, 0, 0}},
        {0, 5, {0xBE, 0xDE, 0, 1, 0x52, 0, 0, 0}},
        {4, 0, {0xBE, 0xDE, 0, 1, 0x41, 0x01, 0x02, 0}},
        {0, 15, {}},  // not an id of the one-byte form
    };
    const auto p = rtp(0x80, 96);
    for (const auto& c : casos) {
        // folgaCarimbo has to cover the largest block, which is the 12 bytes of the first row.
        std::vector<uint8_t> saida(p.size() + folgaCarimbo);
        const size_t n = carimbarRtp(p, saida, 108, 1, c.twcc, 0x0102, c.atraso);
        ASSERT_EQ(n, p.size() + c.bloco.size()) << c.twcc << " " << c.atraso;
        // With no block written, the extension bit must stay clear too.
        EXPECT_EQ(saida[0], c.bloco.empty() ? 0x80 : 0x90);
        EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 12, saida.begin() + 12 + c.bloco.size()), c.bloco);
        EXPECT_EQ(std::vector<uint8_t>(saida.begin() + 12 + c.bloco.size(), saida.begin() + n),
                  std::vector<uint8_t>(p.begin() + 12, p.end()));
    }
}

// A refusal is a return of 0, both for a malformed packet and for an output buffer that is too
// small.
TEST(Rtp, CarimboRecusaOQueNaoERtp) {
    std::vector<uint8_t> saida(128);
    auto extLonga = rtp(0x90, 96, 20);
    extLonga[14] = 0, extLonga[15] = 9;  // 36 bytes of extension in a 20-byte packet
    // 0xA0 sets the padding bit, so the last byte is read as the padding length: 40 in a packet of
    // 20.
    auto padLongo = rtp(0xA0, 96, 20);
    padLongo.back() = 40;
    // Besides the two above: one byte short of the fixed header, version 1 instead of 2, and 15
    // CSRCs, which would need 12 + 60 = 72 bytes where there are 40.
    const std::vector<std::vector<uint8_t>> ruins = {
        rtp(0x80, 96, 11), rtp(0x40, 96), rtp(0x8F, 96, 40), extLonga, padLongo,
    };
    for (const auto& p : ruins)
        EXPECT_EQ(carimbarRtp(p, saida, 108, 1, 4, 0), 0u);
    auto p = rtp(0x80, 96);
    // 27 bytes, one less than the 28 that the packet and its 8-byte extension need.
    std::vector<uint8_t> curta(p.size() + 7);
    EXPECT_EQ(carimbarRtp(p, curta, 108, 1, 4, 0), 0u);
}

TEST(Ajustes, GeloNoModoNormalENoDeTeste) {
    AjustesWebrtc a;
    a.hostStun = "stun.exemplo.net";
    auto normal = novaApiWebrtc(a);
    ASSERT_TRUE(normal.ok()) << normal.erro().texto();
    // Only the host is set, so the scheme and port 3478 come from the API.
    EXPECT_EQ(normal->gelo(), std::vector<std::string>{"stun:stun.exemplo.net:3478"});
    EXPECT_EQ(urlStunGst("stun:stun.exemplo.net:3478"), "stun://stun.exemplo.net:3478");
    // A URL that is not STUN gives an empty string, not an error.
    EXPECT_EQ(urlStunGst("turn:x:3478"), "");
    // hostStun is still set here, so the empty list shows that test mode takes precedence over it.
    a.teste = true;
    EXPECT_TRUE(novaApiWebrtc(a)->gelo().empty());
}

// Our tracks' codecs are among those Chromium receives.
TEST(Ajustes, CodecsDasTrilhasEstaoNasCapacidadesDoChromium) {
    auto caps = nlohmann::json::parse(ler("chromium-capabilities.json"));
    for (auto tipo : {TipoTrilha::video, TipoTrilha::audio}) {
        auto t = Trilha::nova(tipo);
        SCOPED_TRACE(t->codec());
        EXPECT_EQ(t->fluxo(), "pc");
        bool achou = false;
        for (const auto& c :
             caps[tipo == TipoTrilha::video ? "receiver_video" : "receiver_audio"]["codecs"]) {
            // One entry must match on every field at once; the same codec name can appear several
            // times with different parameters.
            if (c["mimeType"] != t->codec() || c["clockRate"] != t->relogio()) continue;
            // The format is compared as an exact string, so the order of its parameters matters.
            // value() supplies a default for entries that lack the key.
            if (tipo == TipoTrilha::video && c.value("sdpFmtpLine", "") != t->formato()) continue;
            if (tipo == TipoTrilha::audio && c.value("channels", 0) != t->canais()) continue;
            achou = true;
        }
        EXPECT_TRUE(achou);
    }
    // These ids, with the stream name "pc", are the names that the arrumarResposta test puts in
    // the msid lines.
    EXPECT_EQ(Trilha::nova(TipoTrilha::video)->id(), "video");
    EXPECT_EQ(Trilha::nova(TipoTrilha::audio)->id(), "audio");
}

}  // namespace
}  // namespace voq::webrtc
