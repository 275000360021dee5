// voq-encontro in-process on a free loopback port, driven as the agent and the controller page
// would drive it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "apoio/pasta_temp.h"
#include "encontro/apoio.h"
#include "encontro/servidor.h"

namespace voq::encontro::teste {
namespace {

using namespace std::chrono_literals;

// The same folder is given to the server and read directly by the page test, so the served
// index.html is compared with the source file itself.
const std::string kPagina = std::string(VOQ_FONTES) + "/ferramentas/encontro/pagina";

// What POST /pc/novo answered for one PC. The header value joins both parts with a dot, so id
// 123456789 and token abc give "Bearer 123456789.abc".
struct PCDeTeste {
    std::string id, token;
    std::string autorizacao() const { return "Bearer " + id + "." + token; }
};

// Each test runs against its own server and its own temporary state file, so accounts and PCs from
// one test are not seen by another. The helpers talk to that server only through HTTP and
// WebSocket, except for porta() and base().
class EncontroTeste : public ::testing::Test {
  protected:
    void SetUp() override {
        // The options must be complete before iniciar(), which hands them to the server. They stay
        // in the fixture so that a test can change one and start again.
        opcoes_.estado = pasta_ / "estado.json";
        opcoes_.pagina = kPagina;
        iniciar();
        // -7 and -257 are the COSE identifiers of ES256 and RS256. The enrolment record carries
        // them next to the public key.
        es_ = ChaveDeTeste::carregar("importada-es256.json", -7);
        rs_ = ChaveDeTeste::carregar("importada-rs256-2048.json", -257);
    }
    void TearDown() override { enc_.reset(); }

    // Also serves as a restart: the old server is destroyed first, so two servers never work on
    // the same state file, and the new one gets the same path. Peers opened before a restart
    // belong to the old server and must be opened again.
    void iniciar() {
        enc_.reset();
        auto e = Encontro::iniciar(opcoes_);
        ASSERT_TRUE(e.ok()) << e.erro().texto();
        enc_ = std::move(*e);
    }

    // Asked from the running server at each call, because a restart may end up on another port.
    uint16_t porta() const { return enc_->porta(); }

    // Registers a PC over HTTP without connecting it, so until conectarPC() the server counts it
    // as offline. A member missing from the answer fails the test and stays empty here.
    PCDeTeste registrarPC(const std::string& nome = "PC-SALA") {
        auto r = pedirHttp(porta(), http::verb::post, "/pc/novo",
                           compacto(objeto({{"tipo", "pc"}, {"nome", nome}, {"mac", "AA:BB:CC:DD:EE:FF"}})));
        EXPECT_EQ(r.status, 200) << r.corpo;
        auto j = analisarJson(r.corpo);
        PCDeTeste pc;
        if (j) {
            EXPECT_FALSE(lerTexto(*j, "id", pc.id)) << r.corpo;
            EXPECT_FALSE(lerTexto(*j, "token", pc.token)) << r.corpo;
        }
        return pc;
    }

    // `v` is the version of the device list the PC says it holds: 0 for a PC that was never
    // paired, 1 after parear(). The returned peer must be kept, since destroying it drops the link
    // and takes the PC offline.
    std::unique_ptr<Par> conectarPC(const PCDeTeste& pc, int64_t v = 0) {
        auto p = Par::abrir(porta(), "/pc", pc.autorizacao());
        EXPECT_EQ(p->status, 101);
        p->mandarTexto("ping");  // the agent's keepalive is not JSON and must be tolerated
        p->mandar(objeto({{"t", "oi"}, {"nome", "PC-SALA"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"v", v}}));
        // The hello's acknowledgement: the server now routes this PC's messages here.
        EXPECT_EQ(p->ler(), objeto({{"t", "eco"}}));
        return p;
    }

    // The upgrade needs no credentials. The connection belongs to no account until it enrols a
    // device or logs in with "entrar".
    std::unique_ptr<Par> controle() {
        auto p = Par::abrir(porta(), "/controle");
        EXPECT_EQ(p->status, 101);
        return p;
    }

    // Enrols the device on `c` and gives the answer.
    Json cadastrar(Par& c, const ChaveDeTeste& chave, const std::string& id, const std::string& nome) {
        // On a connection that has not entered yet, this opens a new account and enters it; on one
        // that has, the device joins the same account. An empty `id` is left out of the record
        // altogether.
        c.mandar(chave.registro(id, nome));
        return c.esperar("cadastrado");
    }

    // Controller A (ES256 "disp-es", then RS256 "disp-rs" in the same account) pairs with a PC.
    struct Cena {
        // Live connections: resetting one of them is how a test simulates that side going away.
        std::unique_ptr<Par> a, pc;
        PCDeTeste ident;
        // `tokenA` belongs to "disp-es" and allows a later login. `lista` is the exact text the PC
        // received, kept as a string because signatures and comparisons work on its bytes.
        std::string conta, tokenA, lista;
    };
    // Runs the whole pairing: the request is acknowledged to the controller, the PC receives the
    // account's list and accepts, and only then does the controller hear "pareado". Both devices
    // are enrolled before the request so that the list, version 1, names them both.
    Cena parear() {
        Cena c;
        c.a = controle();
        Json r = cadastrar(*c.a, es_, "disp-es", "Telefone da Ana");
        c.conta = r.value("conta", "");
        c.tokenA = r.value("token", "");
        // Enrolling a second device does not change who this connection speaks for: it goes on as
        // "disp-es", which the session test relies on.
        cadastrar(*c.a, rs_, "disp-rs", "Tablet (RS256)");
        c.ident = registrarPC();
        c.pc = conectarPC(c.ident);
        c.a->mandar(objeto({{"t", "parear"}, {"pc", c.ident.id}}));
        EXPECT_EQ(c.a->esperar("ok").value("pedido", ""), "parear");
        Json p = c.pc->esperar("parear");
        c.lista = p.value("lista", "");
        c.pc->mandar(objeto({{"t", "pareado"}, {"sim", true}}));
        Json ok = c.a->esperar("pareado");
        EXPECT_EQ(ok.value("pc", ""), c.ident.id);
        // The default is the opposite of the expected value, so an answer without "sim" fails as
        // well.
        EXPECT_EQ(ok.value("sim", false), true);
        return c;
    }

    // Declared first and therefore destroyed last, so the folder outlives the server that keeps
    // its state in it.
    voq::teste::PastaTemp pasta_{"voq-encontro"};
    Opcoes opcoes_;
    std::unique_ptr<Encontro> enc_;
    ChaveDeTeste es_, rs_;
};

TEST_F(EncontroTeste, RegistroDaNumeroDeNoveDigitosEServeAPagina) {
    PCDeTeste a = registrarPC(), b = registrarPC();
    for (const auto& pc : {a, b}) {
        EXPECT_EQ(pc.id.size(), 9u);
        EXPECT_EQ(pc.id.find_first_not_of("0123456789"), std::string::npos) << pc.id;
        EXPECT_GE(pc.token.size(), 43u);
    }
    // Both were registered with the same name and MAC address, so neither of these identifies a
    // PC: each registration gives a new identity.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.token, b.token);
    // The agent reads an empty or odd body as well: the answer does not depend on it.
    EXPECT_EQ(pedirHttp(porta(), http::verb::post, "/pc/novo", "isto não é json").status, 200);
    EXPECT_EQ(pedirHttp(porta(), http::verb::get, "/pc/novo").status, 405);

    auto pagina = pedirHttp(porta(), http::verb::get, "/");
    EXPECT_EQ(pagina.status, 200);
    EXPECT_EQ(pagina.corpo, lerTudo(kPagina + "/index.html"));
    // pedirHttp sends the target as written, without normalising it, so the server itself meets
    // the parent steps, plain and percent-encoded, the hidden name and the double slash. They get
    // the same 404 as a file that does not exist.
    for (const char* fora : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/.oculto", "/nada.js",
                             "//etc/passwd", "/pagina/../../CMakeLists.txt"})
        EXPECT_EQ(pedirHttp(porta(), http::verb::get, fora).status, 404) << fora;
}

TEST_F(EncontroTeste, HandshakeDoPCSoComIdentidadeConhecida) {
    PCDeTeste pc = registrarPC();
    // Each entry breaks one thing: no header at all (Par::abrir leaves it out when empty), a token
    // one character too long, an empty token, no dot, a valid token under another id, and a
    // different scheme.
    const std::string recusadas[] = {
        "",
        "Bearer " + pc.id + "." + pc.token + "x",
        "Bearer " + pc.id + ".",
        "Bearer " + pc.id,
        "Bearer 100000000." + pc.token,
        "Basic " + pc.id + "." + pc.token,
    };
    for (const auto& aut : recusadas)
        EXPECT_EQ(Par::abrir(porta(), "/pc", aut)->status, 401) << aut;
    // The same PC still gets in after the refusals, so failed attempts do not lock its identity.
    EXPECT_EQ(Par::abrir(porta(), "/pc", pc.autorizacao())->status, 101);
    EXPECT_EQ(Par::abrir(porta(), "/outro")->status, 404);
}

TEST_F(EncontroTeste, PareamentoLevaAoPCUmaListaCompletaDaConta) {
    Cena c = parear();
    // Exactly the device records as enrolled, in enrolment order, in the list's member order.
    std::string esperada = compacto(objeto({{"v", 1},
                                            {"conta", c.conta},
                                            {"ap", Json::array({objeto({{"id", "disp-es"},
                                                                        {"nome", "Telefone da Ana"},
                                                                        {"cred", es_.cred},
                                                                        {"pub", es_.pub},
                                                                        {"alg", -7}}),
                                                                objeto({{"id", "disp-rs"},
                                                                        {"nome", "Tablet (RS256)"},
                                                                        {"cred", rs_.cred},
                                                                        {"pub", rs_.pub},
                                                                        {"alg", -257}})})}}));
    // Compares text, not parsed values, so a different member order or spacing fails too. The
    // devices later sign this text, which makes its bytes matter.
    EXPECT_EQ(c.lista, esperada);
    EXPECT_FALSE(c.conta.empty());

    c.a->mandar(objeto({{"t", "conta"}}));
    Json conta = c.a->esperar("conta");
    ASSERT_EQ(conta["pcs"].size(), 1u);
    EXPECT_EQ(conta["pcs"][0]["pc"], c.ident.id);
    EXPECT_EQ(conta["pcs"][0]["online"], true);
    EXPECT_EQ(conta["pcs"][0]["lista"], esperada);
    EXPECT_EQ(conta["aparelhos"].size(), 2u);

    // A paired PC is not asked again (it would refuse by itself): the server says why, to its own
    // account and to another one.
    c.a->mandar(objeto({{"t", "parear"}, {"pc", c.ident.id}}));
    EXPECT_EQ(c.a->esperar("erro").value("texto", ""), "este PC já está pareado com a sua conta");
    auto b = controle();
    // The same credential was already enrolled by controller A. It is accepted here because this
    // is another account; within one account it would be refused as a duplicate.
    cadastrar(*b, es_, "", "Outro telefone");
    b->mandar(objeto({{"t", "parear"}, {"pc", c.ident.id}, {"ref", 6}}));
    Json outra = b->esperar("erro");
    EXPECT_EQ(outra.value("texto", ""), "este PC já está pareado com outra conta");
    // "ref" is the requester's own number, returned in both "erro" and "ok" so that an answer can
    // be matched to its request.
    EXPECT_EQ(outra["ref"], 6);

    // An unpaired PC may refuse; the requester hears it, and a PC offline or unknown is reported
    // at once.
    PCDeTeste livre = registrarPC();
    auto livrePC = conectarPC(livre);
    b->mandar(objeto({{"t", "parear"}, {"pc", livre.id}, {"ref", 7}}));
    EXPECT_EQ(b->esperar("ok")["ref"], 7);
    EXPECT_EQ(livrePC->esperar("parear").value("de", ""), "Outro telefone");
    livrePC->mandar(objeto({{"t", "pareado"}, {"sim", false}}));
    // Here the default is true, so a missing "sim" cannot pass for a refusal.
    EXPECT_EQ(b->esperar("pareado").value("sim", true), false);
    b->mandar(objeto({{"t", "parear"}, {"pc", "999999999"}}));
    EXPECT_EQ(b->esperar("erro").value("texto", ""), "PC desconhecido");
    // Registered but never connected, which gives a different error from the unregistered number
    // above.
    PCDeTeste desligado = registrarPC();
    b->mandar(objeto({{"t", "parear"}, {"pc", desligado.id}}));
    EXPECT_EQ(b->esperar("erro").value("texto", ""), "o PC está fora do ar");
}

TEST_F(EncontroTeste, AContaOuveQuandoOPCDesligaEVolta) {
    Cena c = parear();
    // Waits for the next "pc" notice, checks that it is about this PC and gives its online state.
    // Each call uses up one notice, so calls must follow the order of the drops and returns.
    auto ligado = [&] {
        Json j = c.a->esperar("pc");
        EXPECT_EQ(j.value("pc", ""), c.ident.id);
        return j.value("online", true);
    };
    c.pc.reset();  // the agent's link drops (the program ended or the PC switched off)
    EXPECT_FALSE(ligado());
    c.a->mandar(objeto({{"t", "conta"}}));
    EXPECT_EQ(c.a->esperar("conta")["pcs"][0]["online"], false);
    c.pc = conectarPC(c.ident, 1);  // back, once its hello is in
    EXPECT_TRUE(ligado());

    // Another account hears nothing of this PC.
    auto b = controle();
    cadastrar(*b, es_, "", "Outro telefone");
    c.pc.reset();
    EXPECT_FALSE(ligado());
    b->mandar(objeto({{"t", "conta"}}));
    // Uses ler() because esperar() would silently skip a "pc" notice. Controller A has already
    // heard of the drop, so a notice wrongly sent to b would be read here in place of the answer.
    EXPECT_EQ(b->ler().value("t", ""), "conta");
}

TEST_F(EncontroTeste, CadastroRecusaRegistrosQueOAgenteNaoConseguiriaConferir) {
    auto c = controle();
    // Takes the record by value and replaces one member, so each case differs from a valid
    // enrolment in a single point.
    auto com = [](Json r, const char* k, Json v) {
        r[k] = std::move(v);
        return r;
    };
    struct Caso {
        const char* nome;
        Json registro;
        const char* erro;
    } casos[] = {
        {"alg trocado", com(es_.registro("", "x"), "alg", -257), "chave pública inválida"},
        {"alg desconhecido", com(es_.registro("", "x"), "alg", -8), "algoritmo da chave não suportado"},
        {"pub com padding", com(es_.registro("", "x"), "pub", es_.pub + "="), "chave pública inválida"},
        {"sem nome", es_.registro("", ""), "dê um nome de até 100 letras ao aparelho"},
        {"cred vazia", com(es_.registro("", "x"), "cred", ""), "credencial inválida"},
        {"id com espaço", es_.registro("a b", "x"), "identificador do aparelho inválido"},
    };
    // All cases share one connection: a refusal neither closes it nor enters an account, and the
    // valid enrolment after the loop still works.
    for (auto& caso : casos) {
        c->mandar(caso.registro);
        EXPECT_EQ(c->esperar("erro").value("texto", ""), caso.erro) << caso.nome;
    }
    cadastrar(*c, es_, "disp-1", "Telefone");
    // A different credential under a used id, so only the id collides. The next request leaves the
    // id out and repeats the credential, so only the credential collides.
    c->mandar(rs_.registro("disp-1", "Tablet"));
    EXPECT_EQ(c->esperar("erro").value("texto", ""), "identificador do aparelho já usado");
    c->mandar(es_.registro("", "Telefone de novo"));
    EXPECT_EQ(c->esperar("erro").value("texto", ""), "essa credencial já está cadastrada");

    // Nothing but enrolment and login before entering.
    auto anonimo = controle();
    anonimo->mandar(objeto({{"t", "conta"}}));
    EXPECT_EQ(anonimo->esperar("erro").value("texto", ""), "entre com o seu aparelho primeiro");
    // The device exists and only the token is wrong, yet the error text does not say which of the
    // two failed.
    anonimo->mandar(objeto({{"t", "entrar"}, {"ap", "disp-1"}, {"token", "errado"}}));
    EXPECT_EQ(anonimo->esperar("erro").value("texto", ""), "aparelho ou senha desconhecidos");
}

TEST_F(EncontroTeste, SessaoRepassaNosDoisSentidosComOAparelhoDoLogin) {
    Cena c = parear();
    c.a->mandar(objeto({{"t", "abrir"}, {"pc", c.ident.id}}));
    Json aberta = c.a->esperar("aberta");
    std::string s = aberta.value("s", "");
    ASSERT_FALSE(s.empty());
    EXPECT_LE(s.size(), 64u);

    // A client-supplied "ap" never reaches the PC: the server names the device that entered.
    c.a->mandar(objeto({{"t", "s"}, {"s", s}, {"ap", "disp-rs"}, {"m", objeto({{"t", "ola"}})}}));
    Json ola = c.pc->esperar("s");
    EXPECT_EQ(ola, objeto({{"t", "s"}, {"s", s}, {"ap", "disp-es"}, {"m", objeto({{"t", "ola"}})}}));

    // In this direction the PC names only the session; the server adds "pc" so the controller
    // knows which PC is speaking.
    c.pc->mandar(objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "desafio"}, {"n", "abc"}})}}));
    Json desafio = c.a->esperar("s");
    EXPECT_EQ(desafio.value("s", ""), s);
    EXPECT_EQ(desafio.value("pc", ""), c.ident.id);
    EXPECT_EQ(desafio["m"], objeto({{"t", "desafio"}, {"n", "abc"}}));

    // Another account can neither use this session nor open one to this PC.
    auto b = controle();
    cadastrar(*b, es_, "", "Intruso");
    b->mandar(objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "ola"}})}}));
    EXPECT_EQ(b->esperar("erro").value("texto", ""), "sessão desconhecida");
    b->mandar(objeto({{"t", "abrir"}, {"pc", c.ident.id}}));
    EXPECT_EQ(b->esperar("erro").value("texto", ""), "este PC não é da sua conta");

    // A message that would pass 1 MiB once "ap" is added is refused, not sent.
    Json grande = objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "c"}, {"x", ""}})}});
    // Fills "x" until the whole message is 2 bytes under the limit: 1048576 - 2 = 1048574. The
    // server's addition of ,"ap":"disp-es" takes 15 bytes more, giving 1048589, which is over. So
    // the message is accepted on arrival and refused only when it is to be forwarded.
    grande["m"]["x"] = std::string((1 << 20) - compacto(grande).size() - 2, 'x');
    ASSERT_LE(compacto(grande).size(), size_t(1) << 20);
    c.a->mandar(grande);
    EXPECT_EQ(c.a->esperar("erro").value("texto", ""), "mensagem grande demais");
    // The refusal costs only that message: the session goes on, and the next thing the PC reads is
    // this small one, not the large one.
    c.a->mandar(objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "tchau"}})}}));
    EXPECT_EQ(c.pc->esperar("s")["m"], objeto({{"t", "tchau"}}));

    // The PC's "fim" closes the session on the server too.
    c.pc->mandar(objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "fim"}})}}));
    // The controller still receives the "fim" itself; the session is unknown only to what comes
    // after it.
    EXPECT_EQ(c.a->esperar("s")["m"], objeto({{"t", "fim"}}));
    c.a->mandar(objeto({{"t", "s"}, {"s", s}, {"m", objeto({{"t", "ola"}})}}));
    EXPECT_EQ(c.a->esperar("erro").value("texto", ""), "sessão desconhecida");
}

TEST_F(EncontroTeste, AvisosChegamSoAosAparelhosDaConta) {
    Cena c = parear();
    auto a2 = controle();
    // A second connection of the same device, logged in with its token. It does not replace the
    // first one, and both must get the notice.
    a2->mandar(objeto({{"t", "entrar"}, {"ap", "disp-es"}, {"token", c.tokenA}}));
    EXPECT_EQ(a2->esperar("entrou").value("conta", ""), c.conta);
    auto b = controle();
    cadastrar(*b, rs_, "", "De outra conta");

    c.pc->mandar(objeto(
        {{"t", "aviso"}, {"titulo", "Ana começou a controlar"}, {"texto", "PC: PC-SALA."}, {"avisa", true}}));
    // The server adds the PC's id and name to what the PC sent, since a controller may have
    // several PCs.
    Json esperado = objeto({{"t", "aviso"},
                            {"pc", c.ident.id},
                            {"nome", "PC-SALA"},
                            {"titulo", "Ana começou a controlar"},
                            {"texto", "PC: PC-SALA."},
                            {"avisa", true}});
    EXPECT_EQ(c.a->esperar("aviso"), esperado);
    EXPECT_EQ(a2->esperar("aviso"), esperado);
    // The notice was handed out before this request; had b been sent one, it would come first.
    b->mandar(objeto({{"t", "conta"}}));
    EXPECT_TRUE(b->esperar("conta")["pcs"].empty());
}

TEST_F(EncontroTeste, MudancaDeListaSoltarEAcordarVaoAoPCDaConta) {
    Cena c = parear();
    // The next list drops the RS256 device and is signed by the ES256 one.
    Json nova = analisarJson(c.lista).valor();
    nova["v"] = 2;
    // Index 1 is "disp-rs", because the list keeps enrolment order.
    nova["ap"].erase(1);
    std::string json = compacto(nova);
    // The signed text is the prefix "voq-lista", a line break and the list. The list therefore
    // travels as a string in "json": writing it out again from parsed JSON could change the signed
    // bytes.
    Json ass = es_.assinar("voq-lista\n" + json, enc_->base());
    c.a->mandar(objeto({{"t", "lista"}, {"pc", c.ident.id}, {"json", json}, {"ass", ass}}));
    EXPECT_EQ(c.a->esperar("ok").value("pedido", ""), "lista");
    EXPECT_EQ(c.pc->esperar("lista"), objeto({{"t", "lista"}, {"json", json}, {"ass", ass}}));

    // The assertion maker's output verifies as a WebAuthn ES256 signature with the listed key.
    {
        std::string der = deBase64url(es_.pub).value(),
                    ad = deBase64url(ass["ad"].get<std::string>()).value(),
                    cd = deBase64url(ass["cd"].get<std::string>()).value(),
                    sig = deBase64url(ass["sig"].get<std::string>()).value();
        // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate
        // variable rather than the string's own pointer.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(k, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, not
        // the client data itself.
        std::string msg = ad + sha256(cd);
        EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(k);
    }

    c.a->mandar(objeto({{"t", "conta"}}));
    // The server shows the new list as soon as it has passed it on, before any word from the PC.
    EXPECT_EQ(c.a->esperar("conta")["pcs"][0]["lista"], json);
    // The PC reconnects still holding list 1 (it refused the change): the server follows it.
    c.pc = conectarPC(c.ident, 1);
    // The MAC address is that of the machine to wake, not of the PC receiving the request, which
    // is why it differs from the one in the PC's hello.
    c.a->mandar(objeto({{"t", "acordar"}, {"pc", c.ident.id}, {"mac", "11:22:33:44:55:66"}}));
    EXPECT_EQ(c.a->esperar("ok").value("pedido", ""), "acordar");
    EXPECT_EQ(c.pc->esperar("acordar"), objeto({{"t", "acordar"}, {"mac", "11:22:33:44:55:66"}}));
    c.a->mandar(objeto({{"t", "conta"}}));
    EXPECT_EQ(c.a->esperar("conta")["pcs"][0]["lista"], c.lista);

    auto b = controle();
    cadastrar(*b, es_, "", "Intruso");
    // One message carries the members of all three requests, so ownership of the PC is the only
    // reason left to refuse any of them.
    for (const char* t : {"soltar", "acordar", "lista"}) {
        b->mandar(objeto(
            {{"t", t}, {"pc", c.ident.id}, {"mac", "11:22:33:44:55:66"}, {"json", json}, {"ass", ass}}));
        EXPECT_EQ(b->esperar("erro").value("texto", ""), "este PC não é da sua conta") << t;
    }

    c.a->mandar(objeto({{"t", "soltar"}, {"pc", c.ident.id}}));
    EXPECT_EQ(c.pc->esperar("soltar"), objeto({{"t", "soltar"}}));
    // The order matters: esperar() fails on an unexpected type, so "soltou" has to reach the
    // controller before the "ok".
    EXPECT_EQ(c.a->esperar("soltou").value("pc", ""), c.ident.id);
    EXPECT_EQ(c.a->esperar("ok").value("pedido", ""), "soltar");
}

TEST_F(EncontroTeste, PCRecebeEcoEConexaoNovaSubstituiAVelha) {
    // The interval is read from the options at start, so the server from SetUp() has to be
    // replaced for it to apply.
    opcoes_.eco = 20ms;
    iniciar();
    PCDeTeste pc = registrarPC();
    auto velha = conectarPC(pc);
    EXPECT_EQ(velha->ler(), objeto({{"t", "eco"}}));  // the periodic one, after the hello's
    auto nova = conectarPC(pc);
    // Keepalives already on their way are read and dropped until the read fails. A mere timeout
    // does not count as closed.
    EXPECT_TRUE(velha->fechadoPeloServidor());
    EXPECT_EQ(nova->ler(), objeto({{"t", "eco"}}));
}

TEST_F(EncontroTeste, EstadoSobreviveAoReinicioSemGuardarTokens) {
    Cena c = parear();
    c.a.reset();
    c.pc.reset();
    iniciar();

    std::string estado = lerTudo(opcoes_.estado.string());
    // The state file must not contain either token as text, yet the logins below succeed with the
    // same tokens after the restart.
    EXPECT_EQ(estado.find(c.ident.token), std::string::npos);
    EXPECT_EQ(estado.find(c.tokenA), std::string::npos);

    EXPECT_EQ(Par::abrir(porta(), "/pc", c.ident.autorizacao())->status, 101);
    auto a = controle();
    a->mandar(objeto({{"t", "entrar"}, {"ap", "disp-es"}, {"token", c.tokenA}}));
    EXPECT_EQ(a->esperar("entrou").value("nome", ""), "Telefone da Ana");
    a->mandar(objeto({{"t", "conta"}}));
    EXPECT_EQ(a->esperar("conta")["pcs"][0]["lista"], c.lista);

    // A damaged file stops the start instead of being replaced by an empty registry.
    enc_.reset();
    // JSON cut off in the middle of an array. The server is stopped first so that it cannot write
    // the file again, and the temporary stream closes at the end of the statement, so the text is
    // on disk before the next start.
    std::ofstream(opcoes_.estado) << "{\"pcs\": [";
    auto e = Encontro::iniciar(opcoes_);
    ASSERT_FALSE(e.ok());
    // rfind with position 0 tests for a prefix, leaving the detail after the colon free.
    EXPECT_EQ(e.erro().texto().rfind("estado ilegível: ", 0), 0u) << e.erro().texto();
}

}  // namespace
}  // namespace voq::encontro::teste
