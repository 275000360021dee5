// The agent against the reference rendezvous server (voq-encontro, run in-process on a loopback
// port) with a scripted controller: registration, restart, pairing, signed list changes and
// withdrawals both ways.

#include <gtest/gtest.h>

#ifdef VOQ_COM_ENCONTRO

#include "apoio.h"
#include "encontro/apoio.h"
#include "encontro/servidor.h"

namespace voq::teste {
namespace {

using encontro::teste::ChaveDeTeste;
using encontro::teste::Par;

// The next message of kind `t`, skipping every other (events arrive interleaved with answers).
Json esperarTipo(Par& c, const std::string& t) {
    for (int i = 0; i < 50; i++) {
        Json j = c.ler();
        if (j.is_null()) return j;
        if (j.value("t", "") == t) return j;
    }
    ADD_FAILURE() << "não veio \"" << t << "\"";
    return nullptr;
}

class ComEncontro : public ::testing::Test {
  protected:
    void SetUp() override {
        auto e = encontro::Encontro::iniciar(encontro::Opcoes{});
        ASSERT_TRUE(e.ok()) << e.erro().texto();
        srv = std::move(*e);
    }

    std::unique_ptr<AgenteTeste> agente() {
        auto a = std::make_unique<AgenteTeste>(srv->base(), pasta.str());
        a->rodar();
        EXPECT_TRUE(esperarQue([&] { return a->online(); }));
        return a;
    }
    std::string numero(AgenteTeste& a) {
        std::lock_guard l(a.est->mu);
        return a.est->d.ID;
    }
    std::shared_ptr<central::pedido> pendente(AgenteTeste& a) {
        std::shared_ptr<central::pedido> p;
        esperarQue([&] {
            std::lock_guard l(AcessoAgente::mu(*a.ag));
            p = AcessoAgente::pedido(*a.ag);
            return p != nullptr;
        });
        return p;
    }
    std::vector<std::string> historico() {
        std::vector<std::string> r;
        std::istringstream in(lerTudo(pasta / "historico.jsonl"));
        for (std::string l; std::getline(in, l);) {
            Json j = Json::parse(l);
            r.push_back(j["tipo"].get<std::string>() + "|" + j["aparelho"].get<std::string>());
        }
        return r;
    }

    std::unique_ptr<encontro::Encontro> srv;
    PastaTemp pasta;
};

TEST_F(ComEncontro, PrimeiroInicioEReinicio) {
    std::string id;
    {
        auto a = agente();
        id = numero(*a);
        EXPECT_EQ(id.size(), 9u);
        EXPECT_EQ(Json::parse(lerTudo(pasta / "pc.json"))["id"], id);
    }
    // A new process on the same folder comes back with the same number.
    auto b = agente();
    EXPECT_EQ(numero(*b), id);
}

TEST_F(ComEncontro, NumeroQueOServidorNaoConheceRegistraDeNovo) {
    { std::ofstream(pasta / "pc.json") << R"({"id":"999999999","token":"desconhecido","lista":""})"; }
    auto a = agente();
    EXPECT_NE(numero(*a), "999999999");
    EXPECT_EQ(numero(*a).size(), 9u);
}

TEST_F(ComEncontro, PareamentoListasESoltar) {
    LogCapturado log;
    auto a = agente();
    const std::string pc = numero(*a);
    const std::string base = srv->base();
    ChaveDeTeste es = ChaveDeTeste::carregar("importada-es256.json", -7);
    ChaveDeTeste rs = ChaveDeTeste::carregar("importada-rs256-2048.json", -257);

    auto c = Par::abrir(srv->porta(), "/controle");
    c->mandar(es.registro("", "Telefone da Ana"));
    Json eu = esperarTipo(*c, "cadastrado");
    const std::string conta = eu["conta"].get<std::string>();
    const estado::Aparelho apEs{eu["ap"].get<std::string>(), "Telefone da Ana", es.cred, es.pub, es.alg};

    // Pairing refused by the owner: nothing stored.
    c->mandar(objeto({{"t", "parear"}, {"pc", pc}}));
    auto p = pendente(*a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->de, "Telefone da Ana");
    EXPECT_FALSE(a->ag->decidir(p->id, false));
    EXPECT_EQ(esperarTipo(*c, "pareado")["sim"], false);
    EXPECT_FALSE(a->est->listaAtual());
    EXPECT_TRUE(historico().empty());

    // Authorised: the server's list is stored as sent.
    c->mandar(objeto({{"t", "parear"}, {"pc", pc}}));
    p = pendente(*a);
    ASSERT_TRUE(p);
    EXPECT_FALSE(a->ag->decidir(p->id, true));
    EXPECT_EQ(esperarTipo(*c, "pareado")["sim"], true);
    ASSERT_TRUE(a->est->listaAtual());
    EXPECT_EQ(a->est->listaAtual()->V, 1);
    EXPECT_EQ(historico(), std::vector<std::string>{"PC autorizado|Telefone da Ana"});

    // A second device, added by a change the first one signs.
    c->mandar(rs.registro("", "Notebook"));
    Json outro = esperarTipo(*c, "cadastrado");
    const estado::Aparelho apRs{outro["ap"].get<std::string>(), "Notebook", rs.cred, rs.pub, rs.alg};
    const std::string v2 = compacto(estado::listaParaJson(estado::Lista{2, conta, {apEs, apRs}}));
    c->mandar(objeto(
        {{"t", "lista"}, {"pc", pc}, {"json", v2}, {"ass", es.assinar(estado::textoLista(v2), base)}}));
    esperarTipo(*c, "ok");
    ASSERT_TRUE(esperarQue([&] { return a->est->listaAtual()->V == 2; }));
    EXPECT_EQ(a->est->listaAtual()->Ap.size(), 2u);

    // Out of order, and signed by a key that is not on the list: refused, logged.
    const std::string v4 = compacto(estado::listaParaJson(estado::Lista{4, conta, {apEs}}));
    c->mandar(objeto(
        {{"t", "lista"}, {"pc", pc}, {"json", v4}, {"ass", es.assinar(estado::textoLista(v4), base)}}));
    ChaveDeTeste estranha = ChaveDeTeste::carregar("importada-es256.json", -7);
    estranha.cred = "b3V0cmE";
    const std::string v3 = compacto(estado::listaParaJson(estado::Lista{3, conta, {apEs}}));
    c->mandar(objeto(
        {{"t", "lista"}, {"pc", pc}, {"json", v3}, {"ass", estranha.assinar(estado::textoLista(v3), base)}}));
    EXPECT_TRUE(esperarQue([&] { return log.tem("lista recusada: lista fora de ordem\n"); })) << log.texto();
    EXPECT_TRUE(esperarQue([&] { return log.tem("lista recusada: assinada por aparelho desconhecido\n"); }));
    EXPECT_EQ(a->est->listaAtual()->V, 2);

    // Withdrawal by the server.
    c->mandar(objeto({{"t", "soltar"}, {"pc", pc}}));
    ASSERT_TRUE(esperarQue([&] { return !a->est->listaAtual(); }));
    // The history line follows the stored list in the same handler, a moment later.
    EXPECT_TRUE(esperarQue([&] {
        auto h = historico();
        return !h.empty() && h.back() == "acesso retirado pela lista|";
    }));

    // Paired again, then withdrawn on the PC: the account hears "soltou".
    c->mandar(objeto({{"t", "parear"}, {"pc", pc}}));
    p = pendente(*a);
    ASSERT_TRUE(p);
    EXPECT_FALSE(a->ag->decidir(p->id, true));
    EXPECT_EQ(esperarTipo(*c, "pareado")["sim"], true);
    EXPECT_FALSE(a->ag->soltar());
    EXPECT_EQ(esperarTipo(*c, "soltou")["pc"], pc);
    EXPECT_FALSE(a->est->listaAtual());
    EXPECT_EQ(historico().back(), "acesso retirado neste PC|");
}

}  // namespace
}  // namespace voq::teste

#endif
