// Sessions driven end to end through Sessoes::sinal: the handshake, both proofs, one screen at a
// time, the history and the notices.

#include <algorithm>

#include "motor/apoio_sessao.h"

namespace voq::teste {
namespace {

using Historico = std::vector<std::pair<std::string, std::string>>;

class Sessao : public Bancada {};

// The passkey path from "ola" to "fim", in both modes and with both key types.
TEST_F(Sessao, DigitalDoOlaAoFim) {
    struct Caso {
        Credencial* c;
        std::string modo, acao;
    } casos[] = {{&ana, "tela", "controlar"}, {&bia, "arquivos", "ver os arquivos"}};
    for (auto& k : casos) {
        const estado::Aparelho& a = k.c->ap;
        const std::string s = "ses-" + k.modo;
        Json d = abrir(s, a.ID);
        ASSERT_TRUE(d.is_object());
        EXPECT_EQ(d["n"].get<std::string>().size(), 43u);
        EXPECT_FALSE(d.contains("vale"));
        EXPECT_EQ(d.size(), 2u) << d;

        // A repeated "ola" and early candidates are discarded by the wait for the offer.
        enviar(s, a.ID, objeto({{"t", "ola"}}));
        enviar(s, a.ID, Json::parse(R"({"t":"c","c":{"candidate":"cedo"}})"));
        enviar(s, a.ID, ofertaDigital(*k.c, d["n"], k.modo));
        ASSERT_EQ(motor->esperarInicio(s), k.modo);
        EXPECT_EQ(motor->oferta(s), sdp);
        {
            std::lock_guard l(AcessoSessoes::mu(*sessoes));
            EXPECT_EQ(AcessoSessoes::ses(*sessoes).at(s)->nome, a.Nome);
        }
        Json inicio = aviso(a.Nome + " começou a " + k.acao);
        EXPECT_EQ(inicio,
                  objeto({{"t", "aviso"},
                          {"titulo", a.Nome + " começou a " + k.acao},
                          {"texto", "PC: " + ag->nomePC + ". Se não foi você, remova esse aparelho agora."},
                          {"avisa", true}}));

        // Candidates after the offer wait in the queue for the engine.
        enviar(s, a.ID, Json::parse(R"({"t":"c","c":{"candidate":"depois"}})"));
        Json f = encerrar(s, a.ID);
        EXPECT_EQ(f, objeto({{"t", "fim"}}));
        EXPECT_EQ(motor->vistos(s), (std::vector<std::string>{"c", "tchau"}));
        EXPECT_EQ(aviso(a.Nome + " parou de " + k.acao),
                  objeto({{"t", "aviso"},
                          {"titulo", a.Nome + " parou de " + k.acao},
                          {"texto", "PC: " + ag->nomePC + ". Durou 0s."},
                          {"avisa", false}}));
        EXPECT_EQ(todosDe(s).size(), 2u);  // one "desafio", one "fim"
    }
    EXPECT_EQ(historico(), (Historico{{"começou a controlar", "Telefone da Ana"},
                                      {"parou de controlar (0s)", "Telefone da Ana"},
                                      {"começou a ver os arquivos", "Notebook da Bia"},
                                      {"parou de ver os arquivos (0s)", "Notebook da Bia"}}));
    EXPECT_EQ(sessoesVivas(), 0u);
}

// A refused passkey: history, alert notice, and the checker's own reason to the controller.
TEST_F(Sessao, DigitalRecusada) {
    Json d = abrir("s1", ana.ap.ID);
    Json o = oferta("tela");
    // Signed for another mode than the one requested.
    o["ass"] = estado::assinaturaParaJson(assinar(ana, texto(d["n"], "arquivos")));
    enviar("s1", ana.ap.ID, o);
    EXPECT_EQ(recebido("s1", "fim"), objeto({{"t", "fim"}, {"texto", "digital recusada: desafio"}}));
    EXPECT_EQ(aviso("Tentativa recusada em " + ag->nomePC),
              objeto({{"t", "aviso"},
                      {"titulo", "Tentativa recusada em " + ag->nomePC},
                      {"texto", "A digital de Telefone da Ana não conferiu."},
                      {"avisa", true}}));
    EXPECT_FALSE(motor->jaRodou("s1"));
    EXPECT_EQ(historico(), (Historico{{"tentativa recusada", "Telefone da Ana"}}));
}

// Handshakes that end before the engine: each gives its reason and writes no history.
TEST_F(Sessao, FalhasDoAperto) {
    motor::PrazosSessao pz;
    pz.oferta = 300ms;
    motor::fixarPrazosSessao(pz);
    auto semSdp = oferta("tela");
    semSdp.erase("sdp");
    auto resposta = oferta("tela");
    resposta["sdp"]["type"] = "answer";
    struct Caso {
        const char* nome;
        std::string ap;
        std::function<void(const std::string& s, const std::string& n)> depois;
        std::string motivo;
    } casos[] = {
        {"desconhecido", "ap-outro", nullptr, "este PC ainda não autorizou o seu aparelho"},
        {"tchau", ana.ap.ID,
         [&](auto& s, auto&) {
             enviar(s, ana.ap.ID, objeto({{"t", "tchau"}}));
         },
         "cancelado"},
        {"fim", ana.ap.ID,
         [&](auto& s, auto&) {
             enviar(s, ana.ap.ID, objeto({{"t", "fim"}}));
         },
         "cancelado"},
        {"semOferta", ana.ap.ID, [](auto&, auto&) {}, "demorou demais. Tente de novo"},
        {"semSdp", ana.ap.ID, [&](auto& s, auto&) { enviar(s, ana.ap.ID, semSdp); }, "pedido inválido"},
        {"resposta", ana.ap.ID, [&](auto& s, auto&) { enviar(s, ana.ap.ID, resposta); }, "pedido inválido"},
        {"modoMaiusculo", ana.ap.ID,
         [&](auto& s, auto& n) {
             auto o = ofertaDigital(ana, n, "TELA");
             enviar(s, ana.ap.ID, o);
         },
         "pedido inválido"},
        {"semModo", ana.ap.ID, [&](auto& s, auto&) { enviar(s, ana.ap.ID, oferta("")); }, "pedido inválido"},
        {"semProva", ana.ap.ID, [&](auto& s, auto&) { enviar(s, ana.ap.ID, oferta("tela")); },
         "confirme com a digital"},
        {"provaSemChave", ana.ap.ID,
         [&](auto& s, auto& n) { enviar(s, ana.ap.ID, ofertaProva(std::string(43, 'a'), n, "tela")); },
         "confirme com a digital"},
    };
    for (auto& c : casos) {
        const std::string s = c.nome;
        if (c.depois) {
            Json d = abrir(s, c.ap);
            ASSERT_TRUE(d.is_object()) << s;
            c.depois(s, d["n"].get<std::string>());
        } else {
            enviar(s, c.ap, objeto({{"t", "ola"}}));
        }
        EXPECT_EQ(recebido(s, "fim"), objeto({{"t", "fim"}, {"texto", c.motivo}})) << s;
        EXPECT_FALSE(motor->jaRodou(s)) << s;
    }
    EXPECT_EQ(lerTudo(pasta / estado::kArquivoHistorico), "");

    // A PC without any list answers every device the same way.
    ASSERT_FALSE(est->guardarLista(""));
    enviar("semLista", ana.ap.ID, objeto({{"t", "ola"}}));
    EXPECT_EQ(recebido("semLista", "fim")["texto"], "este PC ainda não autorizou o seu aparelho");
}

// Session keys: made by the engine in a passkey session, then proving later sessions by HMAC.
TEST_F(Sessao, ChaveDeSessao) {
    // The clock outlives the test body: session threads may still read it until TearDown.
    const Instante t0 = agora();
    auto relogio = std::make_shared<std::atomic<Instante>>(t0);
    fixarRelogio([relogio] { return relogio->load(); });
    auto mover = [&](auto d) { relogio->store(t0 + d); };

    motor->darChave = true;
    abrirComDigital("primeira", ana, "tela");
    auto [id, segredo] = motor->chave("primeira");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(segredo.size(), 43u);
    EXPECT_EQ(encerrar("primeira", ana.ap.ID), objeto({{"t", "fim"}}));
    motor->darChave = false;
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        ASSERT_EQ(AcessoSessoes::chaves(*sessoes).count(id), 1u);
        EXPECT_EQ(AcessoSessoes::chaves(*sessoes)[id].ap, ana.ap.ID);
        EXPECT_EQ(AcessoSessoes::chaves(*sessoes)[id].expira, t0 + 12h);
    }

    auto certa = [&](const std::string& n) { return hmacTexto(segredo, texto(n, "arquivos")); };
    struct Caso {
        const char* nome;
        const Credencial* c;
        std::string ses;
        std::chrono::system_clock::duration quando;
        bool vale;
        std::function<std::string(const std::string& n)> prova;
        const char* motivo;  // null: the session runs
    } casos[] = {
        {"certa", &ana, id, 1h, true, certa, nullptr},
        {"noLimite", &ana, id, 12h, true, certa, nullptr},
        {"umByteTrocado", &ana, id, 1h, true,
         [&](auto& n) {
             auto p = certa(n);
             p[10] = p[10] == 'A' ? 'B' : 'A';
             return p;
         },
         "confirme com a digital"},
        {"maisLonga", &ana, id, 1h, true, [&](auto& n) { return certa(n) + "A"; }, "confirme com a digital"},
        {"maisCurta", &ana, id, 1h, true, [&](auto& n) { return certa(n).substr(0, 42); },
         "confirme com a digital"},
        {"deOutroAparelho", &bia, id, 1h, false, certa, "confirme com a digital"},
        {"desconhecida", &ana, "nao-existe-12345", 1h, false, certa, "confirme com a digital"},
        {"vencida", &ana, id, 12h + 1ns, false, certa, "confirme com a digital"},
    };
    for (auto& c : casos) {
        const std::string s = c.nome;
        mover(c.quando);
        Json d = abrir(s, c.c->ap.ID, c.ses);
        ASSERT_TRUE(d.is_object()) << s;
        EXPECT_EQ(d.value("vale", false), c.vale) << s;
        Json o = oferta("arquivos");
        o["prova"] = c.prova(d["n"]);
        enviar(s, c.c->ap.ID, o);
        if (c.motivo) {
            EXPECT_EQ(recebido(s, "fim"), objeto({{"t", "fim"}, {"texto", c.motivo}})) << s;
            EXPECT_FALSE(motor->jaRodou(s)) << s;
        } else {
            ASSERT_EQ(motor->esperarInicio(s), "arquivos") << s;
            EXPECT_EQ(encerrar(s, c.c->ap.ID), objeto({{"t", "fim"}})) << s;
        }
    }
    // Key sessions write the history but send no start notice; the end notice still goes out.
    EXPECT_TRUE(aviso("Telefone da Ana parou de ver os arquivos").is_object());
    EXPECT_TRUE(aviso("Telefone da Ana parou de ver os arquivos").is_object());
    EXPECT_TRUE(grav->todos([](const Json& j) {
                        return j.value("titulo", "") == "Telefone da Ana começou a ver os arquivos";
                    })
                    .empty());
    EXPECT_EQ(historico().size(), 6u);
}

// With an assertion present, the passkey alone decides; a proof beside it counts for nothing.
TEST_F(Sessao, AssinaturaDecideSozinha) {
    motor->darChave = true;
    abrirComDigital("primeira", ana, "tela");
    auto [id, segredo] = motor->chave("primeira");
    encerrar("primeira", ana.ap.ID);

    // A wrong assertion beside a correct proof is refused.
    Json d = abrir("ruim", ana.ap.ID, id);
    ASSERT_TRUE(d.value("vale", false));
    Json o = ofertaProva(segredo, d["n"], "arquivos");
    o["ass"] = estado::assinaturaParaJson(assinar(ana, texto(d["n"], "tela")));
    enviar("ruim", ana.ap.ID, o);
    EXPECT_EQ(recebido("ruim", "fim")["texto"], "digital recusada: desafio");

    // A right assertion beside a wrong proof is accepted, with the passkey's start notice.
    d = abrir("boa", ana.ap.ID, id);
    o = ofertaDigital(ana, d["n"], "arquivos");
    o["prova"] = std::string(43, 'x');
    enviar("boa", ana.ap.ID, o);
    EXPECT_TRUE(motor->esperarInicio("boa"));
    EXPECT_TRUE(aviso("Telefone da Ana começou a ver os arquivos").is_object());
    encerrar("boa", ana.ap.ID);
}

// A key replaces the device's older key and sweeps expired ones; other devices keep theirs.
TEST_F(Sessao, NovaChave) {
    const Instante t0 = agora();
    fixarRelogio([t0] { return t0; });
    auto sesAna = std::make_shared<motor::sessao>("a", ana.ap.ID, ctx->filho(), *sessoes);
    auto sesBia = std::make_shared<motor::sessao>("b", bia.ap.ID, ctx->filho(), *sessoes);
    auto [a1, sa1] = sesAna->novaChave();
    auto [b1, sb1] = sesBia->novaChave();
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::chaves(*sessoes)["velha"] = motor::chave{"ap-terceiro", "x", t0 - 1s};
        AcessoSessoes::chaves(*sessoes)["viva"] = motor::chave{"ap-terceiro", "y", t0};
    }
    auto [a2, sa2] = sesAna->novaChave();
    EXPECT_NE(a1, a2);
    EXPECT_NE(sa1, sa2);
    std::lock_guard l(AcessoSessoes::mu(*sessoes));
    std::set<std::string> ids;
    for (auto& [k, v] : AcessoSessoes::chaves(*sessoes))
        ids.insert(k);
    EXPECT_EQ(ids, (std::set<std::string>{a2, b1, "viva"}));
    EXPECT_EQ(AcessoSessoes::chaves(*sessoes)[a2].segredo, sa2);
    EXPECT_EQ(AcessoSessoes::chaves(*sessoes)[a2].expira, t0 + 12h);
}

// A new screen session ends the running one first; file sessions are left alone.
TEST_F(Sessao, UmaTelaPorVez) {
    abrirComDigital("arquivos", ana, "arquivos");
    abrirComDigital("tela1", ana, "tela");
    abrirComDigital("tela2", bia, "tela");

    // The first screen session ended cleanly: its connection had completed.
    EXPECT_EQ(recebido("tela1", "fim"), objeto({{"t", "fim"}}));
    EXPECT_FALSE(motor->rodando("tela1"));
    EXPECT_TRUE(motor->rodando("arquivos"));

    EXPECT_EQ(encerrar("tela2", bia.ap.ID), objeto({{"t", "fim"}}));
    EXPECT_TRUE(motor->rodando("arquivos"));
    EXPECT_EQ(encerrar("arquivos", ana.ap.ID), objeto({{"t", "fim"}}));

    // The first session's end is on record before the second one's start.
    EXPECT_EQ(historico(), (Historico{{"começou a ver os arquivos", "Telefone da Ana"},
                                      {"começou a controlar", "Telefone da Ana"},
                                      {"parou de controlar (0s)", "Telefone da Ana"},
                                      {"começou a controlar", "Notebook da Bia"},
                                      {"parou de controlar (0s)", "Notebook da Bia"},
                                      {"parou de ver os arquivos (0s)", "Telefone da Ana"}}));
}

// An earlier screen session that does not end in time keeps the PC; the newcomer gives up.
TEST_F(Sessao, TelaAnteriorQueNaoSolta) {
    motor::PrazosSessao pz;
    pz.soltar = 200ms;
    motor::fixarPrazosSessao(pz);
    motor->segurar = true;
    abrirComDigital("tela1", ana, "tela");
    Json d = abrir("tela2", bia.ap.ID);
    enviar("tela2", bia.ap.ID, ofertaDigital(bia, d["n"], "tela"));
    EXPECT_EQ(recebido("tela2", "fim")["texto"], "a conexão anterior não soltou o PC");
    EXPECT_FALSE(motor->jaRodou("tela2"));
    motor->soltar();
    EXPECT_EQ(recebido("tela1", "fim"), objeto({{"t", "fim"}}));
}

// Removing the device from the list ends its session, however far the handshake had gone.
TEST_F(Sessao, AparelhoRemovido) {
    // Still waiting for the offer: the sweep stops the session.
    ASSERT_TRUE(abrir("esperando", ana.ap.ID).is_object());
    listar({bia.ap});
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        for (auto& [k, s] : AcessoSessoes::ses(*sessoes))
            if (s->ap == ana.ap.ID) s->parar();
    }
    EXPECT_EQ(recebido("esperando", "fim")["texto"], "context canceled");

    // The offer came with a valid assertion but the list changed meanwhile.
    listar({ana.ap, bia.ap});
    Json d = abrir("ofertou", ana.ap.ID);
    listar({bia.ap});
    enviar("ofertou", ana.ap.ID, ofertaDigital(ana, d["n"], "tela"));
    EXPECT_EQ(recebido("ofertou", "fim")["texto"], "aparelho removido");
    EXPECT_FALSE(motor->jaRodou("ofertou"));
    EXPECT_EQ(lerTudo(pasta / estado::kArquivoHistorico), "");
}

// The engine's error becomes the reason of "fim"; so does what a library throws inside it, and the
// history still closes the session.
TEST_F(Sessao, ErroDoMotorVaiNoFim) {
    for (bool lancar : {false, true}) {
        SCOPED_TRACE(lancar ? "exceção" : "erro");
        const std::string s = lancar ? "s3" : "s2";
        motor->resultado = Erro(lancar ? "Too many open files" : "a conexão não completou");
        motor->lancar = lancar;
        Json d = abrir(s, bia.ap.ID);
        enviar(s, bia.ap.ID, ofertaDigital(bia, d["n"], "arquivos"));
        ASSERT_TRUE(motor->esperarInicio(s));
        enviar(s, bia.ap.ID, objeto({{"t", "tchau"}}));
        EXPECT_EQ(recebido(s, "fim")["texto"], motor->resultado.texto());
    }
    EXPECT_EQ(historico(), (Historico{{"começou a ver os arquivos", "Notebook da Bia"},
                                      {"parou de ver os arquivos (0s)", "Notebook da Bia"},
                                      {"começou a ver os arquivos", "Notebook da Bia"},
                                      {"parou de ver os arquivos (0s)", "Notebook da Bia"}}));
}

// The agent's stop ends every live session as a cancelled one, before the link goes: its "fim" to
// the controller, the history line and the end notice are all out when the stop returns. No
// session opens afterwards.
TEST_F(Sessao, ParadaEncerraCadaSessao) {
    abrirComDigital("tela", ana, "tela");
    abrirComDigital("arquivos", bia, "arquivos");
    ASSERT_TRUE(abrir("esperando", ana.ap.ID).is_object());

    EXPECT_EQ(sessoes->encerrar(std::chrono::steady_clock::now() + kGuarda), std::vector<std::string>{});
    EXPECT_EQ(sessoesVivas(), 0u);
    EXPECT_EQ(todosDe("tela").back(), objeto({{"t", "fim"}}));
    EXPECT_EQ(todosDe("arquivos").back(), objeto({{"t", "fim"}}));
    EXPECT_EQ(todosDe("esperando").back()["texto"], "context canceled");
    Historico h = historico();
    std::sort(h.begin(), h.end());
    EXPECT_EQ(h, (Historico{{"começou a controlar", "Telefone da Ana"},
                            {"começou a ver os arquivos", "Notebook da Bia"},
                            {"parou de controlar (0s)", "Telefone da Ana"},
                            {"parou de ver os arquivos (0s)", "Notebook da Bia"}}));
    EXPECT_TRUE(aviso("Telefone da Ana parou de controlar").is_object());
    EXPECT_TRUE(aviso("Notebook da Bia parou de ver os arquivos").is_object());

    enviar("tarde", ana.ap.ID, objeto({{"t", "ola"}}));
    EXPECT_EQ(sessoesVivas(), 0u);
    EXPECT_TRUE(todosDe("tarde").empty());
}

// The stop's wait has its deadline: an engine that does not let go is named and left to the
// table's destruction, and its session still closes its history line and tells its controller.
TEST_F(Sessao, ParadaNomeiaQuemNaoSolta) {
    motor->segurar = true;
    abrirComDigital("presa", ana, "tela");
    EXPECT_EQ(sessoes->encerrar(std::chrono::steady_clock::now() + 100ms),
              std::vector<std::string>{"sessão"});
    motor->soltar();
    EXPECT_EQ(recebido("presa", "fim"), objeto({{"t", "fim"}}));
    EXPECT_EQ(historico(), (Historico{{"começou a controlar", "Telefone da Ana"},
                                      {"parou de controlar (0s)", "Telefone da Ana"}}));
}

}  // namespace
}  // namespace voq::teste
