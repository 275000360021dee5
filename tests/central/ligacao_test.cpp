// Registration, the WebSocket link and the reconnect loop against the scripted server of apoio.h.
// Time rules run with shortened limits or a recording wait; nothing sleeps real minutes.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "apoio.h"
#include "central/textos.h"

namespace voq::teste {
namespace {

using Registro = ServidorTeste::Registro;
using Aceite = ServidorTeste::Aceite;

const std::string kLista =
    R"({"v":4,"conta":"c1","ap":[{"id":"a1","nome":"Ana","cred":"Y3JlZA","pub":"cHVi","alg":-7}]})";

void darIdentidade(estado::Estado& est, const std::string& id, const std::string& token,
                   const std::string& lista = "") {
    std::lock_guard l(est.mu);
    est.d = estado::dados{id, token, lista};
    if (!lista.empty()) est.lista = std::make_shared<estado::Lista>(*estado::lerLista(lista));
    ASSERT_FALSE(est.salvar());
}

estado::dados identidade(estado::Estado& est) {
    std::lock_guard l(est.mu);
    return est.d;
}

class Ligacao : public ::testing::Test {
  protected:
    void SetUp() override { limparSinais(); }
    Json proximaJson() {
        auto m = srv.proxima();
        if (!m) return nullptr;
        auto j = analisarJson(*m);
        return j ? *j : Json();
    }

    ServidorTeste srv;
    PastaTemp pasta;
    AgenteTeste t{srv.base(), pasta.str()};
};

TEST_F(Ligacao, PrimeiroInicioRegistraConectaEDizOi) {
    LogCapturado log;
    t.rodar();
    Json oi = proximaJson();
    ASSERT_TRUE(oi.is_object());

    // Registration: the body, and no credential of any kind.
    auto corpos = srv.corposRegistro();
    ASSERT_EQ(corpos.size(), 1u);
    const std::string mac = central::placaDeRede();
    EXPECT_EQ(corpos[0], compacto(objeto({{"mac", mac}, {"nome", t.ag->nomePC}, {"tipo", "pc"}})));
    EXPECT_EQ(srv.cabecalhosRegistro()[0].find("Authorization"), std::string::npos);
    // The saved identity, then the handshake with it.
    auto salvo = Json::parse(lerTudo(pasta / "pc.json"));
    EXPECT_EQ(salvo, Json::parse(R"({"id":"100000001","token":"token-1","lista":""})"));
    EXPECT_EQ(srv.autorizacoes(), std::vector<std::string>{"Bearer 100000001.token-1"});
    // The hello, exactly.
    EXPECT_EQ(oi, objeto({{"t", "oi"}, {"nome", t.ag->nomePC}, {"mac", mac}, {"v", 0}}));
    EXPECT_TRUE(esperarQue([&] { return t.online(); }));
    EXPECT_TRUE(esperarQue([&] { return log.tem("ponto de encontro: conectado\n"); }));
    EXPECT_FALSE(log.tem("token-1")) << "o token nunca vai para o log";
}

TEST_F(Ligacao, ReinicioUsaONumeroGuardadoEOVDaLista) {
    darIdentidade(*t.est, "123456789", "tok", kLista);
    t.rodar();
    Json oi = proximaJson();
    EXPECT_TRUE(srv.corposRegistro().empty());
    EXPECT_EQ(srv.autorizacoes(), std::vector<std::string>{"Bearer 123456789.tok"});
    EXPECT_EQ(oi["v"], 4);
}

TEST_F(Ligacao, RecusaDoHandshake) {
    struct Caso {
        const char* nome;
        int status;
        bool comLista;
        bool registraDeNovo;
    };
    const Caso casos[] = {
        {"401 sem lista esquece a identidade", 401, false, true},
        {"401 com lista mantém o número", 401, true, false},
        {"403 sem lista mantém o número", 403, false, false},
    };
    for (const auto& c : casos) {
        ServidorTeste s;
        PastaTemp p;
        AgenteTeste a{s.base(), p.str()};
        darIdentidade(*a.est, "111111111", "velho", c.comLista ? kLista : "");
        std::atomic<int> vez{0};
        s.aoConectar = [&](const std::string&) { return Aceite{vez++ == 0 ? c.status : 101}; };
        Erro e = a.ag->conectar(Contexto::raiz());
        EXPECT_TRUE(e) << c.nome;
        EXPECT_NE(e.texto().find(std::to_string(c.status)), std::string::npos) << c.nome << ": " << e.texto();
        EXPECT_EQ(e.texto().find("velho"), std::string::npos) << "o token nunca aparece num erro";
        EXPECT_EQ(identidade(*a.est).ID.empty(), c.registraDeNovo) << c.nome;
        // Nothing is saved by the refusal.
        EXPECT_EQ(Json::parse(lerTudo(p / "pc.json"))["id"], "111111111") << c.nome;

        // The next attempt.
        a.rodar();
        ASSERT_TRUE(s.proxima().has_value()) << c.nome;
        a.parar();
        auto aut = s.autorizacoes();
        ASSERT_EQ(aut.size(), 2u) << c.nome;
        EXPECT_EQ(aut[0], "Bearer 111111111.velho");
        EXPECT_EQ(aut[1], c.registraDeNovo ? "Bearer 100000001.token-1" : "Bearer 111111111.velho") << c.nome;
        EXPECT_EQ(s.corposRegistro().size(), c.registraDeNovo ? 1u : 0u) << c.nome;
    }
}

TEST_F(Ligacao, RespostasDeRegistro) {
    struct Caso {
        const char* nome;
        Registro r;
        std::string erro;  // empty: accepted
    };
    const std::string grande = R"({"id":"123456789","token":"t","x":")" + std::string(5000, 'x') + "\"}";
    const Caso casos[] = {
        {"id de 8", {200, "", R"({"id":"12345678","token":"t"})"}, "número não veio (200 OK)"},
        {"id de 10", {200, "", R"({"id":"1234567890","token":"t"})"}, "número não veio (200 OK)"},
        {"token vazio", {200, "", R"({"id":"123456789","token":""})"}, "número não veio (200 OK)"},
        {"status 201", {201, "", R"({"id":"123456789","token":"t"})"}, "número não veio (201 Created)"},
        {"frase própria do servidor",
         {500, "Deu Ruim", R"({"id":"123456789","token":"t"})"},
         "número não veio (500 Deu Ruim)"},
        {"não é JSON", {200, "", "ok"}, "número não veio (200 OK)"},
        {"id numérico", {200, "", R"({"id":123456789,"token":"t"})"}, "número não veio (200 OK)"},
        {"maior que 4096 bytes", {200, "", grande}, "número não veio (200 OK)"},
        {"nomes em maiúsculas", {200, "", R"({"ID":"987654321","Token":"T9","Outro":1})"}, ""},
    };
    for (const auto& c : casos) {
        ServidorTeste s;
        PastaTemp p;
        AgenteTeste a{s.base(), p.str()};
        s.aoRegistrar = [&](const std::string&) { return c.r; };
        Erro e = a.ag->registrar(Contexto::raiz());
        if (c.erro.empty()) {
            EXPECT_FALSE(e) << c.nome << ": " << e.texto();
            EXPECT_EQ(identidade(*a.est).ID, "987654321");
            EXPECT_EQ(identidade(*a.est).Token, "T9");
            EXPECT_EQ(Json::parse(lerTudo(p / "pc.json")),
                      Json::parse(R"({"id":"987654321","token":"T9","lista":""})"));
        } else {
            EXPECT_EQ(e, Erro(c.erro)) << c.nome;
            EXPECT_TRUE(identidade(*a.est).ID.empty()) << c.nome;
            EXPECT_FALSE(fs::exists(p / "pc.json")) << c.nome;
        }
    }
}

TEST_F(Ligacao, ErroDeTransporteVoltaComoVeio) {
    // A port nobody listens on: the system's own text.
    uint16_t porta;
    {
        ServidorTeste fechado;
        porta = fechado.porta();
    }
    config::definirBaseEncontro("http://127.0.0.1:" + std::to_string(porta));
    Erro e = t.ag->registrar(Contexto::raiz());
    EXPECT_EQ(e, Erro("Connection refused"));
}

TEST_F(Ligacao, OrcamentoDeVinteSegundos) {
    t.ag->tempos.orcamento = 300ms;
    struct Caso {
        const char* nome;
        bool penduraRegistro;
    };
    for (const Caso c : {Caso{"registro sem resposta", true}, Caso{"handshake sem resposta", false}}) {
        ServidorTeste s;
        PastaTemp p;
        AgenteTeste a{s.base(), p.str()};
        a.ag->tempos.orcamento = 300ms;
        if (c.penduraRegistro)
            s.aoRegistrar = [](const std::string&) { return Registro{200, "", "", true}; };
        else
            s.aoConectar = [](const std::string&) { return Aceite{101, true}; };
        Erro e = a.ag->conectar(Contexto::raiz());
        EXPECT_EQ(e, Erro("context deadline exceeded")) << c.nome;
        EXPECT_FALSE(a.online());
    }
}

TEST_F(Ligacao, SilencioDeSetentaSegundosDerrubaALigacao) {
    darIdentidade(*t.est, "123456789", "tok");
    t.ag->tempos.silencio = 400ms;
    Erro fim;
    std::thread f([&] { fim = t.ag->conectar(Contexto::raiz()); });
    ASSERT_TRUE(srv.proxima().has_value());
    // Messages inside the limit keep the link.
    for (int i = 0; i < 10; i++) {
        srv.enviar(R"({"t":"eco"})");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(t.online());
    // Then silence.
    f.join();
    EXPECT_EQ(fim, Erro(central::textos::kLeituraEsgotada));
    EXPECT_FALSE(t.online());
    EXPECT_EQ(srv.conexoes(), 1);
}

TEST_F(Ligacao, PingACadaVinteECincoSegundos) {
    darIdentidade(*t.est, "123456789", "tok");
    t.ag->tempos.keepalive = 30ms;
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());  // the hello
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(srv.proxima(10s, false), "ping") << i;
}

TEST_F(Ligacao, EntradasRuinsNaoDerrubamALigacao) {
    darIdentidade(*t.est, "123456789", "tok");
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());
    const char* ruins[] = {
        "não é JSON",           "[1,2,3]", "42", "null", R"({"t":7})", R"({"t":"desconhecida"})",
        R"({"t":"S","s":"x"})", ""};
    for (const char* r : ruins)
        srv.enviar(r);
    srv.enviar(R"({"t":"s","s":")" + std::string(65, 'a') + R"(","ap":"a1","m":{"t":"ola"}})", true);
    srv.enviar(R"({"T":"s","S":"b1","m":{"t":"ola"}})", true);  // binary frame, capitals
    ASSERT_TRUE(esperarQue([] { return sinaisRecebidos().size() == 2; }));
    auto sinais = sinaisRecebidos();
    EXPECT_EQ(sinais[0].S.size(), 65u);
    EXPECT_EQ(sinais[1].S, "b1");
    EXPECT_EQ(srv.conexoes(), 1);
    EXPECT_TRUE(t.online());
}

TEST_F(Ligacao, MensagemMaiorQueUmMiBEncerraEReconecta) {
    LogCapturado log;
    darIdentidade(*t.est, "123456789", "tok");
    t.ag->tempos.dormir = [](const Ctx&, Duracao) { return true; };
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());
    // Exactly 1 MiB is still a message (an envelope of an unknown kind, ignored).
    std::string cheia = R"({"t":"x","de":")";
    cheia += std::string(1048576 - cheia.size() - 2, 'a') + "\"}";
    ASSERT_EQ(cheia.size(), 1048576u);
    srv.enviar(cheia);
    srv.enviar(R"({"t":"s","s":"depois"})");
    ASSERT_TRUE(esperarQue([] { return sinaisRecebidos().size() == 1; }));
    EXPECT_EQ(srv.conexoes(), 1);
    // One byte more ends the link, and the loop dials again.
    srv.enviar(cheia + " ");
    ASSERT_TRUE(srv.proxima().has_value());  // the second hello
    EXPECT_EQ(srv.conexoes(), 2);
    EXPECT_TRUE(log.tem("ponto de encontro: "));
}

TEST_F(Ligacao, EnviosDeVariasThreadsNaoSeMisturam) {
    darIdentidade(*t.est, "123456789", "tok");
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());
    ASSERT_TRUE(esperarQue([&] { return t.online(); }));
    constexpr int kThreads = 4, kCada = 50;
    std::vector<std::thread> fios;
    std::atomic<int> falhas{0};
    for (int f = 0; f < kThreads; f++)
        fios.emplace_back([&, f] {
            for (int i = 0; i < kCada; i++) {
                std::string carga(1000 + 997 * i % 30000, char('a' + f));
                if (t.ag->mandar(objeto({{"t", "x"}, {"f", f}, {"i", i}, {"c", carga}}))) falhas++;
            }
        });
    for (auto& f : fios)
        f.join();
    EXPECT_EQ(falhas, 0);
    std::vector<int> proximo(kThreads, 0);
    for (int n = 0; n < kThreads * kCada; n++) {
        auto m = srv.proxima();
        ASSERT_TRUE(m.has_value());
        Json j = Json::parse(*m);  // a mixed-up message would not parse
        int f = j["f"], i = j["i"];
        EXPECT_EQ(i, proximo[f]++) << "a ordem de cada thread se mantém";
        EXPECT_EQ(j["c"].get<std::string>(), std::string(1000 + 997 * i % 30000, char('a' + f)));
    }
}

TEST_F(Ligacao, EnvioSemConexaoEPrazoDeEnvio) {
    // Offline.
    EXPECT_EQ(t.ag->aviso("título", "texto", true), Erro(central::textos::kSemConexao));
    EXPECT_EQ(t.ag->cru("x"), Erro(central::textos::kSemConexao));

    // A server that stops reading: the socket buffers fill and a write passes its deadline,
    // which closes the link.
    darIdentidade(*t.est, "123456789", "tok");
    t.ag->tempos.envio = 300ms;
    Erro fim;
    std::thread f([&] { fim = t.ag->conectar(Contexto::raiz()); });
    ASSERT_TRUE(srv.proxima().has_value());
    ASSERT_TRUE(esperarQue([&] { return t.online(); }));
    srv.lendo = false;
    const std::string bloco(256 * 1024, 'z');
    Erro e;
    for (int i = 0; i < 400 && !e; i++)
        e = t.ag->cru(bloco);
    EXPECT_EQ(e, Erro(central::textos::kEnvioEsgotado));
    f.join();
    EXPECT_EQ(fim, Erro(central::textos::kEnvioEsgotado));
    EXPECT_EQ(t.ag->cru("x"), Erro(central::textos::kSemConexao));
}

TEST_F(Ligacao, RespostasDoDespachanteSaemPelaLigacao) {
    // Sent from inside the dispatcher (the link's own thread): queued, not waited for.
    darIdentidade(*t.est, "123456789", "tok", kLista);
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());
    srv.enviar(compacto(objeto({{"t", "parear"}, {"de", "Ana"}, {"lista", kLista}})));
    EXPECT_EQ(srv.proxima(), R"({"t":"pareado","sim":false})");
    std::lock_guard l(AcessoAgente::mu(*t.ag));
    EXPECT_FALSE(AcessoAgente::pedido(*t.ag));
}

TEST_F(Ligacao, EsperasDeReconexao) {
    uint16_t porta;
    {
        ServidorTeste fechado;
        porta = fechado.porta();
    }
    config::definirBaseEncontro("http://127.0.0.1:" + std::to_string(porta));
    darIdentidade(*t.est, "123456789", "tok");
    std::vector<Duracao> esperas;
    t.ag->tempos.dormir = [&](const Ctx& ctx, Duracao d) {
        esperas.push_back(d);
        if (esperas.size() == 10) ctx->cancelar();
        return true;
    };
    t.ag->rodar(Contexto::raiz());
    using s = std::chrono::seconds;
    EXPECT_EQ(esperas,
              (std::vector<Duracao>{s(1), s(2), s(4), s(8), s(16), s(30), s(30), s(30), s(30), s(30)}));
}

TEST_F(Ligacao, LigacaoLongaVoltaAEsperaParaUmSegundo) {
    LogCapturado log;
    darIdentidade(*t.est, "123456789", "tok");
    t.ag->tempos.vidaLonga = 200ms;
    // Three quick refusals, one link that lives long, then quick refusals again.
    std::atomic<int> vez{0};
    srv.aoConectar = [&](const std::string&) { return Aceite{vez++ == 3 ? 101 : 500}; };
    std::mutex mu;
    std::vector<Duracao> esperas;
    t.ag->tempos.dormir = [&](const Ctx& ctx, Duracao d) {
        std::lock_guard l(mu);
        esperas.push_back(d);
        if (esperas.size() == 6) ctx->cancelar();
        return true;
    };
    t.rodar();
    ASSERT_TRUE(srv.proxima().has_value());
    std::this_thread::sleep_for(400ms);
    srv.derrubar();
    t.fio.join();
    using s = std::chrono::seconds;
    EXPECT_EQ(esperas, (std::vector<Duracao>{s(1), s(2), s(4), s(1), s(2), s(4)}));
    // One line per attempt.
    std::string texto = log.texto();
    size_t linhas = 0;
    for (size_t p = 0; (p = texto.find("ponto de encontro: ", p)) != std::string::npos; p++)
        linhas++;
    EXPECT_EQ(linhas, 7u);  // six failed attempts and "conectado"
}

}  // namespace
}  // namespace voq::teste

namespace voq::teste {
namespace {

// A self-signed certificate for "localhost", made on the spot.
struct Certificado {
    std::string pem, chavePem;
    Certificado() {
        EVP_PKEY* k = EVP_EC_gen("P-256");
        X509* x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, k);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                   -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509_sign(x, k, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        char* p = nullptr;
        pem.assign(p, BIO_get_mem_data(b, &p));
        BIO_free(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        chavePem.assign(p, BIO_get_mem_data(b, &p));
        BIO_free(b);
        X509_free(x);
        EVP_PKEY_free(k);
    }
};

TEST(Tls, CertificadoQueOSistemaNaoConheceEhRecusado) {
    // A TLS server on loopback with a certificate no trusted root signed: the handshake must fail
    // before any request (and so any identity) reaches it.
    Certificado cert;
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(cert.pem));
    tls.use_private_key(asio::buffer(cert.chavePem), asio::ssl::context::pem);
    tcp::acceptor aceitador(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> pedidoChegou{false};
    std::thread servidor([&] {
        tcp::socket s(ioc);
        boost::system::error_code ec;
        aceitador.accept(s, ec);
        if (ec) return;
        beast::ssl_stream<tcp::socket&> ss(s, tls);
        ss.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(ss, buf, req, ec);
        if (!ec) pedidoChegou = true;
    });
    PastaTemp pasta;
    AgenteTeste t{"https://localhost:" + std::to_string(aceitador.local_endpoint().port()), pasta.str()};
    Erro e = t.ag->registrar(Contexto::raiz());
    servidor.join();
    EXPECT_TRUE(e);
    EXPECT_NE(e.texto().find("certificate verify failed"), std::string::npos) << e.texto();
    EXPECT_FALSE(pedidoChegou);
    EXPECT_FALSE(fs::exists(pasta / "pc.json"));
}

}  // namespace
}  // namespace voq::teste
