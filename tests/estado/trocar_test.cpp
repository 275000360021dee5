// Signed list changes end to end: real lists, new assertions signed with the test credentials,
// and the state on disk and in memory after each outcome.

#include <climits>

#include "apoio.h"
#include "comum/config.h"
#include "estado/digital.h"
#include "estado/estado.h"

namespace voq::teste {
namespace {

class TrocarLista : public ::testing::Test {
  protected:
    void SetUp() override {
        config::definirBaseEncontro(kBase);
        auto e = estado::abrirEstado(pasta.str());
        ASSERT_TRUE(e) << e.erro().texto();
        estado = *e;
        primeira.V = 7;
        primeira.Conta = "conta-1";
        primeira.Ap = {es.ap, rs.ap};
        ASSERT_FALSE(estado->guardarLista(textoDe(primeira)));
    }

    estado::Lista seguinte(std::vector<estado::Aparelho> ap) const {
        estado::Lista l = *estado->listaAtual();
        l.V++;
        l.Ap = std::move(ap);
        return l;
    }

    // A refused change leaves the file and the published list as they were.
    void recusada(const std::string& json, const estado::assinatura& ass, const std::string& erro) {
        const auto antes = estado->listaAtual();
        const std::string arquivo = lerTudo(pasta / "pc.json");
        EXPECT_EQ(estado->trocarLista(json, ass).texto(), erro);
        EXPECT_EQ(estado->listaAtual(), antes);
        EXPECT_EQ(lerTudo(pasta / "pc.json"), arquivo);
        std::lock_guard l(estado->mu);
        EXPECT_EQ(estado->d.Lista, textoDe(*antes));
    }

    PastaTemp pasta;
    std::shared_ptr<estado::Estado> estado;
    Credencial es = es256(), rs = rs256(), fraca = rs1024();
    estado::Lista primeira;
};

TEST_F(TrocarLista, AceitaAsSeguintesEmOrdem) {
    const std::string v8 = textoDe(seguinte({es.ap, rs.ap, fraca.ap}));
    ASSERT_FALSE(estado->trocarLista(v8, assinar(es, estado::textoLista(v8))));
    EXPECT_EQ(estado->listaAtual()->V, 8);
    EXPECT_EQ(estado->listaAtual()->Ap.size(), 3u);

    const std::string v9 = textoDe(seguinte({es.ap, rs.ap}));
    ASSERT_FALSE(estado->trocarLista(v9, assinar(rs, estado::textoLista(v9), {.contador = 2})));

    // Stored exactly as it arrived, and it is what the next start reads.
    auto reaberto = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(reaberto);
    EXPECT_EQ((*reaberto)->d.Lista, v9);
    EXPECT_EQ((*reaberto)->listaAtual()->V, 9);
}

TEST_F(TrocarLista, RecusaForaDeOrdemEDeQuemNaoEstaNaLista) {
    estado::Lista mesma = *estado->listaAtual();
    estado::Lista duas = seguinte({es.ap});
    duas.V++;
    estado::Lista outraConta = seguinte({es.ap});
    outraConta.Conta = "conta-2";
    estado::Lista novoAssina = seguinte({es.ap, rs.ap, fraca.ap});

    struct Caso {
        const char* nome;
        std::string json;
        const Credencial* quem;
        std::string erro;
    };
    const std::vector<Caso> casos = {
        {"mesmo número", textoDe(mesma), &es, "lista fora de ordem"},
        {"dois acima", textoDe(duas), &es, "lista fora de ordem"},
        {"outra conta", textoDe(outraConta), &es, "lista fora de ordem"},
        {"assinada por quem só está na nova", textoDe(novoAssina), &fraca,
         "assinada por aparelho desconhecido"},
        {"nova lista inválida", R"({"v":8,"conta":"conta-1","ap":[]})", &es, "lista de aparelhos vazia"},
        {"nova lista com tipo errado", R"({"v":"8","conta":"conta-1"})", &es,
         "json: o campo \"v\" não é inteiro"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        recusada(c.json, assinar(*c.quem, estado::textoLista(c.json)), c.erro);
    }

    // The assertion covers the bytes, not the meaning: one blank more needs a new assertion.
    const std::string v8 = textoDe(seguinte({es.ap}));
    std::string comEspaco = v8;
    comEspaco.insert(1, " ");
    recusada(comEspaco, assinar(es, estado::textoLista(v8)), "digital recusada: desafio");
    recusada(v8, assinar(es, estado::textoLista(v8), {.flags = 0x01}), "digital recusada: biometria");
    recusada(v8, assinar(es, v8), "digital recusada: desafio");  // without the "voq-lista\n" prefix
    // The right credential identifier with another device's signature.
    estado::assinatura trocada = assinar(rs, estado::textoLista(v8));
    trocada.ID = es.ap.Cred;
    recusada(v8, trocada, "digital recusada: assinatura");
    estado::assinatura vazia;
    recusada(v8, vazia, "assinada por aparelho desconhecido");
}

TEST_F(TrocarLista, QuemSaiDaListaAindaAssinaASuaSaida) {
    const std::string v8 = textoDe(seguinte({rs.ap}));
    ASSERT_FALSE(estado->trocarLista(v8, assinar(es, estado::textoLista(v8))));
    const std::string v9 = textoDe(seguinte({rs.ap, es.ap}));
    recusada(v9, assinar(es, estado::textoLista(v9), {.contador = 2}), "assinada por aparelho desconhecido");
}

TEST_F(TrocarLista, FalhaAoGravarNaoMudaNada) {
    const std::string v8 = textoDe(seguinte({es.ap}));
    const estado::assinatura ass = assinar(es, estado::textoLista(v8));
    // A directory in the temporary file's place cannot be written, not even by root.
    fs::create_directory(pasta / "pc.json.novo");
    const auto antes = estado->listaAtual();
    const std::string arquivo = lerTudo(pasta / "pc.json");
    EXPECT_TRUE(estado->trocarLista(v8, ass));
    EXPECT_EQ(estado->listaAtual(), antes);
    EXPECT_EQ(lerTudo(pasta / "pc.json"), arquivo);
    {
        std::lock_guard l(estado->mu);
        EXPECT_EQ(estado->d.Lista, textoDe(primeira));
    }
    // Nothing was half applied: the same change goes through once the folder is writable.
    fs::remove(pasta / "pc.json.novo");
    EXPECT_FALSE(estado->trocarLista(v8, ass));
    EXPECT_EQ(estado->listaAtual()->V, 8);
}

// A change checked against one list does not land on a list that replaced it meanwhile (here the
// owner withdrew every device while the change was being verified).
TEST_F(TrocarLista, NaoGravaSobreListaQueJaMudou) {
    const auto base = estado->listaAtual();
    const std::string v8 = textoDe(seguinte({es.ap}));
    ASSERT_FALSE(estado->guardarLista(""));
    EXPECT_EQ(estado->guardarListaSobre(v8, base).texto(), "lista fora de ordem");
    EXPECT_EQ(estado->listaAtual(), nullptr);
    EXPECT_EQ(lerTudo(pasta / "pc.json"), R"({"id":"","token":"","lista":""})");

    auto atual = estado->listaAtual();
    EXPECT_EQ(estado->guardarListaSobre(textoDe(primeira), atual).texto(), "");
    EXPECT_EQ(estado->listaAtual()->V, 7);
}

TEST_F(TrocarLista, SemListaNaoHaTroca) {
    const std::string v8 = textoDe(seguinte({es.ap}));
    ASSERT_FALSE(estado->guardarLista(""));
    EXPECT_EQ(estado->trocarLista(v8, assinar(es, estado::textoLista(v8))).texto(),
              "este PC ainda não foi autorizado");
}

TEST_F(TrocarLista, NumeroNoLimiteNaoDaVolta) {
    estado::Lista ultima = primeira;
    ultima.V = INT64_MAX;
    ASSERT_FALSE(estado->guardarLista(textoDe(ultima)));
    estado::Lista volta = ultima;
    volta.V = 1;
    recusada(textoDe(volta), assinar(es, estado::textoLista(textoDe(volta))), "lista fora de ordem");
}

}  // namespace
}  // namespace voq::teste
