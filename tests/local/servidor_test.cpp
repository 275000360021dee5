// The page server over real HTTP on loopback: the gate, the POST guard, the state record, the
// actions and the server's limits.

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "apoio/acesso.h"
#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"
#include "central/agente.h"
#include "comum/contexto.h"
#include "comum/json.h"
#include "comum/log.h"
#include "comum/tempo.h"
#include "estado/estado.h"
#include "local/servidor.h"
#include "sistema/compor.h"

namespace voq {

namespace teste {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kLista =
    R"({"v":1,"conta":"c1","ap":[{"id":"a1","nome":"Celular da Ana","cred":"k1","pub":"p1","alg":-7},)"
    R"({"id":"a2","nome":"Notebook <Beto>","cred":"k2","pub":"p2","alg":-7}]})";

std::string portaLivre() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return std::to_string(a.local_endpoint().port());
}

struct Resposta {
    int status = 0;
    std::map<std::string, std::string> cab;  // names in lower case
    std::string corpo;
    bool temCab(const std::string& n) const { return cab.count(n) > 0; }
    std::string operator[](const std::string& n) const {
        auto it = cab.find(n);
        return it == cab.end() ? "" : it->second;
    }
};

Resposta converter(const http::response<http::string_body>& r) {
    Resposta s;
    s.status = r.result_int();
    for (const auto& f : r) {
        std::string nome(f.name_string());
        for (auto& c : nome)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.cab[nome] = std::string(f.value());
    }
    s.corpo = r.body();
    return s;
}

// A session that only records being stopped.
class SessaoFalsa : public motor::SessaoViva {
  public:
    SessaoFalsa(std::string id, std::string nome_, std::string modo_) : SessaoViva(std::move(id), "ap") {
        nome = std::move(nome_);
        modo = std::move(modo_);
    }
    void parar() override { paradas++; }
    std::atomic<int> paradas{0};
};

// A real agent (test mode, never connected) on a real store, serving on a free loopback port.
class Janela : public ::testing::Test {
  protected:
    void SetUp() override {
        pasta = temp_.caminho();
        auto e = estado::abrirEstado(pasta.string());
        ASSERT_TRUE(e.ok()) << e.erro().texto();
        est = *e;
        // The agent as the program composes it, without an engine.
        sistema::Composicao c = sistema::compor(est, nullptr, true);
        ag = c.agente;
        sessoes = c.sessoes;
        painel = c.painel;
        ag->espiao = [this](const Json& j) {
            std::lock_guard l(muEnviados);
            enviados.push_back(j);
        };
        porta = portaLivre();
        host = "127.0.0.1:" + porta;
        origem = "http://" + host;
        ctx = Contexto::raiz();
        fio = std::thread([this] {
            resultado = local::servirJanela(ctx, porta, *painel);
            terminou = true;
        });
        // Ready once the port takes connections.
        for (;;) {
            ASSERT_FALSE(terminou.load()) << resultado.texto();
            asio::io_context ioc;
            tcp::socket s(ioc);
            beast::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), std::stoi(porta)), ec);
            if (!ec) break;
            std::this_thread::sleep_for(5ms);
        }
    }

    void TearDown() override {
        fixarRelogio({});
        ctx->cancelar();
        if (fio.joinable()) fio.join();
        EXPECT_EQ(resultado.texto(), kCancelado);
    }

    // One request on a fresh connection. `cab` may replace Host (an empty value leaves it out).
    Resposta pedir(http::verb metodo, const std::string& alvo,
                   std::vector<std::pair<std::string, std::string>> cab = {}, const std::string& corpo = "") {
        http::request<http::string_body> req{metodo, alvo, 11};
        bool temHost = false;
        for (auto& [n, v] : cab)
            if (beast::iequals(n, "Host")) temHost = true;
        if (!temHost) req.set(http::field::host, host);
        for (auto& [n, v] : cab)
            if (!v.empty()) req.insert(n, v);
        req.body() = corpo;
        req.prepare_payload();
        return trocar([&](tcp::socket& s) { http::write(s, req); });
    }

    // POST with the page's own headers.
    Resposta postar(const std::string& rota, const std::string& corpo) {
        return pedir(http::verb::post, rota, {{"X-VOQ", "1"}, {"Origin", origem}}, corpo);
    }

    Resposta cru(const std::string& bytes) {
        return trocar([&](tcp::socket& s) { asio::write(s, asio::buffer(bytes)); });
    }

    template <class F>
    Resposta trocar(F escrever) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), std::stoi(porta)));
        escrever(s);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        beast::error_code ec;
        http::read(s, buf, p, ec);
        if (ec) return Resposta{};  // closed without an answer
        return converter(p.get());
    }

    Json estado() {
        Resposta r = pedir(http::verb::get, "/estado");
        EXPECT_EQ(r.status, 200);
        auto j = analisarJson(r.corpo);
        EXPECT_TRUE(j.ok()) << r.corpo;
        return j.ok() ? *j : Json();
    }

    void porPedido(const std::string& id, const std::string& de, Instante quando) {
        std::lock_guard l(AcessoAgente::mu(*ag));
        AcessoAgente::pedido(*ag) =
            std::make_shared<central::pedido>(central::pedido{id, de, kLista, quando});
    }

    std::vector<Json> enviadosAgora() {
        std::lock_guard l(muEnviados);
        return enviados;
    }

    PastaTemp temp_{"voq-local"};
    fs::path pasta;
    std::shared_ptr<estado::Estado> est;
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<motor::Sessoes> sessoes;
    std::shared_ptr<local::PainelAgente> painel;
    std::string porta, host, origem;
    Ctx ctx;
    std::thread fio;
    Erro resultado;
    std::atomic<bool> terminou{false};
    std::mutex muEnviados;
    std::vector<Json> enviados;
};

void esperarCabecalhosDeSeguranca(const Resposta& r) {
    EXPECT_EQ(r["content-security-policy"],
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r["x-content-type-options"], "nosniff");
    EXPECT_EQ(r["cache-control"], "no-store");
}

void esperarNaoPermitido(const Resposta& r, int status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.corpo, "não permitido\n");
    EXPECT_EQ(r["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r["x-content-type-options"], "nosniff");
}

TEST_F(Janela, PaginaEIconeComoGuardados) {
    Resposta r = pedir(http::verb::get, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r["content-type"], "text/html; charset=utf-8");
    esperarCabecalhosDeSeguranca(r);
    EXPECT_EQ(r.corpo, lerTudo(fs::path(VOQ_FONTES) / "src/local/janela/janela.html"));
    EXPECT_NE(r.corpo.find("<body data-modo=\"\">"), std::string::npos);

    Resposta i = pedir(http::verb::get, "/icone.png");
    EXPECT_EQ(i.status, 200);
    EXPECT_EQ(i["content-type"], "image/png");
    esperarCabecalhosDeSeguranca(i);
    EXPECT_EQ(i.corpo, lerTudo(fs::path(VOQ_FONTES) / "src/local/janela/icone.png"));
    // PNG signature, then IHDR with width and height 192.
    ASSERT_GE(i.corpo.size(), 24u);
    EXPECT_EQ(i.corpo.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(i.corpo.substr(16, 8), std::string("\0\0\0\xc0\0\0\0\xc0", 8));
}

// The host must be the listening address byte for byte, and browsers' cross-site requests are
// refused, both before any route runs and without the security headers.
TEST_F(Janela, PortaoRecusaOutroHostERequisicaoDeOutroSite) {
    struct Caso {
        std::string host, site;
        int status;
    };
    const std::vector<Caso> casos = {
        {"localhost:" + porta, "", 421},
        {"127.0.0.1", "", 421},
        {"127.0.0.1:" + porta + ".evil.example", "", 421},
        {"LOCALHOST:" + porta, "same-origin", 421},
        {host, "cross-site", 403},
        {host, "same-site", 403},
        {host, "same-origin", 200},
        {host, "none", 200},
        {host, "", 200},
    };
    for (const auto& c : casos) {
        for (const char* alvo : {"/", "/estado"}) {
            SCOPED_TRACE(c.host + " | " + c.site + " | " + alvo);
            Resposta r = pedir(http::verb::get, alvo, {{"Host", c.host}, {"Sec-Fetch-Site", c.site}});
            if (c.status == 200) {
                EXPECT_EQ(r.status, 200);
                esperarCabecalhosDeSeguranca(r);
            } else {
                esperarNaoPermitido(r, c.status);
                EXPECT_FALSE(r.temCab("content-security-policy"));
                EXPECT_FALSE(r.temCab("cache-control"));
            }
        }
    }
    // A request without Host and one with two Host headers are refused too.
    esperarNaoPermitido(cru("GET / HTTP/1.0\r\n\r\n"), 421);
    esperarNaoPermitido(cru("GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: evil:1\r\n\r\n"), 421);
    // The gate comes before routing.
    esperarNaoPermitido(pedir(http::verb::get, "/nada", {{"Host", "localhost:" + porta}}), 421);
}

TEST_F(Janela, CaminhosEMetodosDesconhecidosPassamPeloPortao) {
    Resposta r = pedir(http::verb::get, "/nada");
    EXPECT_EQ(r.status, 404);
    esperarCabecalhosDeSeguranca(r);
    EXPECT_EQ(pedir(http::verb::get, "/estado/").status, 404);
    EXPECT_EQ(pedir(http::verb::get, "/?x=1").status, 200);

    Resposta m = pedir(http::verb::post, "/estado", {{"X-VOQ", "1"}, {"Origin", origem}});
    EXPECT_EQ(m.status, 405);
    esperarCabecalhosDeSeguranca(m);
    EXPECT_EQ(m["allow"], "GET");
    Resposta g = pedir(http::verb::get, "/encerrar");
    EXPECT_EQ(g.status, 405);
    EXPECT_EQ(g["allow"], "POST");
}

TEST_F(Janela, EstadoDeUmPCSemListaSemPedidoSemSessao) {
    Resposta r = pedir(http::verb::get, "/estado");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r["content-type"], "application/json");
    esperarCabecalhosDeSeguranca(r);
    Json esperado = Json::parse(R"({"versao":"2.0","id":"","pc":"","online":false,"quem":[],"pedido":null,)"
                                R"("controlando":""})");
    esperado["pc"] = ag->nomePC;
    EXPECT_EQ(r.corpo, compacto(esperado) + "\n");
}

TEST_F(Janela, EstadoComNumeroListaPedidoESessoes) {
    {
        std::lock_guard l(est->mu);
        est->d.ID = "123456789";
    }
    ASSERT_FALSE(est->guardarLista(kLista));
    porPedido("pedido-1234", "Maria", agora());
    auto s1 = std::make_shared<SessaoFalsa>("s1", "Celular da Ana", "tela");
    auto s2 = std::make_shared<SessaoFalsa>("s2", "Notebook <Beto>", "");  // still signalling
    auto s3 = std::make_shared<SessaoFalsa>("s3", "Tablet", "arquivos");
    {
        std::lock_guard l(AcessoAgente::mu(*ag));
        AcessoAgente::online(*ag) = true;
    }
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::ses(*sessoes) = {{"s1", s1}, {"s2", s2}, {"s3", s3}};
    }
    Json e = estado();
    EXPECT_EQ(e["id"], "123456789");
    EXPECT_EQ(e["online"], true);
    EXPECT_EQ(e["quem"], Json::parse(R"(["Celular da Ana","Notebook <Beto>"])"));
    EXPECT_EQ(compacto(e["pedido"]), R"({"id":"pedido-1234","de":"Maria"})");
    std::string c = e["controlando"];
    EXPECT_TRUE(c == "Celular da Ana, Tablet" || c == "Tablet, Celular da Ana") << c;
    std::vector<std::string> chaves;
    for (auto it = e.begin(); it != e.end(); ++it)
        chaves.push_back(it.key());
    EXPECT_EQ(chaves,
              (std::vector<std::string>{"versao", "id", "pc", "online", "quem", "pedido", "controlando"}));
}

// A request is shown while it is young; an old one is hidden and can no longer be decided.
TEST_F(Janela, PedidoVelhoSomeEAutorizarFalha) {
    const Instante t0 = agora();
    std::atomic<int64_t> passados{0};
    fixarRelogio([&] { return t0 + std::chrono::seconds(passados.load()); });
    porPedido("pedido-velho", "Maria", t0);

    passados = 299;
    EXPECT_EQ(estado()["pedido"]["id"], "pedido-velho");
    passados = 301;
    EXPECT_TRUE(estado()["pedido"].is_null());
    Resposta r = postar("/autorizar", R"({"ID":"pedido-velho"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r["content-type"], "application/json");
    EXPECT_EQ(r.corpo, "{\"erro\":\"o pedido expirou. Peça de novo\"}\n");
    EXPECT_TRUE(estado()["quem"].empty());
    EXPECT_TRUE(enviadosAgora().empty());
}

// The body's "ID" is found in any letter case; anything undecodable counts as an empty id, which
// never matches the pending request.
TEST_F(Janela, IdDoCorpoDasDecisoes) {
    const std::string espaco(5000, ' ');
    struct Caso {
        std::string corpo;
        bool vale;
    };
    const std::vector<Caso> casos = {
        {"", false},
        {"não é json", false},
        {R"({"ID":42})", false},
        {R"(["pedido-1"])", false},
        {espaco + R"({"ID":"pedido-1"})", false},  // the value does not fit in 4096 bytes
        {R"({"ID":"outro"})", false},
        {R"({"id":"pedido-1","x":1})", true},
        {R"({"ID":"pedido-1"})" + espaco, true},  // only the first value is read
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.corpo.substr(0, 40));
        porPedido("pedido-1", "Maria", agora());
        Resposta r = postar("/recusar", c.corpo);
        if (c.vale) {
            EXPECT_EQ(r.status, 400);  // refused, but the answer could not reach the server
            EXPECT_EQ(r.corpo, "{\"erro\":\"sem conexão\"}\n");
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.corpo, "{\"erro\":\"o pedido expirou. Peça de novo\"}\n");
        }
        std::lock_guard l(AcessoAgente::mu(*ag));
        EXPECT_EQ(AcessoAgente::pedido(*ag) == nullptr, c.vale);
    }
    auto env = enviadosAgora();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(compacto(env[0]), R"({"t":"pareado","sim":false})");
}

TEST_F(Janela, AutorizarGuardaAListaMesmoSemConexao) {
    porPedido("pedido-2", "Maria", agora());
    Resposta r = postar("/autorizar", R"({"ID":"pedido-2"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.corpo, "{\"erro\":\"sem conexão\"}\n");
    EXPECT_EQ(estado()["quem"], Json::parse(R"(["Celular da Ana","Notebook <Beto>"])"));
    auto env = enviadosAgora();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(compacto(env[0]), R"({"t":"pareado","sim":true})");
}

// Without the page's own headers a POST does nothing at all.
TEST_F(Janela, GuardaDosPostsRecusaSemXVOQOuOrigem) {
    ASSERT_FALSE(est->guardarLista(kLista));
    auto s = std::make_shared<SessaoFalsa>("s1", "Celular da Ana", "tela");
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::ses(*sessoes)["s1"] = s;
        AcessoSessoes::chaves(*sessoes)["k1"] = motor::chave{"a1", "segredo", agora()};
    }
    porPedido("pedido-3", "Maria", agora());
    struct Caso {
        std::string xvoq, origem;
    };
    const std::vector<Caso> casos = {
        {"", origem},
        {"true", origem},
        {"1", ""},
        {"1", "null"},
        {"1", "http://localhost:" + porta},
        {"1", origem + "/"},
        {"1", "https://" + host},
    };
    for (const auto& c : casos) {
        for (const char* rota : {"/encerrar", "/soltar", "/autorizar"}) {
            SCOPED_TRACE(c.xvoq + " | " + c.origem + " | " + rota);
            Resposta r = pedir(http::verb::post, rota, {{"X-VOQ", c.xvoq}, {"Origin", c.origem}},
                               R"({"ID":"pedido-3"})");
            esperarNaoPermitido(r, 403);
            esperarCabecalhosDeSeguranca(r);
        }
    }
    EXPECT_EQ(s->paradas, 0);
    EXPECT_EQ(estado()["quem"].size(), 2u);
    std::lock_guard l(AcessoSessoes::mu(*sessoes));
    EXPECT_EQ(AcessoSessoes::chaves(*sessoes).size(), 1u);
    EXPECT_NE(ag->pedido(), nullptr);
    EXPECT_TRUE(enviadosAgora().empty());
}

TEST_F(Janela, EncerrarParaTodasAsSessoesComQualquerCorpo) {
    auto s1 = std::make_shared<SessaoFalsa>("s1", "Celular da Ana", "tela");
    auto s2 = std::make_shared<SessaoFalsa>("s2", "Tablet", "");
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::ses(*sessoes) = {{"s1", s1}, {"s2", s2}};
        AcessoSessoes::chaves(*sessoes)["k1"] = motor::chave{"a1", "segredo", agora()};
    }
    for (const std::string& corpo : {std::string(""), std::string("lixo"), std::string(300000, 'x')}) {
        Resposta r = postar("/encerrar", corpo);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r["content-type"], "application/json");
        EXPECT_EQ(r.corpo, "{\"ok\":true}\n");
        esperarCabecalhosDeSeguranca(r);
    }
    EXPECT_EQ(s1->paradas, 3);
    EXPECT_EQ(s2->paradas, 3);
    std::lock_guard l(AcessoSessoes::mu(*sessoes));
    EXPECT_TRUE(AcessoSessoes::chaves(*sessoes).empty());
    EXPECT_EQ(AcessoSessoes::ses(*sessoes).size(), 2u);  // each session leaves the table by itself
}

TEST_F(Janela, SoltarComCorpoVazioEsvaziaALista) {
    ASSERT_FALSE(est->guardarLista(kLista));
    auto s = std::make_shared<SessaoFalsa>("s1", "Celular da Ana", "tela");
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::ses(*sessoes)["s1"] = s;
    }
    Resposta r = postar("/soltar", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.corpo, "{\"ok\":true}\n");
    EXPECT_TRUE(estado()["quem"].empty());
    EXPECT_EQ(s->paradas, 1);
}

// Header limit and keep-alive: a large but allowed header block passes, a larger one is refused,
// and one connection carries several requests, also after a body that was dropped.
TEST_F(Janela, LimitesDoServidor) {
    Resposta cabe = pedir(http::verb::get, "/estado", {{"X-Grande", std::string(30000, 'a')}});
    EXPECT_EQ(cabe.status, 200);
    Resposta grande = pedir(http::verb::get, "/estado", {{"X-Grande", std::string(33000, 'a')}});
    EXPECT_EQ(grande.status, 431);
    EXPECT_FALSE(grande.temCab("content-security-policy"));

    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), std::stoi(porta)));
    beast::flat_buffer buf;
    auto umPedido = [&](http::verb m, const std::string& alvo, const std::string& corpo) {
        http::request<http::string_body> req{m, alvo, 11};
        req.set(http::field::host, host);
        req.set("X-VOQ", "1");
        req.set(http::field::origin, origem);
        req.body() = corpo;
        req.prepare_payload();
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res;
    };
    EXPECT_EQ(umPedido(http::verb::get, "/estado", "").result_int(), 200);
    EXPECT_EQ(umPedido(http::verb::post, "/encerrar", std::string(10000, 'x')).result_int(), 200);
    EXPECT_EQ(umPedido(http::verb::get, "/", "").result_int(), 200);
}

// A chunked body that does not parse is answered 400 before the connection closes; one too large
// to keep is still answered, as any dropped body.
TEST_F(Janela, CorpoEmPedacosMalFormado) {
    struct Caso {
        std::string pedacos;
        int status;
    };
    const std::vector<Caso> casos = {
        {"FFFFFFFFFFFFFFFFFF\r\n", 400},  // the size overflows 64 bits
        {"10000000000000000\r\n", 400},
        {"zz\r\n", 400},
        {"5\r\nabcdefgh\r\n0\r\n\r\n", 400},  // more data than the chunk's size
        {"FFFFFFFF\r\n", 200},                // too large to keep: dropped, ID empty
        {"2\r\n{}\r\n0\r\n\r\n", 200},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.pedacos);
        Resposta r = cru("POST /encerrar HTTP/1.1\r\nHost: " + host + "\r\nX-VOQ: 1\r\nOrigin: " + origem +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.pedacos);
        EXPECT_EQ(r.status, c.status);
    }
}

// A server whose connections are all held by idle clients still lets a window in: at the cap (a
// quarter of the descriptor limit, at most 256) the oldest idle connection is closed, and the cap
// is logged.
TEST_F(Janela, ConexoesParadasNaoTomamOServidor) {
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const size_t limite = std::clamp<size_t>(r.rlim_cur / 4, 8, 256);
    ASSERT_LT(limite * 3 + 64, r.rlim_cur) << "the test needs room for twice the cap and the server's";

    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    redirecionarLog(log);

    asio::io_context ioc;
    std::vector<tcp::socket> paradas;
    const tcp::endpoint ponto(asio::ip::make_address_v4("127.0.0.1"), std::stoi(porta));
    for (size_t i = 0; i < limite * 2; ++i) {
        paradas.emplace_back(ioc);
        paradas.back().connect(ponto);
    }
    // A window still gets its state, on a connection of its own, however many sit idle.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pedir(http::verb::get, "/estado").status, 200);

    // The idle ones beyond the cap were closed by the server: reading gives end of stream at once.
    size_t fechadas = 0;
    for (auto& s : paradas) {
        s.non_blocking(true);
        char c;
        beast::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++fechadas;
    }
    EXPECT_GE(fechadas, limite);
    redirecionarLog(stderr);
    std::rewind(log);
    std::string linhas;
    char bloco[4096];
    for (size_t n; (n = std::fread(bloco, 1, sizeof bloco, log)) > 0;)
        linhas.append(bloco, n);
    std::fclose(log);
    EXPECT_NE(linhas.find("janela: limite de " + std::to_string(limite) + " conexões abertas atingido"),
              std::string::npos)
        << linhas;
}

// The socket's owner decides: another user's process gets 403 on the deciding routes and nothing
// happens, while the state and the page still answer it; the agent's own user (the console user
// when no session is known) decides. Needs root to become another user.
TEST_F(Janela, SoOUsuarioDaSessaoDecide) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto s = std::make_shared<SessaoFalsa>("s1", "Celular da Ana", "tela");
    {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        AcessoSessoes::ses(*sessoes)["s1"] = s;
    }
    porPedido("pedido-5", "Maria", agora());

    // One request from a child process running as `uid`; gives the status (0: no answer).
    auto comoUsuario = [&](uid_t uid, const std::string& metodo, const std::string& rota) {
        const std::string pedido =
            metodo + " " + rota + " HTTP/1.1\r\nHost: " + host + "\r\nX-VOQ: 1\r\nOrigin: " + origem +
            "\r\nContent-Length: 17\r\nConnection: close\r\n\r\n" + R"({"ID":"pedido-5"})";
        const int p = std::stoi(porta);
        pid_t filho = fork();
        if (filho == 0) {
            // Only system calls from here on: the parent has threads.
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(90);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(91);
            if (write(fd, pedido.data(), pedido.size()) != static_cast<ssize_t>(pedido.size())) _exit(92);
            char linha[13] = {};
            size_t lido = 0;
            while (lido < 12) {
                ssize_t n = read(fd, linha + lido, 12 - lido);
                if (n <= 0) _exit(0);
                lido += static_cast<size_t>(n);
            }
            const int status = (linha[9] - '0') * 100 + (linha[10] - '0') * 10 + (linha[11] - '0');
            _exit(status == 200 ? 1 : status == 400 ? 2 : status == 403 ? 3 : 9);
        }
        int st = 0;
        waitpid(filho, &st, 0);
        if (!WIFEXITED(st)) return -1;
        const int codigos[] = {0, 200, 400, 403};
        return WEXITSTATUS(st) < 4 ? codigos[WEXITSTATUS(st)] : 1000 + WEXITSTATUS(st);
    };

    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    redirecionarLog(log);
    const uid_t ninguem = 65534;
    for (const char* rota : {"/encerrar", "/soltar", "/recusar", "/autorizar"}) {
        SCOPED_TRACE(rota);
        EXPECT_EQ(comoUsuario(ninguem, "POST", rota), 403);
    }
    EXPECT_EQ(comoUsuario(ninguem, "GET", "/estado"), 200);
    EXPECT_EQ(comoUsuario(ninguem, "GET", "/"), 200);
    redirecionarLog(stderr);
    EXPECT_EQ(s->paradas, 0);
    {
        std::lock_guard l(AcessoAgente::mu(*ag));
        EXPECT_NE(AcessoAgente::pedido(*ag), nullptr);
    }
    EXPECT_TRUE(enviadosAgora().empty());
    std::rewind(log);
    std::string linhas;
    char bloco[4096];
    for (size_t n; (n = std::fread(bloco, 1, sizeof bloco, log)) > 0;)
        linhas.append(bloco, n);
    std::fclose(log);
    EXPECT_NE(linhas.find("janela: /autorizar recusado: pedido de uid 65534"), std::string::npos) << linhas;

    // The console user's own window (here the agent's own user) still decides.
    EXPECT_EQ(postar("/encerrar", "").status, 200);
    EXPECT_EQ(s->paradas, 1);
    Resposta r = postar("/autorizar", R"({"ID":"pedido-5"})");
    EXPECT_EQ(r.corpo, "{\"erro\":\"sem conexão\"}\n");  // authorised; the answer found no server
    EXPECT_EQ(estado()["quem"].size(), 2u);
}

// A second server on a port in use fails at once with the listening error.
TEST_F(Janela, SegundoServidorNaMesmaPortaFalha) {
    sistema::Composicao outro = sistema::compor(est, nullptr, true);
    Erro e = local::servirJanela(Contexto::raiz(), porta, *outro.painel);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.texto().rfind("listen tcp " + host + ": ", 0), 0u) << e.texto();
    EXPECT_TRUE(local::servirJanela(Contexto::raiz(), "porta", *outro.painel).falhou());
}

}  // namespace
}  // namespace teste
}  // namespace voq
