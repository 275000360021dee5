/*
 * Checks how JSON control messages are decoded into a command and how key names map to keyboard
 * scan codes. Decoding is lenient about letter case, missing members and unknown ones, but a
 * member of the wrong type discards the whole message. The key table is checked as a whole for
 * uniqueness and then by sample lookups.
 */
#include "entrada/comando.h"

#include <gtest/gtest.h>

#include <set>

#include "entrada/teclas.h"

namespace voq {
namespace {

TEST(Comando, ChavesSemCaixaFaltantesEmZeroDesconhecidasIgnoradas) {
    auto c =
        entrada::lerComando(R"({"T":"b","X":0.25,"y":1,"B":2,"D":true,"outra":[1,2],"TEXTO":"oi","n":3})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->T, "b");
    EXPECT_DOUBLE_EQ(c->X, 0.25);
    EXPECT_DOUBLE_EQ(c->Y, 1);
    EXPECT_EQ(c->B, 2);
    EXPECT_TRUE(c->D);
    EXPECT_EQ(c->Texto, "oi");
    EXPECT_EQ(c->N, 3);
    EXPECT_EQ(c->K, "");
    EXPECT_EQ(c->Q, 0);
    EXPECT_DOUBLE_EQ(c->Rtt, 0);

    // A whole number written as 720.0 fits an integer member, while 1.5 is refused in the next
    // test. A null counts as missing and leaves zero.
    auto q =
        entrada::lerComando(R"({"t":"q","q":2500,"alt":720.0,"fps":30,"perda":0.02,"rtt":0.1,"x":null})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Q, 2500);
    EXPECT_EQ(q->Alt, 720);
    EXPECT_EQ(q->Fps, 30);
    EXPECT_DOUBLE_EQ(q->Perda, 0.02);
    EXPECT_DOUBLE_EQ(q->X, 0);
}

TEST(Comando, MensagemQueNaoDecodificaEDescartada) {
    for (const char* s : {"", "nao json", "[1,2]", "\"m\"", R"({"t":5})", R"({"t":"m","x":"1"})",
                          R"({"t":"b","b":1.5})", R"({"t":"k","d":1})", R"({"t":"k","k":["a"]})"})
        EXPECT_FALSE(entrada::lerComando(s)) << s;
}

TEST(Teclas, TabelaCom107NomesUnicosECodigosDeVarredura) {
    auto t = entrada::teclas();
    ASSERT_EQ(t.size(), 107u);
    // Sets drop duplicates, so a repeated name or code would leave fewer than 107 entries.
    std::set<std::string_view> nomes;
    std::set<uint16_t> codigos;
    for (const entrada::Tecla& k : t) {
        nomes.insert(k.nome);
        codigos.insert(k.codigo);
    }
    EXPECT_EQ(nomes.size(), 107u);
    EXPECT_EQ(codigos.size(), 107u);
    const std::pair<const char*, uint16_t> casos[] = {
        {"Escape", 0x01},        {"Enter", 0x1C},  {"NumLock", 0xE045}, {"F13", 0x64},
        {"F24", 0x76},           {"IntlRo", 0x73}, {"ArrowUp", 0xE048}, {"ContextMenu", 0xE05D},
        {"NumpadEnter", 0xE01C}, {"F12", 0x58}};
    for (auto [nome, codigo] : casos)
        EXPECT_EQ(entrada::codigoDaTecla(nome), codigo) << nome;
    // Lookup is exact, so "arrowup" finds nothing although "ArrowUp" does.
    for (const char* fora : {"Pause", "F14", "F23", "NumpadEqual", "MediaPlayPause", "arrowup", ""})
        EXPECT_FALSE(entrada::codigoDaTecla(fora)) << fora;
}

}  // namespace
}  // namespace voq
