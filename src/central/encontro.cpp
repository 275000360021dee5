// The rendezvous link: registration over HTTP(S), one WebSocket per connection, the reconnect loop
// and the one way the rest of the agent sends to the server.
//
// Threads. `rodar` runs in the rendezvous task's own thread. Each connection (`conectar`) makes an
// io_context there and runs it until the connection is over: the dial, the hello, the keepalive,
// the writer and the read loop are coroutines and handlers on one strand of it, and the
// dispatcher `tratar` is called from the read loop on that same thread, so server messages are
// handled one at a time, in order. Other threads (page server, sessions) send through
// `ConexaoEncontro::enviar`: the bytes go into the link's queue under its own lock, the writer is
// kicked on the strand, and the caller waits for its own message to be written, at most the send
// deadline. The queue is what keeps whole messages from interleaving.
//
// A send made from the strand itself (the dispatcher answering from inside `tratar`, the
// keepalive) cannot wait for the writer, which needs this very thread: it is queued and the call
// returns at once.
//
// Every asio object of a connection lives in `Rede` and is destroyed before its io_context is;
// `ConexaoEncontro` itself may outlive both (held for a moment by a sender), and then only
// answers "sem conexão".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <optional>
#include <type_traits>

#include "central/agente.h"
#include "central/textos.h"
#include "comum/config.h"
#include "comum/log.h"

namespace voq::central {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Fita = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kTupla = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaiorMensagem = 1048576;
constexpr size_t kMaiorResposta = 4096;
// A sender waits this much past its message's deadline for the writer to report, in case the
// link's thread is busy inside the dispatcher; after that it gives up on the message.
constexpr auto kFolgaEspera = std::chrono::milliseconds(500);

using Plano = beast::tcp_stream;
using Cifrado = beast::ssl_stream<beast::tcp_stream>;

// The rendezvous base URL taken apart: "http(s)://host[:port]".
struct Origem {
    bool tls = false;
    std::string host;        // for the resolver, TLS name checks and SNI (no brackets)
    std::string porta;       // service for the resolver
    std::string autoridade;  // host[:port] as written, for the Host header
    std::string base;        // the base URL as given, for error texts
};

Resultado<Origem> lerOrigem(const std::string& base) {
    Origem o;
    o.base = base;
    std::string_view resto;
    if (base.rfind("https://", 0) == 0) {
        o.tls = true;
        resto = std::string_view(base).substr(8);
    } else if (base.rfind("http://", 0) == 0) {
        resto = std::string_view(base).substr(7);
    } else {
        return Erro("endereço do ponto de encontro inválido: " + base);
    }
    resto = resto.substr(0, resto.find('/'));
    o.autoridade = std::string(resto);
    std::string_view porta;
    if (!resto.empty() && resto[0] == '[') {
        size_t fim = resto.find(']');
        if (fim == std::string_view::npos) return Erro("endereço do ponto de encontro inválido: " + base);
        o.host = std::string(resto.substr(1, fim - 1));
        if (fim + 1 < resto.size()) {
            if (resto[fim + 1] != ':') return Erro("endereço do ponto de encontro inválido: " + base);
            porta = resto.substr(fim + 2);
        }
    } else if (size_t dois = resto.rfind(':'); dois != std::string_view::npos) {
        o.host = std::string(resto.substr(0, dois));
        porta = resto.substr(dois + 1);
    } else {
        o.host = std::string(resto);
    }
    if (o.host.empty()) return Erro("endereço do ponto de encontro inválido: " + base);
    o.porta = porta.empty() ? (o.tls ? "443" : "80") : std::string(porta);
    return o;
}

// TLS as a browser would: the system's trusted roots, the peer's certificate checked against the
// host name, SNI sent (except for an IP literal, where it is not allowed).
std::unique_ptr<ssl::context> contextoTls() {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(ssl::verify_peer);
    return c;
}

void prepararTls(Cifrado& s, const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    s.set_verify_callback(ssl::host_name_verification(host));
}

std::string textoStatus(unsigned codigo, std::string_view razao) {
    if (razao.empty()) razao = http::obsolete_reason(static_cast<http::status>(codigo));
    return std::to_string(codigo) + " " + std::string(razao);
}

// Resolves and connects the stream's TCP layer, then shakes hands for TLS when the stream has it.
template <class S>
asio::awaitable<beast::error_code> abrirCanal(S& s, tcp::resolver& resolvedor, const Origem& o,
                                              const bool& fechado) {
    auto [e1, fins] = co_await resolvedor.async_resolve(o.host, o.porta, kTupla);
    if (e1 || fechado) co_return e1 ? e1 : beast::error_code(asio::error::operation_aborted);
    auto [e2, ep] = co_await beast::get_lowest_layer(s).async_connect(fins, kTupla);
    if (e2 || fechado) co_return e2 ? e2 : beast::error_code(asio::error::operation_aborted);
    if constexpr (std::is_same_v<S, Cifrado>) {
        prepararTls(s, o.host);
        auto [e3] = co_await s.async_handshake(ssl::stream_base::client, kTupla);
        if (e3 || fechado) co_return e3 ? e3 : beast::error_code(asio::error::operation_aborted);
    }
    co_return beast::error_code{};
}

// ---- Registration ----

struct Resposta {
    unsigned status = 0;
    std::string razao;
    std::string corpo;
    bool corpoCortado = false;  // the body was longer than the part that is read
};

template <class S>
class Registro {
  public:
    Registro(asio::io_context& ioc, ssl::context* tls) : fita_(asio::make_strand(ioc)), resolvedor_(fita_) {
        if constexpr (std::is_same_v<S, Cifrado>)
            s_.emplace(fita_, *tls);
        else
            s_.emplace(fita_);
    }

    // From any thread: stops whatever is in progress, until `encerrar`.
    void fechar() {
        std::lock_guard l(mu_);
        if (!vivo_) return;
        asio::post(fita_, [this] {
            fechado_ = true;
            resolvedor_.cancel();
            beast::error_code ec;
            beast::get_lowest_layer(*s_).socket().close(ec);
        });
    }
    // After the io_context stopped: a context that ends now must not post to it any more.
    void encerrar() {
        std::lock_guard l(mu_);
        vivo_ = false;
    }
    const Fita& fita() const { return fita_; }

    asio::awaitable<beast::error_code> pedir(Origem o, std::string corpo, Resposta& r) {
        if (auto ec = co_await abrirCanal(*s_, resolvedor_, o, fechado_)) co_return ec;
        http::request<http::string_body> req{http::verb::post, "/pc/novo", 11};
        req.set(http::field::host, o.autoridade);
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(corpo);
        req.prepare_payload();
        auto [e1, n1] = co_await http::async_write(*s_, req, kTupla);
        if (e1) co_return e1;
        beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        p.body_limit(kMaiorResposta);
        auto [e2, n2] = co_await http::async_read(*s_, buf, p, kTupla);
        if (e2 && !(e2 == http::error::body_limit && p.is_header_done())) co_return e2;
        r.status = p.get().result_int();
        r.razao = std::string(p.get().reason());
        r.corpo = p.get().body();
        r.corpoCortado = static_cast<bool>(e2);
        beast::error_code ec;
        beast::get_lowest_layer(*s_).socket().close(ec);
        co_return beast::error_code{};
    }

  private:
    Fita fita_;
    tcp::resolver resolvedor_;
    std::optional<S> s_;
    bool fechado_ = false;  // on the strand
    std::mutex mu_;
    bool vivo_ = true;  // guarded by mu_
};

template <class S>
Resultado<Resposta> postarRegistro(const Ctx& ctx, const Origem& o, std::string corpo, ssl::context* tls) {
    asio::io_context ioc(1);
    Registro<S> reg(ioc, tls);
    Resposta r;
    beast::error_code ec = asio::error::operation_aborted;
    std::exception_ptr falha;
    asio::co_spawn(reg.fita(), reg.pedir(o, std::move(corpo), r),
                   [&](std::exception_ptr ep, beast::error_code e) {
                       falha = ep;
                       ec = ep ? asio::error::fault : e;
                   });
    const uint64_t aviso = ctx->aoTerminar([&reg] { reg.fechar(); });
    ioc.run();
    reg.encerrar();
    ctx->removerAviso(aviso);
    if (ec) {
        if (Erro e = ctx->erro()) return e;
        if (falha) return erroDaExcecao(falha);
        return Erro(ec.message());
    }
    return r;
}

}  // namespace

Erro Agente::registrar(const Ctx& ctx) {
    auto o = lerOrigem(config::baseEncontro());
    if (!o) return o.erro();
    // 1-2. The body; members in name order.
    std::string corpo = compacto(objeto({{"mac", placaDeRede()}, {"nome", nomePC}, {"tipo", "pc"}}));
    Resultado<Resposta> r = [&]() -> Resultado<Resposta> {
        if (!o->tls) return postarRegistro<Plano>(ctx, *o, std::move(corpo), nullptr);
        auto tls = contextoTls();
        return postarRegistro<Cifrado>(ctx, *o, std::move(corpo), tls.get());
    }();
    // 3. A transport error as it came.
    if (!r) return r.erro();

    // 4-5. Only the first 4096 bytes of the body count: a longer one is decoded from that part
    // and fails, as a truncated object does not parse.
    std::string id, token;
    bool lido = false;
    if (!r->corpoCortado) {
        auto j = analisarJson(r->corpo);
        lido = j && j->is_object() && !lerTexto(*j, "id", id) && !lerTexto(*j, "token", token);
    }
    if (!lido || r->status != 200 || id.size() != 9 || token.empty())
        return Erro(std::string(textos::kNumeroNaoVeio) + textoStatus(r->status, r->razao) + ")");

    // 6. The new identity, with no list.
    std::lock_guard l(est->mu);
    est->d = estado::dados{id, token, ""};
    est->lista = nullptr;
    return est->salvar();
}

// ---- The connection ----

class ConexaoEncontro {
  public:
    ConexaoEncontro(asio::io_context& ioc, Duracao envio) : envio_(envio), fita_(asio::make_strand(ioc)) {}
    virtual ~ConexaoEncontro() = default;
    ConexaoEncontro(const ConexaoEncontro&) = delete;
    ConexaoEncontro& operator=(const ConexaoEncontro&) = delete;

    // Any thread: queues `dados` as one text message. Off the strand the caller waits for its
    // message to be written (the write's error, or "tempo de envio esgotado" after the deadline);
    // on the strand it only queues (see the top of the file).
    Erro enviar(std::string dados) {
        const Prazo prazo = std::chrono::steady_clock::now() + envio_;
        std::shared_ptr<Espera> espera;
        {
            std::lock_guard l(mu_);
            if (!aberta_) return Erro(textos::kSemConexao);
            if (!fita_->running_in_this_thread()) espera = std::make_shared<Espera>();
            fila_.push_back(Envio{std::move(dados), prazo, espera});
            asio::post(*fita_, [this] { escrever(); });
        }
        if (!espera) return {};
        return espera->aguardar(prazo + kFolgaEspera);
    }

    // Any thread: ends the link at once (no closing handshake), with `motivo` as its error unless
    // another one came first.
    void fechar(std::function<Erro()> motivo) {
        std::lock_guard l(mu_);
        if (aberta_) asio::post(*fita_, [this, motivo = std::move(motivo)] { fecharAgora(motivo()); });
    }

    // Any thread: ends the link only while it is still being dialled (the budget ran out).
    void fecharSeDiscando(std::function<Erro()> motivo) {
        std::lock_guard l(mu_);
        if (aberta_)
            asio::post(*fita_, [this, motivo = std::move(motivo)] {
                if (discando_) fecharAgora(motivo());
            });
    }

    // The link's thread, after its io_context stopped: nothing more is queued, what was queued
    // fails, and the asio objects go before the io_context does.
    void encerrar() {
        std::deque<Envio> restantes;
        {
            std::lock_guard l(mu_);
            aberta_ = false;
            restantes.swap(fila_);
            soltarRede();
            fita_.reset();
        }
        for (auto& e : restantes)
            if (e.espera) e.espera->concluir(Erro(textos::kSemConexao));
    }

    const Fita& fita() const { return *fita_; }

    // The whole connection, from dial to loss (steps 3 to 11 of a connection).
    virtual asio::awaitable<Erro> viver(std::shared_ptr<ConexaoEncontro> eu, Agente& ag, Ctx ctx, Origem o,
                                        std::string autorizacao) = 0;

  protected:
    // One sender's wait for its own message.
    class Espera {
      public:
        void concluir(Erro e) {
            std::lock_guard l(mu_);
            if (!r_) r_ = std::move(e);
            cv_.notify_all();
        }
        bool desistiu() {
            std::lock_guard l(mu_);
            return desistiu_;
        }
        Erro aguardar(Prazo ate) {
            std::unique_lock l(mu_);
            if (!cv_.wait_until(l, ate, [&] { return r_.has_value(); })) {
                desistiu_ = true;
                return Erro(textos::kEnvioEsgotado);
            }
            return *r_;
        }

      private:
        std::mutex mu_;
        std::condition_variable cv_;
        std::optional<Erro> r_;
        bool desistiu_ = false;
    };

    struct Envio {
        std::string dados;
        Prazo prazo;
        std::shared_ptr<Espera> espera;  // null when nobody waits
    };

    // Strand only.
    virtual void escrever() = 0;
    virtual void fecharAgora(Erro motivo) = 0;
    virtual void soltarRede() = 0;  // under mu_

    // The next message that someone still wants, or none.
    std::optional<Envio> proximo() {
        std::lock_guard l(mu_);
        while (!fila_.empty()) {
            Envio e = std::move(fila_.front());
            fila_.pop_front();
            if (e.espera && e.espera->desistiu()) continue;
            return e;
        }
        return std::nullopt;
    }

    const Duracao envio_;
    bool discando_ = true;  // strand only: the budget still applies

  private:
    std::mutex mu_;
    bool aberta_ = true;        // guarded by mu_
    std::deque<Envio> fila_;    // guarded by mu_
    std::optional<Fita> fita_;  // guarded by mu_ for posting; reset by encerrar
};

namespace {

template <class S>
class Ligacao final : public ConexaoEncontro {
  public:
    Ligacao(asio::io_context& ioc, ssl::context* tls, const Tempos& t)
        : ConexaoEncontro(ioc, t.envio), t_(t) {
        r_ = std::make_unique<Rede>(fita(), tls);
    }

    asio::awaitable<Erro> viver(std::shared_ptr<ConexaoEncontro> eu, Agente& ag, Ctx ctx, Origem o,
                                std::string autorizacao) override {
        auto& ws = r_->ws;
        // 3. Dial, with the credential in the handshake's Authorization header.
        if (auto ec = co_await abrirCanal(ws.next_layer(), r_->resolvedor, o, fechado_)) co_return falha(ec);
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
        ws.set_option(websocket::stream_base::decorator([autorizacao](websocket::request_type& req) {
            req.set(http::field::authorization, autorizacao);
        }));
        websocket::response_type res;
        auto [eh] = co_await ws.async_handshake(res, o.autoridade, "/pc", kTupla);
        if (eh || fechado_) {
            // 4. A refused identity is forgotten only while nobody is authorised: the next
            // attempt then registers anew. With a list the number is kept and retried.
            const bool respondeu = eh == websocket::error::upgrade_declined;
            if (respondeu && res.result() == http::status::unauthorized) {
                std::lock_guard l(ag.est->mu);
                if (ag.est->d.Lista.empty()) ag.est->d = estado::dados{};
            }
            Erro e = falha(eh);
            if (!motivo_ && respondeu)
                e = Erro(e.texto() + " (" + textoStatus(res.result_int(), res.reason()) + ")");
            co_return e;
        }
        discando_ = false;

        // 5. Incoming messages up to 1 MiB; a longer one ends the read with an error.
        ws.read_message_max(kMaiorMensagem);
        ws.text(true);

        // 6. Online.
        int64_t v = 0;
        if (auto lista = ag.est->listaAtual()) v = lista->V;
        const std::string mac = placaDeRede();
        ag.ficarOnline(eu);

        // 7. The hello goes before anything queued meanwhile.
        const std::string oi = compacto(objeto({{"t", "oi"}, {"nome", ag.nomePC}, {"mac", mac}, {"v", v}}));
        armarEnvio(std::chrono::steady_clock::now() + envio_);
        auto [eo, no] = co_await ws.async_write(asio::buffer(oi), kTupla);
        desarmarEnvio();
        if (eo || fechado_) {
            Erro e = falha(eo);
            fecharAgora(e);
            co_return e;
        }
        pronto_ = true;
        escrever();

        // 8-9.
        logar(textos::kConectado);
        asio::co_spawn(fita(), manterVivo(), asio::detached);

        // 10. One message at a time, each handed to the dispatcher before the next is read.
        beast::flat_buffer buf;
        Erro fim;
        for (;;) {
            armarSilencio();
            auto [el, nl] = co_await ws.async_read(buf, kTupla);
            r_->silencio.cancel();
            ++geracaoSilencio_;
            if (el || fechado_) {
                fim = falha(el);
                break;
            }
            const std::string texto = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            auto env = lerEnvelope(texto);
            if (!env) continue;
            try {
                ag.tratar(ctx, *env);
            } catch (const std::exception&) {
                // A fault in one message's handling must not end the link for the others.
            }
        }

        // 11. Abrupt close; the keepalive stops with it.
        fecharAgora(fim);
        co_return fim;
    }

  private:
    struct Rede {
        Rede(const Fita& f, ssl::context* tls)
            : resolvedor(f), ws(criar(f, tls)), envio(f), silencio(f), ping(f) {}
        static websocket::stream<S> criar(const Fita& f, ssl::context* tls) {
            if constexpr (std::is_same_v<S, Cifrado>)
                return websocket::stream<S>(f, *tls);
            else
                return websocket::stream<S>(f);
        }
        tcp::resolver resolvedor;
        websocket::stream<S> ws;
        asio::steady_timer envio, silencio, ping;
    };

    // The error that ended the link: the first reason given to fecharAgora, else the operation's.
    Erro falha(beast::error_code ec) const {
        if (motivo_) return *motivo_;
        return Erro(ec ? ec.message() : std::string(textos::kSemConexao));
    }

    void fecharAgora(Erro motivo) override {
        if (!motivo_ && motivo) motivo_ = std::move(motivo);
        if (fechado_) return;
        fechado_ = true;
        parado_ = true;
        beast::error_code ec;
        r_->resolvedor.cancel();
        beast::get_lowest_layer(r_->ws).socket().close(ec);
        r_->envio.cancel();
        r_->silencio.cancel();
        r_->ping.cancel();
    }

    void soltarRede() override { r_.reset(); }

    void armarEnvio(Prazo prazo) {
        r_->envio.expires_at(prazo);
        r_->envio.async_wait([this, g = ++geracaoEnvio_](beast::error_code ec) {
            if (!ec && g == geracaoEnvio_) fecharAgora(Erro(textos::kEnvioEsgotado));
        });
    }
    void desarmarEnvio() {
        ++geracaoEnvio_;
        r_->envio.cancel();
    }

    void armarSilencio() {
        r_->silencio.expires_after(t_.silencio);
        r_->silencio.async_wait([this, g = geracaoSilencio_](beast::error_code ec) {
            if (!ec && g == geracaoSilencio_) fecharAgora(Erro(textos::kLeituraEsgotada));
        });
    }

    // The writer: one message at a time from the queue, each under its own deadline.
    void escrever() override {
        if (escrevendo_ || !pronto_ || fechado_) return;
        for (;;) {
            auto e = proximo();
            if (!e) return;
            if (std::chrono::steady_clock::now() >= e->prazo) {
                if (e->espera) e->espera->concluir(Erro(textos::kEnvioEsgotado));
                continue;
            }
            atual_ = std::move(*e);
            break;
        }
        escrevendo_ = true;
        armarEnvio(atual_.prazo);
        r_->ws.async_write(asio::buffer(atual_.dados), [this](beast::error_code ec, size_t) {
            desarmarEnvio();
            escrevendo_ = false;
            Erro e = ec ? falha(ec) : Erro();
            if (atual_.espera) atual_.espera->concluir(e);
            atual_ = Envio{};
            if (ec) {
                fecharAgora(e);
                return;
            }
            escrever();
        });
    }

    // Keepalive: "ping" every period until the link ends. A failed send closes the link in the
    // writer, which also ends the read loop.
    asio::awaitable<void> manterVivo() {
        while (!parado_) {
            r_->ping.expires_after(t_.keepalive);
            auto [ec] = co_await r_->ping.async_wait(kTupla);
            if (ec || parado_) co_return;
            (void)enviar("ping");  // on the strand it only queues; a failed write closes the link
        }
    }

    const Tempos t_;
    std::unique_ptr<Rede> r_;
    // Strand only.
    bool fechado_ = false;
    bool parado_ = false;
    bool pronto_ = false;
    bool escrevendo_ = false;
    Envio atual_;
    std::optional<Erro> motivo_;
    uint64_t geracaoEnvio_ = 0, geracaoSilencio_ = 0;
};

template <class S>
Erro ligar(Agente& ag, const Ctx& ctx, const Ctx& orcamento, const Origem& o, std::string autorizacao,
           ssl::context* tls) {
    asio::io_context ioc(1);
    auto c = std::make_shared<Ligacao<S>>(ioc, tls, ag.tempos);
    Erro fim(textos::kSemConexao);
    asio::co_spawn(c->fita(), c->viver(c, ag, ctx, o, std::move(autorizacao)),
                   [&](std::exception_ptr ep, Erro e) { fim = ep ? erroDaExcecao(ep) : e; });
    // The agent's context ends the link at any time; the budget only while it is being dialled.
    const uint64_t a1 = ctx->aoTerminar([c, ctx] { c->fechar([ctx] { return ctx->erro(); }); });
    const uint64_t a2 = orcamento->aoTerminar(
        [c, orcamento] { c->fecharSeDiscando([orcamento] { return orcamento->erro(); }); });
    ioc.run();
    ctx->removerAviso(a1);
    orcamento->removerAviso(a2);
    c->encerrar();
    ag.ficarOffline(c);
    return fim;
}

}  // namespace

Erro Agente::conectar(const Ctx& ctx) {
    // 1. The budget of registration plus handshake, cancelled when this call ends.
    Ctx orcamento = ctx->comPrazo(tempos.orcamento);
    struct Cancelar {
        Ctx c;
        ~Cancelar() { c->cancelar(); }
    } cancelar{orcamento};

    // 2. The identity, registered first when there is none.
    estado::dados d;
    {
        std::lock_guard l(est->mu);
        d = est->d;
    }
    if (d.ID.empty()) {
        if (Erro e = registrar(orcamento)) return e;
        std::lock_guard l(est->mu);
        d = est->d;
    }

    auto o = lerOrigem(config::baseEncontro());
    if (!o) return o.erro();
    std::string autorizacao = "Bearer " + d.ID + "." + d.Token;
    if (!o->tls) return ligar<Plano>(*this, ctx, orcamento, *o, std::move(autorizacao), nullptr);
    auto tls = contextoTls();
    return ligar<Cifrado>(*this, ctx, orcamento, *o, std::move(autorizacao), tls.get());
}

void Agente::rodar(const Ctx& ctx) {
    Duracao espera = tempos.esperaInicial;
    while (!ctx->cancelado()) {
        const auto inicio = std::chrono::steady_clock::now();
        // What a library throws here (an io_context or a socket that cannot be had when the
        // process is out of descriptors or memory) is one more failed attempt: logged, then the
        // usual wait.
        Erro e;
        try {
            e = conectar(ctx);
        } catch (...) {
            e = erroDaExcecao();
        }
        ficarOffline(nullptr);
        logar(textos::kPrefixoLog + e.texto());
        if (std::chrono::steady_clock::now() - inicio > tempos.vidaLonga) espera = tempos.esperaInicial;
        tempos.dormir(ctx, espera);
        espera = std::min(espera * 2, tempos.esperaMaxima);
    }
}

Erro Agente::cru(std::string_view bytes) {
    std::shared_ptr<ConexaoEncontro> c;
    {
        std::lock_guard l(mu_);
        c = ws_;
    }
    if (!c) return Erro(textos::kSemConexao);
    return c->enviar(std::string(bytes));
}

Erro Agente::mandar(const Json& valor) {
    if (espiao) espiao(valor);
    return cru(compacto(valor));
}

Erro Agente::aviso(const std::string& titulo, const std::string& texto, bool avisa) {
    return mandar(objeto({{"t", "aviso"}, {"titulo", titulo}, {"texto", texto}, {"avisa", avisa}}));
}

}  // namespace voq::central
