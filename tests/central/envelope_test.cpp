#include <gtest/gtest.h>

#include "apoio.h"

namespace voq::teste {
namespace {

TEST(Envelope, EscreveNaOrdemEOmiteVazios) {
    struct Caso {
        const char* nome;
        central::envelope e;
        const char* esperado;
    };
    central::envelope cheio;
    cheio.T = "x";
    cheio.Mac = "AA:BB:CC:DD:EE:FF";
    cheio.Ass = estado::assinatura{"i", "a", "c", "s"};
    cheio.JSON = "{\"v\":2}";
    cheio.Lista = "L";
    cheio.De = "Ana";
    cheio.M = Json::parse(R"({"t":"ola","n":[1,2]})");
    cheio.Ap = "ap1";
    cheio.S = "s1";
    central::envelope soUmaAss;
    soUmaAss.T = "lista";
    soUmaAss.Ass.Sig = "s";
    const Caso casos[] = {
        {"so t", central::envelope{"oi", {}, {}, nullptr, {}, {}, {}, {}, {}}, R"({"t":"oi"})"},
        {"t vazio ainda sai", central::envelope{}, R"({"t":""})"},
        {"todos, na ordem da tabela", cheio,
         R"({"t":"x","s":"s1","ap":"ap1","m":{"t":"ola","n":[1,2]},"de":"Ana","lista":"L","json":"{\"v\":2}",)"
         R"("ass":{"id":"i","ad":"a","cd":"c","sig":"s"},"mac":"AA:BB:CC:DD:EE:FF"})"},
        {"ass com um membro sai inteira", soUmaAss,
         R"({"t":"lista","ass":{"id":"","ad":"","cd":"","sig":"s"}})"},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(escreverEnvelope(c.e), c.esperado) << c.nome;
        // Round trip: what is written reads back to the same record.
        auto lido = central::lerEnvelope(escreverEnvelope(c.e));
        ASSERT_TRUE(lido.ok()) << c.nome;
        EXPECT_EQ(central::escreverEnvelope(*lido), c.esperado) << c.nome;
    }
}

TEST(Envelope, LeituraSemCaixaEComMembrosDesconhecidos) {
    auto e = central::lerEnvelope(
        R"({"T":"s","S":"abc","AP":"ap9","M":{"t":"oferta","sdp":{"type":"offer"}},"Ass":{"ID":"x","Sig":"y"},)"
        R"("mAc":"m","extra":[1,{"a":2}],"de":null})");
    ASSERT_TRUE(e.ok()) << e.erro().texto();
    EXPECT_EQ(e->T, "s");
    EXPECT_EQ(e->S, "abc");
    EXPECT_EQ(e->Ap, "ap9");
    ASSERT_TRUE(e->M.is_object());  // embedded JSON, not a string
    EXPECT_EQ(e->M["sdp"]["type"], "offer");
    EXPECT_EQ(e->Ass.ID, "x");
    EXPECT_EQ(e->Ass.Sig, "y");
    EXPECT_EQ(e->Mac, "m");
    EXPECT_EQ(e->De, "");
}

TEST(Envelope, RecusaOQueNaoEhEnvelope) {
    const char* ruins[] = {
        "ping",
        "",
        "[1,2]",
        "42",
        "\"t\"",
        "null",
        R"({"t":5})",
        R"({"t":"s","s":["a"]})",
        R"({"t":"lista","ass":"texto"})",
        R"({"t":"lista","ass":{"id":7}})",
        R"({"t":"s")",
    };
    for (const char* r : ruins)
        EXPECT_FALSE(central::lerEnvelope(r).ok()) << r;
}

}  // namespace
}  // namespace voq::teste
