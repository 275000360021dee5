#include "local/servidor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <list>
#include <sstream>

#include "comum/embutido.h"
#include "comum/log.h"
#include "plataforma/chamador.h"
#include "plataforma/sistema.h"

VOQ_EMBUTIDO(janela_html)
VOQ_EMBUTIDO(icone_png)

namespace voq::local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kComTupla = asio::as_tuple(asio::use_awaitable);

// Time limits: the request headers (from the first byte, or from accept for the first request),
// the time a kept-alive connection may wait for its next request, and the body and the answer
// (which a client that stops reading or sending would otherwise hold open forever).
constexpr auto kTempoCabecalho = 10s;
constexpr auto kTempoOcioso = 30s;
constexpr auto kTempoCorpo = 10s;
constexpr auto kTempoResposta = 10s;
// Connections open at once: a quarter of the descriptor limit, at most 256, so that the page
// server can never take the descriptors the rendezvous link and the sessions need. The windows
// use a handful.
constexpr size_t kMaisConexoes = 256;
constexpr size_t kMenosConexoes = 8;
// The cap's log line is repeated at most this often while the cap is being hit.
constexpr auto kIntervaloAviso = 10s;
constexpr uint32_t kMaiorCabecalho = 32768;
// POST bodies are decoded from their first 4096 bytes.
constexpr size_t kMaiorCorpo = 4096;
// A longer body is still read and dropped up to this size so the connection can carry the next
// request; beyond it the answer goes out and the connection is closed.
constexpr uint64_t kMaiorDescarte = 256 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kEsperaAoFechar = 500ms;
// Threads for the operations that may wait on the rendezvous link (an answer to the server waits
// up to 8 s), so that a slow one never holds up the page's polling.
constexpr int kFiosTrabalho = 4;

constexpr const char* kNaoPermitido = "não permitido";
constexpr const char* kPolitica =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using Pedido = http::request<http::string_body>;
using Resposta = http::response<http::string_body>;

// A plain-text answer as an HTTP server's default error answer looks: the text and a line feed.
void textoSimples(Resposta& r, http::status st, std::string_view texto) {
    r.result(st);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::string(texto) + "\n";
}

std::string_view cabecalho(const Pedido& p, std::string_view nome) {
    auto it = p.find(nome);
    return it == p.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

// The body's "ID" member; anything that does not decode (empty, not JSON, not an object, a
// non-text "ID", or a value that does not end within the first 4096 bytes) gives "". Only the
// first JSON value counts, as a streaming decoder reading through a size limit would see it.
std::string idDoCorpo(const std::string& corpo, bool cortado) {
    if (cortado) return "";
    std::string_view v(corpo);
    if (v.size() > kMaiorCorpo) v = v.substr(0, kMaiorCorpo);
    Json j;
    try {
        std::istringstream in{std::string(v)};
        in >> j;
    } catch (const Json::exception&) {
        return "";
    }
    std::string id;
    if (!j.is_object() || lerTexto(j, "ID", id)) return "";
    return id;
}

void logarExcecao(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logar(std::string("janela: ") + x.what());
    } catch (...) {
        logar("janela: exceção desconhecida");
    }
}

// Stops the io_context from any thread, but only while servirJanela still runs it.
struct Parada {
    std::mutex mu;
    asio::io_context* ioc = nullptr;  // guarded by mu
    void parar() {
        std::lock_guard l(mu);
        if (ioc) ioc->stop();
    }
};

size_t limiteDeConexoes() {
    const size_t descritores = plataforma::limiteDeDescritores();
    if (descritores == 0) return kMaisConexoes;
    return std::clamp(descritores / 4, kMenosConexoes, kMaisConexoes);
}

// Whether a deciding route may run for this caller: the system itself, or the console session's
// user in that session (the session is compared where both are known).
bool podeDecidir(const plataforma::Conta& quem, const plataforma::Conta& console) {
    if (quem.sistema) return true;
    if (quem.id.empty() || quem.id != console.id) return false;
    return quem.sessao < 0 || console.sessao < 0 || quem.sessao == console.sessao;
}

class Servidor {
  public:
    Servidor(Painel& painel, std::string porta, asio::thread_pool& trabalho, size_t limite)
        : painel_(painel),
          endereco_("127.0.0.1:" + porta),
          origem_("http://" + endereco_),
          trabalho_(trabalho),
          limite_(limite) {}

    asio::awaitable<void> aceitar(tcp::acceptor acc, std::function<void(Erro)> falhou) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer pausa(ex);
        auto espera = 5ms;
        for (;;) {
            auto [ec, sock] = co_await acc.async_accept(kComTupla);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Running out of descriptors passes; wait a little, as long-lived servers do.
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory) {
                    pausa.expires_after(espera);
                    co_await pausa.async_wait(kComTupla);
                    espera = std::min<std::chrono::milliseconds>(espera * 2, 1s);
                    continue;
                }
                falhou(Erro("accept tcp " + endereco_ + ": " + ec.message()));
                co_return;
            }
            espera = 5ms;
            if (vivas_ >= limite_ && !fecharUmaParada()) {
                // Every connection is busy answering: this one is closed at once.
                ++recusadas_;
                avisarLimite();
                beast::error_code ignorado;
                sock.close(ignorado);
                continue;
            }
            asio::co_spawn(ex, atender(beast::tcp_stream(std::move(sock))), logarExcecao);
        }
    }

  private:
    // One open connection. Everything here runs on the io_context's one thread.
    struct Conexao {
        beast::tcp_stream* stream = nullptr;
        bool parada = true;    // waiting for or reading a request, as opposed to answering one
        bool fechada = false;  // closed to make room for a newer connection
    };

    // Registers the connection for its lifetime, oldest first.
    class Registro {
      public:
        Registro(Servidor& s, beast::tcp_stream& stream) : s_(s) {
            pos_ = s_.conexoes_.insert(s_.conexoes_.end(), Conexao{&stream});
            ++s_.vivas_;
        }
        ~Registro() {
            if (!pos_->fechada) --s_.vivas_;
            s_.conexoes_.erase(pos_);
        }
        Conexao& operator*() { return *pos_; }
        Conexao* operator->() { return &*pos_; }

      private:
        Servidor& s_;
        std::list<Conexao>::iterator pos_;
    };

    // At the cap: closes the oldest connection that is not answering a request (an idle kept-alive
    // connection, or one that is slow to send its request), so that a window can always get in.
    // False when every connection is answering.
    bool fecharUmaParada() {
        for (Conexao& c : conexoes_) {
            if (!c.parada || c.fechada) continue;
            c.fechada = true;
            --vivas_;
            ++fechadas_;
            beast::error_code ignorado;
            c.stream->socket().close(ignorado);  // its coroutine sees the error and ends
            avisarLimite();
            return true;
        }
        return false;
    }

    void avisarLimite() {
        const auto t = std::chrono::steady_clock::now();
        if (avisado_ && t - ultimoAviso_ < kIntervaloAviso) return;
        avisado_ = true;
        ultimoAviso_ = t;
        logar("janela: limite de " + std::to_string(limite_) + " conexões abertas atingido; " +
              std::to_string(fechadas_) + " conexões paradas fechadas e " + std::to_string(recusadas_) +
              " novas recusadas até agora");
    }

    // Waits until the connection has bytes to read, at most `limite`. False on time-out or error.
    static asio::awaitable<bool> esperarBytes(beast::tcp_stream& stream, std::chrono::seconds limite) {
        asio::steady_timer relogio(co_await asio::this_coro::executor);
        relogio.expires_after(limite);
        // 0 waiting, 1 timed out, 2 over. Shared with the timer's handler, which may run after
        // this frame is gone (it fired just as the socket became readable) and then does nothing.
        auto fase = std::make_shared<int>(0);
        relogio.async_wait([fase, s = &stream.socket()](beast::error_code ec) {
            if (ec || *fase != 0) return;
            *fase = 1;
            beast::error_code ignorado;
            s->cancel(ignorado);
        });
        auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, kComTupla);
        const bool venceu = *fase == 1;
        *fase = 2;
        relogio.cancel();
        co_return !ec && !venceu;
    }

    asio::awaitable<void> atender(beast::tcp_stream stream) {
        Registro reg(*this, stream);
        beast::error_code ec0;
        const tcp::endpoint remoto = stream.socket().remote_endpoint(ec0);
        const tcp::endpoint local = stream.socket().local_endpoint(ec0);
        beast::flat_buffer buf;
        for (bool primeiro = true;; primeiro = false) {
            // A kept-alive connection waits at most kTempoOcioso for its next request; the header
            // time-out starts with the request's first bytes (for the first request, at accept).
            reg->parada = true;
            if (!primeiro && buf.size() == 0) {
                if (!co_await esperarBytes(stream, kTempoOcioso)) break;
            }
            if (reg->fechada) break;
            http::request_parser<http::string_body> p;
            p.header_limit(kMaiorCabecalho);
            p.body_limit(boost::none);
            stream.expires_after(kTempoCabecalho);
            auto [ec, n] = co_await http::async_read_header(stream, buf, p, kComTupla);
            stream.expires_never();
            if (reg->fechada) break;
            if (ec) {
                if (ec == http::error::header_limit)
                    co_await falhaDeLeitura(stream, http::status::request_header_fields_too_large,
                                            "431 Request Header Fields Too Large");
                else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                         ec != asio::error::eof && ec != asio::error::connection_reset &&
                         ec != asio::error::operation_aborted)
                    co_await falhaDeLeitura(stream, http::status::bad_request, "400 Bad Request");
                break;
            }

            // The body: read whole up to the discard limit, otherwise answered without it.
            bool cortado = false;
            if (!p.is_done()) {
                if (p.content_length() && *p.content_length() > kMaiorDescarte) {
                    cortado = true;
                } else {
                    if (cabecalho(p.get(), "Expect") == "100-continue") {
                        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                        auto [ec2, n2] =
                            co_await asio::async_write(stream, asio::buffer(kContinue), kComTupla);
                        if (ec2) break;
                    }
                    p.body_limit(kMaiorDescarte);
                    stream.expires_after(kTempoCorpo);
                    auto [ec3, n3] = co_await http::async_read(stream, buf, p, kComTupla);
                    stream.expires_never();
                    if (ec3 == http::error::body_limit) {
                        cortado = true;
                    } else if (ec3 &&
                               ec3.category() == http::make_error_code(http::error::bad_chunk).category() &&
                               ec3 != http::error::partial_message && ec3 != http::error::end_of_stream) {
                        // A body that does not parse (a chunk size that overflows, a bad chunk
                        // header): the client hears why before the connection closes.
                        co_await falhaDeLeitura(stream, http::status::bad_request, "400 Bad Request");
                        break;
                    } else if (ec3) {
                        break;
                    }
                }
            }
            if (reg->fechada) break;

            reg->parada = false;
            const Pedido& req = p.get();
            Resposta res{http::status::ok, req.version()};
            co_await responder(req, cortado, remoto, local, res);
            res.keep_alive(req.keep_alive() && !cortado);
            res.prepare_payload();
            stream.expires_after(kTempoResposta);
            auto [ec4, n4] = co_await http::async_write(stream, res, kComTupla);
            stream.expires_never();
            if (ec4 || !res.keep_alive()) break;
        }
        reg->parada = true;
        if (!reg->fechada) co_await fecharComCalma(stream);
    }

    // Closes after the last answer. Bytes the client sent that were never read (a dropped body, an
    // oversized header) would make the close a reset, which can destroy the answer in the client's
    // buffer before it reads it; so the sending side closes first and what still arrives is read
    // and dropped for a short while.
    static asio::awaitable<void> fecharComCalma(beast::tcp_stream& stream) {
        beast::error_code ignorado;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignorado);
        stream.expires_after(kEsperaAoFechar);
        static thread_local char lixo[16384];
        size_t total = 0;
        while (total < kMaiorDescarte * 4) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(lixo), kComTupla);
            if (ec) break;
            total += n;
        }
    }

    // An answer to a request that could not be read; the connection closes after it.
    static asio::awaitable<void> falhaDeLeitura(beast::tcp_stream& stream, http::status st,
                                                const char* texto) {
        Resposta r{st, 11};
        textoSimples(r, st, texto);
        r.keep_alive(false);
        r.prepare_payload();
        stream.expires_after(kTempoResposta);
        co_await http::async_write(stream, r, kComTupla);
        stream.expires_never();
    }

    // Gate, then route.
    asio::awaitable<void> responder(const Pedido& req, bool cortado, const tcp::endpoint& remoto,
                                    const tcp::endpoint& local, Resposta& res) {
        // 1. Only the exact listening address as host: a page that reached this port through a
        //    name it controls (DNS rebinding) sends its own name and is refused.
        if (req.count(http::field::host) != 1 || cabecalho(req, "Host") != endereco_) {
            textoSimples(res, http::status::misdirected_request, kNaoPermitido);
            co_return;
        }
        // 2. Browsers say where a request comes from; only the page itself (or a typed URL) passes.
        std::string_view site = cabecalho(req, "Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            textoSimples(res, http::status::forbidden, kNaoPermitido);
            co_return;
        }
        // 3. Headers of every answer from here on.
        res.set("Content-Security-Policy", kPolitica);
        res.set("X-Content-Type-Options", "nosniff");
        res.set(http::field::cache_control, "no-store");

        // 4. Routes, by exact path (the query is not part of it).
        std::string_view alvo(req.target().data(), req.target().size());
        std::string_view caminho = alvo.substr(0, alvo.find('?'));
        bool get = req.method() == http::verb::get;
        bool post = req.method() == http::verb::post;

        if (caminho == "/" || caminho == "/icone.png" || caminho == "/estado") {
            if (!get) {
                naoPermitido(res, "GET");
            } else if (caminho == "/") {
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = std::string(embutido::janela_html());
            } else if (caminho == "/icone.png") {
                res.set(http::field::content_type, "image/png");
                res.body() = std::string(embutido::icone_png());
            } else {
                responderJson(res, http::status::ok, estadoLocalParaJson(painel_.estado()));
            }
            co_return;
        }

        std::function<Erro(const std::string&)> op;
        if (caminho == "/autorizar")
            op = [this](const std::string& id) { return painel_.decidir(id, true); };
        else if (caminho == "/recusar")
            op = [this](const std::string& id) { return painel_.decidir(id, false); };
        else if (caminho == "/soltar")
            op = [this](const std::string&) { return painel_.soltar(); };
        else if (caminho == "/encerrar")
            op = [this](const std::string&) {
                painel_.encerrarTudo();
                return Erro();
            };
        if (!op) {
            textoSimples(res, http::status::not_found, "404 page not found");
            co_return;
        }
        if (!post) {
            naoPermitido(res, "POST");
            co_return;
        }

        // POST guard: a custom header (which a cross-site form cannot send) and this page's own
        // origin; otherwise nothing is done.
        if (cabecalho(req, "X-VOQ") != "1" || cabecalho(req, "Origin") != origem_) {
            textoSimples(res, http::status::forbidden, kNaoPermitido);
            co_return;
        }
        // Only the person at the PC decides: the caller's process must belong to the console
        // session's user (or to the system). Host, Origin and X-VOQ are set at will by any local
        // program; the socket's owner is not.
        if (!co_await asio::co_spawn(trabalho_, conferirChamador(remoto, local, caminho),
                                     asio::use_awaitable)) {
            textoSimples(res, http::status::forbidden, kNaoPermitido);
            co_return;
        }
        std::string id = idDoCorpo(req.body(), cortado);
        Erro e =
            co_await asio::co_spawn(trabalho_, noTrabalho(std::move(op), std::move(id)), asio::use_awaitable);
        if (e)
            responderJson(res, http::status::bad_request, objeto({{"erro", e.texto()}}));
        else
            responderJson(res, http::status::ok, objeto({{"ok", true}}));
    }

    // Runs the operation on the pool. A plain coroutine function, not a lambda: its parameters are
    // copied into the coroutine frame, whereas a lambda's captures would stay in the lambda object.
    static asio::awaitable<Erro> noTrabalho(std::function<Erro(const std::string&)> op, std::string id) {
        co_return op(id);
    }

    // Looks the caller's process up (on the pool: the system's connection table is read) and logs
    // a refusal with who it was.
    static asio::awaitable<bool> conferirChamador(tcp::endpoint remoto, tcp::endpoint local,
                                                  std::string_view rota) {
        const std::string nomeRota(rota);
        auto ponto = [](const tcp::endpoint& e) {
            plataforma::PontoTcp p;
            const auto a =
                e.address().is_v4() ? e.address().to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
            std::copy(a.begin(), a.end(), p.ip);
            p.porta = e.port();
            return p;
        };
        auto dono = plataforma::donoDaConexao(ponto(remoto), ponto(local));
        if (!dono) {
            logar("janela: " + nomeRota + " recusado: não sei de quem é a conexão (" + dono.erro().texto() +
                  ")");
            co_return false;
        }
        const plataforma::Conta console = plataforma::contaDoConsole();
        if (!podeDecidir(*dono, console)) {
            logar("janela: " + nomeRota + " recusado: pedido de " + dono->nome +
                  ", que não é o usuário da sessão (" + console.nome + ")");
            co_return false;
        }
        co_return true;
    }

    static void naoPermitido(Resposta& res, const char* metodos) {
        textoSimples(res, http::status::method_not_allowed, "Method Not Allowed");
        res.set(http::field::allow, metodos);
    }

    // `responder` of the JSON routes: the type, the status, the value in compact JSON and a line feed.
    static void responderJson(Resposta& res, http::status st, const Json& valor) {
        res.set(http::field::content_type, "application/json");
        res.result(st);
        res.body() = compacto(valor) + "\n";
    }

    Painel& painel_;
    const std::string endereco_;  // "127.0.0.1:" + port, the only accepted host
    const std::string origem_;    // "http://" + endereco_, the only accepted POST origin
    asio::thread_pool& trabalho_;

    // The open connections and the cap; touched only on the io_context's thread.
    const size_t limite_;
    std::list<Conexao> conexoes_;
    size_t vivas_ = 0;  // connections in conexoes_ not yet closed to make room
    uint64_t fechadas_ = 0, recusadas_ = 0;
    bool avisado_ = false;
    std::chrono::steady_clock::time_point ultimoAviso_{};
};

// The port text as the listening socket takes it: decimal digits only, 0 to 65535.
bool lerPorta(const std::string& texto, uint16_t& porta) {
    if (texto.empty() || texto.size() > 5) return false;
    unsigned v = 0;
    for (char c : texto) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return false;
    porta = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

Erro servirJanela(const Ctx& ctx, const std::string& porta, Painel& painel) {
    const std::string endereco = "127.0.0.1:" + porta;
    uint16_t numero = 0;
    if (!lerPorta(porta, numero)) return Erro("listen tcp " + endereco + ": porta inválida");

    // Declared in this order so that teardown runs backwards: the io_context (and with it every
    // pending connection) goes first, then the server object its coroutines point to, then the pool.
    Erro falha;
    asio::thread_pool trabalho(kFiosTrabalho);
    Servidor servidor(painel, porta, trabalho, limiteDeConexoes());
    asio::io_context ioc(1);

    tcp::acceptor acc(ioc);
    tcp::endpoint ponto(asio::ip::make_address_v4("127.0.0.1"), numero);
    beast::error_code ec;
    acc.open(ponto.protocol(), ec);
#ifndef _WIN32
    // Lets a restarted agent listen while old connections linger in TIME_WAIT. On Windows the same
    // option would let a second socket take a port that is in use, so it is left off there.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acc.bind(ponto, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Erro("listen tcp " + endereco + ": " + ec.message());

    asio::co_spawn(ioc,
                   servidor.aceitar(std::move(acc),
                                    [&](Erro e) {
                                        falha = std::move(e);
                                        ioc.stop();
                                    }),
                   logarExcecao);

    auto parada = std::make_shared<Parada>();
    parada->ioc = &ioc;
    uint64_t aviso = ctx->aoTerminar([parada] { parada->parar(); });
    ioc.run();
    ctx->removerAviso(aviso);
    {
        std::lock_guard l(parada->mu);
        parada->ioc = nullptr;
    }
    // Operations still running on the pool complete into the stopped io_context; both are torn
    // down only after they have finished.
    trabalho.join();
    if (falha) return falha;
    if (Erro e = ctx->erro()) return e;
    return Erro("servidor da janela parou");
}

}  // namespace voq::local
