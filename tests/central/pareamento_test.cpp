// The dispatcher, pairing, withdrawal and the sweep, driven by direct calls on an agent that has
// no connection (its answers to the server then fail with "sem conexão", which is part of what is
// checked).

#include <gtest/gtest.h>

#include "apoio.h"
#include "central/textos.h"
#include "encontro/apoio.h"

namespace voq::teste {
namespace {

using encontro::teste::ChaveDeTeste;

const std::string kBase = "http://localhost:47800";

struct SessaoFalsa : motor::SessaoViva {
    SessaoFalsa(std::string id, std::string ap) : motor::SessaoViva(std::move(id), std::move(ap)) {}
    void parar() override { paradas++; }
    std::atomic<int> paradas{0};
};

estado::Aparelho aparelho(const ChaveDeTeste& c, const std::string& id) {
    return estado::Aparelho{id, "aparelho " + id, c.cred, c.pub, c.alg};
}

std::string listaTexto(int64_t v, const std::vector<estado::Aparelho>& aps,
                       const std::string& conta = "conta-1") {
    return compacto(estado::listaParaJson(estado::Lista{v, conta, aps}));
}

central::envelope mensagem(const std::string& t) {
    central::envelope e;
    e.T = t;
    return e;
}

central::envelope mudanca(const ChaveDeTeste& quem, const std::string& json) {
    central::envelope e = mensagem("lista");
    e.JSON = json;
    Json a = quem.assinar(estado::textoLista(json), kBase);
    e.Ass = estado::assinatura{a["id"].get<std::string>(), a["ad"].get<std::string>(),
                               a["cd"].get<std::string>(), a["sig"].get<std::string>()};
    return e;
}

class Pareamento : public ::testing::Test {
  protected:
    void SetUp() override { limparSinais(); }
    void TearDown() override { fixarRelogio({}); }

    std::vector<Json> historico() {
        std::vector<Json> r;
        std::istringstream in(lerTudo(pasta / "historico.jsonl"));
        for (std::string l; std::getline(in, l);)
            r.push_back(Json::parse(l));
        return r;
    }
    std::shared_ptr<central::pedido> pendente() {
        std::lock_guard l(AcessoAgente::mu(*t.ag));
        return AcessoAgente::pedido(*t.ag);
    }
    void parear(const std::string& de, const std::string& lista) {
        central::envelope e = mensagem("parear");
        e.De = de;
        e.Lista = lista;
        t.ag->tratar(ctx, e);
    }

    PastaTemp pasta;
    AgenteTeste t{kBase, pasta.str()};
    Ctx ctx = Contexto::raiz();
    ChaveDeTeste es = ChaveDeTeste::carregar("importada-es256.json", -7);
    ChaveDeTeste rs = ChaveDeTeste::carregar("importada-rs256-2048.json", -257);
    estado::Aparelho apEs = aparelho(es, "disp-es"), apRs = aparelho(rs, "disp-rs");
};

TEST_F(Pareamento, AutorizadoGuardaAListaEEscreveOHistorico) {
    const std::string lista = listaTexto(3, {apEs, apRs});
    parear("Ana", lista);
    auto p = pendente();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id.size(), 12u);
    EXPECT_EQ(p->de, "Ana");
    EXPECT_EQ(p->lista, lista);
    EXPECT_FALSE(t.est->listaAtual()) << "nada é guardado antes da decisão";

    // Offline: the answer cannot go, the authorisation stands anyway.
    EXPECT_EQ(t.ag->decidir(p->id, true), Erro(central::textos::kSemConexao));
    ASSERT_TRUE(t.est->listaAtual());
    EXPECT_EQ(t.est->listaAtual()->V, 3);
    EXPECT_EQ(Json::parse(lerTudo(pasta / "pc.json"))["lista"], lista);
    auto h = historico();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["tipo"], "PC autorizado");
    EXPECT_EQ(h[0]["aparelho"], "Ana");
    // Used up.
    EXPECT_FALSE(pendente());
    EXPECT_EQ(t.ag->decidir(p->id, true), Erro(central::textos::kPedidoExpirou));
}

TEST_F(Pareamento, RecusadoNaoGuardaNada) {
    parear("Ana", listaTexto(1, {apEs}));
    auto p = pendente();
    ASSERT_TRUE(p);
    EXPECT_EQ(t.ag->decidir(p->id, false), Erro(central::textos::kSemConexao));
    EXPECT_FALSE(t.est->listaAtual());
    EXPECT_FALSE(fs::exists(pasta / "pc.json"));
    EXPECT_TRUE(historico().empty());
    EXPECT_FALSE(pendente());
}

TEST_F(Pareamento, PedidosQueNaoFicamPendentes) {
    struct Caso {
        const char* nome;
        std::string lista;
    };
    const Caso casos[] = {
        {"lista sem aparelhos", listaTexto(1, {})},
        {"lista com v 0", listaTexto(0, {apEs})},
        {"lista sem conta", listaTexto(1, {apEs}, "")},
        {"não é JSON", "{"},
        {"vazia", ""},
    };
    for (const auto& c : casos) {
        parear("Ana", c.lista);
        EXPECT_FALSE(pendente()) << c.nome;
    }
    // A paired PC refuses every new pairing by itself.
    ASSERT_FALSE(t.est->guardarLista(listaTexto(1, {apEs})));
    parear("Bia", listaTexto(1, {apRs}));
    EXPECT_FALSE(pendente());
    EXPECT_EQ(t.est->listaAtual()->Ap[0].ID, "disp-es");
}

TEST_F(Pareamento, UmPedidoNovoSubstituiOAnterior) {
    parear("Ana", listaTexto(1, {apEs}));
    auto primeiro = pendente();
    parear("Bia", listaTexto(1, {apRs}));
    auto segundo = pendente();
    ASSERT_TRUE(primeiro && segundo);
    EXPECT_NE(primeiro->id, segundo->id);
    EXPECT_EQ(t.ag->decidir(primeiro->id, true), Erro(central::textos::kPedidoExpirou));
    EXPECT_FALSE(t.est->listaAtual());
    EXPECT_EQ(pendente(), segundo) << "um identificador errado não consome o pedido";
    EXPECT_EQ(t.ag->decidir(segundo->id, true), Erro(central::textos::kSemConexao));
    EXPECT_EQ(t.est->listaAtual()->Ap[0].ID, "disp-rs");
}

TEST_F(Pareamento, ValidadeDeTrezentosSegundosPeloRelogio) {
    const Instante inicio = std::chrono::system_clock::now();
    struct Caso {
        int segundos;
        bool vale;
    };
    for (const Caso c : {Caso{0, true}, Caso{299, true}, Caso{300, true}, Caso{301, false}}) {
        fixarRelogio([inicio] { return inicio; });
        parear("Ana", listaTexto(1, {apEs}));
        auto p = pendente();
        ASSERT_TRUE(p);
        fixarRelogio([inicio, c] { return inicio + std::chrono::seconds(c.segundos); });
        EXPECT_EQ(t.ag->pedidoVigente(*p), c.vale) << c.segundos;
        Erro e = t.ag->decidir(p->id, false);
        EXPECT_EQ(e, c.vale ? Erro(central::textos::kSemConexao) : Erro(central::textos::kPedidoExpirou))
            << c.segundos;
    }
}

TEST_F(Pareamento, SoltarNoPcDerrubaTudo) {
    ASSERT_FALSE(t.est->guardarLista(listaTexto(1, {apEs, apRs})));
    auto s1 = std::make_shared<SessaoFalsa>("s1", "disp-es");
    {
        std::lock_guard l(AcessoSessoes::mu(*t.tabela));
        AcessoSessoes::ses(*t.tabela)["s1"] = s1;
        AcessoSessoes::chaves(*t.tabela)["k1"] = motor::chave{"disp-rs", "segredo", agora()};
    }
    EXPECT_FALSE(t.ag->soltar()) << "o \"soltou\" que não sai não é erro";
    EXPECT_FALSE(t.est->listaAtual());
    EXPECT_EQ(Json::parse(lerTudo(pasta / "pc.json"))["lista"], "");
    EXPECT_EQ(s1->paradas, 1);
    std::lock_guard l(AcessoSessoes::mu(*t.tabela));
    EXPECT_TRUE(AcessoSessoes::chaves(*t.tabela).empty());
    auto h = historico();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["tipo"], "acesso retirado neste PC");
    EXPECT_EQ(h[0]["aparelho"], "");
}

TEST_F(Pareamento, SoltarDoServidor) {
    // Unpaired: nothing at all.
    t.ag->tratar(ctx, mensagem("soltar"));
    EXPECT_TRUE(historico().empty());
    EXPECT_FALSE(fs::exists(pasta / "pc.json"));

    ASSERT_FALSE(t.est->guardarLista(listaTexto(1, {apEs})));
    auto s1 = std::make_shared<SessaoFalsa>("s1", "disp-es");
    {
        std::lock_guard l(AcessoSessoes::mu(*t.tabela));
        AcessoSessoes::ses(*t.tabela)["s1"] = s1;
    }
    t.ag->tratar(ctx, mensagem("soltar"));
    EXPECT_FALSE(t.est->listaAtual());
    EXPECT_EQ(s1->paradas, 1);
    auto h = historico();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["tipo"], "acesso retirado pela lista");
    // After a withdrawal the PC can be paired again.
    parear("Ana", listaTexto(1, {apEs}));
    EXPECT_TRUE(pendente());
}

TEST_F(Pareamento, SoltarDoServidorQueNaoPodeSerGuardadoNaoMenteNoHistorico) {
    ASSERT_FALSE(t.est->guardarLista(listaTexto(1, {apEs})));
    // A folder where the temporary file should go makes every save fail (even for root).
    fs::create_directory(pasta / "pc.json.novo");
    auto s1 = std::make_shared<SessaoFalsa>("s1", "disp-es");
    {
        std::lock_guard l(AcessoSessoes::mu(*t.tabela));
        AcessoSessoes::ses(*t.tabela)["s1"] = s1;
    }
    t.ag->tratar(ctx, mensagem("soltar"));
    EXPECT_TRUE(t.est->listaAtual()) << "a lista continua valendo";
    EXPECT_TRUE(historico().empty());
    EXPECT_EQ(s1->paradas, 0);
    // The owner's withdrawal reports the failure instead.
    EXPECT_TRUE(t.ag->soltar());
    EXPECT_TRUE(historico().empty());
}

TEST_F(Pareamento, MudancaAssinadaETrocaEVarre) {
    LogCapturado log;
    ASSERT_FALSE(t.est->guardarLista(listaTexto(1, {apEs, apRs})));
    auto doEs = std::make_shared<SessaoFalsa>("s1", "disp-es");
    auto doRs = std::make_shared<SessaoFalsa>("s2", "disp-rs");
    {
        std::lock_guard l(AcessoSessoes::mu(*t.tabela));
        AcessoSessoes::ses(*t.tabela) = {{"s1", doEs}, {"s2", doRs}};
        AcessoSessoes::chaves(*t.tabela) = {{"k1", motor::chave{"disp-es", "a", agora()}},
                                            {"k2", motor::chave{"disp-rs", "b", agora()}}};
    }
    // The RS256 device signs the next list, which no longer holds it.
    t.ag->tratar(ctx, mudanca(rs, listaTexto(2, {apEs})));
    ASSERT_TRUE(t.est->listaAtual());
    EXPECT_EQ(t.est->listaAtual()->V, 2);
    EXPECT_EQ(doEs->paradas, 0);
    EXPECT_EQ(doRs->paradas, 1);
    {
        std::lock_guard l(AcessoSessoes::mu(*t.tabela));
        ASSERT_EQ(AcessoSessoes::chaves(*t.tabela).size(), 1u);
        EXPECT_EQ(AcessoSessoes::chaves(*t.tabela).begin()->second.ap, "disp-es");
    }
    EXPECT_FALSE(log.tem("lista recusada"));
}

TEST_F(Pareamento, MudancasRecusadasVaoParaOLog) {
    ASSERT_FALSE(t.est->guardarLista(listaTexto(5, {apEs})));
    struct Caso {
        const char* nome;
        central::envelope e;
        const char* linha;
    };
    central::envelope adulterada = mudanca(es, listaTexto(6, {apEs, apRs}));
    adulterada.JSON = listaTexto(6, {apEs, apRs}, "conta-1") + " ";
    const Caso casos[] = {
        {"mesmo número", mudanca(es, listaTexto(5, {apEs, apRs})), "lista recusada: lista fora de ordem"},
        {"dois acima", mudanca(es, listaTexto(7, {apEs, apRs})), "lista recusada: lista fora de ordem"},
        {"outra conta", mudanca(es, listaTexto(6, {apEs}, "conta-2")), "lista recusada: lista fora de ordem"},
        {"assinada por quem só está na nova", mudanca(rs, listaTexto(6, {apEs, apRs})),
         "lista recusada: assinada por aparelho desconhecido"},
        {"texto mudado depois de assinado", adulterada, "lista recusada: digital recusada: desafio"},
    };
    for (const auto& c : casos) {
        teste::LogCapturado log;
        t.ag->tratar(ctx, c.e);
        EXPECT_TRUE(log.tem(c.linha)) << c.nome << ": " << log.texto();
        EXPECT_EQ(t.est->listaAtual()->V, 5) << c.nome;
    }
}

TEST_F(Pareamento, SinaisEPedidosDeAcordar) {
    std::mutex mu;
    std::vector<std::string> macs;
    t.ag->acordador = [&](const std::string& mac) {
        std::lock_guard l(mu);
        macs.push_back(mac);
    };
    central::envelope s = mensagem("s");
    s.S = std::string(65, 'x');  // the length rule is the session code's; it is handed over as is
    s.Ap = "disp-es";
    s.M = Json::parse(R"({"t":"ola"})");
    t.ag->tratar(ctx, s);
    central::envelope a = mensagem("acordar");
    a.Mac = "00:11:22:33:44:55";
    t.ag->tratar(ctx, a);
    t.ag->tratar(ctx, mensagem("desconhecida"));
    t.ag->tratar(ctx, mensagem("S"));  // kinds are compared exactly

    auto sinais = teste::sinaisRecebidos();
    ASSERT_EQ(sinais.size(), 1u);
    EXPECT_EQ(sinais[0].S, s.S);
    EXPECT_EQ(sinais[0].M, s.M);
    EXPECT_TRUE(teste::esperarQue([&] {
        std::lock_guard l(mu);
        return macs.size() == 1;
    }));
    std::lock_guard l(mu);
    EXPECT_EQ(macs[0], "00:11:22:33:44:55");
}

}  // namespace
}  // namespace voq::teste
