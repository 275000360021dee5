// The signalling record on the wire, the key proof, the duration form and what `sinal` drops.

#include "motor/apoio_sessao.h"

namespace voq::teste {
namespace {

motor::msgSinal cheia() {
    motor::msgSinal m;
    m.T = "oferta";
    m.SDP = motor::Descricao{"offer", "v=0\r\n"};
    m.Candidato = motor::CandidatoIce{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "abcd"};
    m.Texto = "x";
    m.N = "nonce";
    m.Modo = "tela";
    m.Ses = "id";
    m.Prova = "p";
    m.Vale = true;
    m.Ass = estado::assinatura{"i", "a", "c", "s"};
    return m;
}

TEST(MsgSinal, EscreveNaOrdemEOmiteVazios) {
    motor::msgSinal soT;
    soT.T = "tchau";
    motor::msgSinal semNulos;
    semNulos.T = "c";
    semNulos.Candidato = motor::CandidatoIce{"candidate:x", std::nullopt, std::nullopt, std::nullopt};
    semNulos.Vale = false;

    struct Caso {
        motor::msgSinal m;
        const char* esperado;
    } casos[] = {
        {soT, R"({"t":"tchau"})"},
        {semNulos,
         R"({"t":"c","c":{"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})"},
        {cheia(),
         R"({"t":"oferta","sdp":{"type":"offer","sdp":"v=0\r\n"},)"
         R"("c":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,)"
         R"("usernameFragment":"abcd"},"texto":"x","n":"nonce","modo":"tela","ses":"id","prova":"p","vale":true,)"
         R"("ass":{"id":"i","ad":"a","cd":"c","sig":"s"}})"},
    };
    for (auto& c : casos)
        EXPECT_EQ(compacto(motor::msgSinalParaJson(c.m)), c.esperado);
}

TEST(MsgSinal, LeEmQualquerCaixaEIgnoraDesconhecidos) {
    // What is written reads back the same.
    auto ida = motor::msgSinalDeJson(motor::msgSinalParaJson(cheia()));
    ASSERT_TRUE(ida.ok()) << ida.erro().texto();
    EXPECT_EQ(compacto(motor::msgSinalParaJson(*ida)), compacto(motor::msgSinalParaJson(cheia())));

    auto m = motor::msgSinalDeJson(Json::parse(
        R"({"T":"oferta","SDP":{"Type":"offer","SDP":"v=0"},"Modo":"arquivos","VALE":true,"extra":[1],)"
        R"("C":{"Candidate":"candidate:y","SdpMid":null,"sdpmlineindex":65535,"usernameFragment":null},)"
        R"("Ass":{"ID":"i","AD":"a","CD":"c","SIG":"s"},"texto":null})"));
    ASSERT_TRUE(m.ok()) << m.erro().texto();
    EXPECT_EQ(m->T, "oferta");
    ASSERT_TRUE(m->SDP);
    EXPECT_EQ(m->SDP->type, "offer");
    EXPECT_EQ(m->SDP->sdp, "v=0");
    EXPECT_EQ(m->Modo, "arquivos");
    EXPECT_TRUE(m->Vale);
    ASSERT_TRUE(m->Candidato);
    EXPECT_EQ(m->Candidato->candidate, "candidate:y");
    EXPECT_FALSE(m->Candidato->sdpMid);
    EXPECT_EQ(m->Candidato->sdpMLineIndex, 65535);
    ASSERT_TRUE(m->Ass);
    EXPECT_EQ(m->Ass->Sig, "s");
    EXPECT_EQ(m->Texto, "");

    // Absent and null members are both absent.
    auto vazia = motor::msgSinalDeJson(Json::parse(R"({"t":"ola","sdp":null,"c":null,"ass":null})"));
    ASSERT_TRUE(vazia.ok());
    EXPECT_FALSE(vazia->SDP || vazia->Candidato || vazia->Ass);
}

TEST(MsgSinal, RecusaFormasErradas) {
    for (const char* texto : {
             R"([])",
             R"("ola")",
             R"({"t":1})",
             R"({"t":"ola","vale":"sim"})",
             R"({"t":"oferta","sdp":"v=0"})",
             R"({"t":"oferta","sdp":{"type":"offer","sdp":5}})",
             R"({"t":"c","c":{"candidate":"x","sdpMLineIndex":65536}})",
             R"({"t":"c","c":{"candidate":"x","sdpMLineIndex":-1}})",
             R"({"t":"c","c":{"candidate":"x","sdpMLineIndex":1.5}})",
             R"({"t":"c","c":{"candidate":"x","sdpMid":0}})",
             R"({"t":"c","c":"x"})",
             R"({"t":"oferta","ass":{"id":1,"ad":"","cd":"","sig":""}})",
         })
        EXPECT_FALSE(motor::msgSinalDeJson(Json::parse(texto)).ok()) << texto;
}

TEST(Provar, HmacChaveadoComOTextoDoSegredo) {
    const std::string segredo = "Y2hhdmUtZGUtc2Vzc2FvLWRlLXRlc3RlLTMyLWJ5dGVz";
    const std::string texto = "voq-controle\n243089204\nn\ntela\nv=0\r\n";
    const std::string p = motor::provar(segredo, texto);
    EXPECT_EQ(p, hmacTexto(segredo, texto));
    EXPECT_EQ(p.size(), 43u);
    // Keyed with the decoded bytes it would be another proof.
    EXPECT_NE(p, hmacTexto(deBase64url(segredo).value(), texto));
}

TEST(Duracao, ArredondaAoSegundoMaisProximo) {
    using std::chrono::milliseconds;
    struct Caso {
        std::chrono::nanoseconds d;
        const char* esperado;
    } casos[] = {
        {0ns, "0s"},
        {milliseconds(400), "0s"},
        {milliseconds(500), "1s"},
        {45s, "45s"},
        {milliseconds(59600), "1m0s"},
        {12min + 5s, "12m5s"},
        {3607s, "1h0m7s"},
        {2h, "2h0m0s"},
        {26h + milliseconds(1499), "26h0m1s"},
    };
    for (auto& c : casos)
        EXPECT_EQ(motor::textoDuracao(c.d), c.esperado) << c.d.count();
}

class Sinal_ : public Bancada {};

// Envelopes that cannot open or reach a session are dropped without a word.
TEST_F(Sinal_, DescartaSemResposta) {
    Json ola = objeto({{"t", "ola"}});
    struct Caso {
        std::string s;
        Json m;
    } casos[] = {
        {"", ola},
        {std::string(65, 'x'), ola},
        {"s1", Json()},
        {"s1", Json::parse(R"({"t":5})")},
        {"s1", Json::parse(R"("ola")")},
        {"s1", objeto({{"t", "oferta"}})},  // unknown session
        {"s1", objeto({{"t", "tchau"}})},
    };
    for (auto& c : casos)
        enviar(c.s, ana.ap.ID, c.m);
    EXPECT_EQ(sessoesVivas(), 0u);
    EXPECT_TRUE(grav->todos([](const Json& j) { return j.value("t", "") != "sonda"; }).empty());

    // 64 bytes is still a valid identifier.
    const std::string longo(64, 'y');
    EXPECT_TRUE(abrir(longo, ana.ap.ID).is_object());
    EXPECT_EQ(encerrar(longo, ana.ap.ID)["texto"], "cancelado");
}

// Only the device that opened a session speaks in it.
TEST_F(Sinal_, OutroAparelhoNaoFalaNaSessao) {
    ASSERT_TRUE(abrir("s1", ana.ap.ID).is_object());
    enviar("s1", bia.ap.ID, objeto({{"t", "tchau"}}));
    enviar("s1", bia.ap.ID, objeto({{"t", "fim"}}));
    EXPECT_EQ(sessoesVivas(), 1u);
    EXPECT_EQ(encerrar("s1", ana.ap.ID)["texto"], "cancelado");
}

// The 21st session is never opened; the first 20 go on normally.
TEST_F(Sinal_, VinteSessoesNoMaximo) {
    for (int i = 0; i < 20; i++)
        enviar("s" + std::to_string(i), ana.ap.ID, objeto({{"t", "ola"}}));
    enviar("s20", ana.ap.ID, objeto({{"t", "ola"}}));
    EXPECT_EQ(sessoesVivas(), 20u);
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        EXPECT_EQ(AcessoSessoes::ses(*sessoes).count("s20"), 0u);
    }
    for (int i = 0; i < 20; i++) {
        const std::string s = "s" + std::to_string(i);
        EXPECT_TRUE(recebido(s, "desafio").is_object()) << s;
        EXPECT_EQ(encerrar(s, ana.ap.ID)["texto"], "cancelado") << s;
    }
    EXPECT_TRUE(todosDe("s20").empty());
}

}  // namespace
}  // namespace voq::teste
