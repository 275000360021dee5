#include "encontro/servidor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "comum/json.h"
#include "comum/log.h"
#include "comum/segredo.h"
#include "encontro/cadastro.h"

namespace voq::encontro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so an ordinary
// disconnect is handled where it occurs and does not reach aoTerminar.
constexpr auto kComTupla = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaiorMensagem = 1 << 20;  // the agent refuses anything longer
constexpr size_t kFilaMaxima = 8 << 20;     // bytes queued for one slow peer before we drop it
constexpr size_t kSessoesPorControle = 32;  // oldest forgotten beyond this
constexpr size_t kMaiorCorpoHttp = 64 * 1024;

// Completion of every detached coroutine: nothing here should throw, but if something does the
// server keeps serving and says what happened.
void aoTerminar(std::exception_ptr e) {
    // A null pointer means the coroutine ended normally.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logar(std::string("voq-encontro: ") + x.what());
    } catch (...) {
        logar("voq-encontro: exceção desconhecida");
    }
}

// Texts the controller page shows as they are.
namespace textos {
constexpr const char* kInvalida = "mensagem inválida";
constexpr const char* kDesconhecido = "pedido desconhecido";
constexpr const char* kEntreAntes = "entre com o seu aparelho primeiro";
constexpr const char* kLoginRecusado = "aparelho ou senha desconhecidos";
constexpr const char* kPCDesconhecido = "PC desconhecido";
constexpr const char* kOutraConta = "este PC não é da sua conta";
constexpr const char* kForaDoAr = "o PC está fora do ar";
constexpr const char* kSessaoDesconhecida = "sessão desconhecida";
constexpr const char* kGrandeDemais = "mensagem grande demais";
constexpr const char* kListaInvalida = "lista inválida";
constexpr const char* kMacInvalido = "MAC inválido";
constexpr const char* kJaPareado = "este PC já está pareado com a sua conta";
constexpr const char* kPareadoOutraConta = "este PC já está pareado com outra conta";
}  // namespace textos

// The lookup is case-sensitive; an extension missing from the table is served as plain bytes.
std::string tipoDoArquivo(const std::filesystem::path& p) {
    static const std::map<std::string, std::string> tipos = {{".html", "text/html; charset=utf-8"},
                                                             {".js", "text/javascript; charset=utf-8"},
                                                             {".css", "text/css; charset=utf-8"},
                                                             {".json", "application/json"},
                                                             {".png", "image/png"},
                                                             {".svg", "image/svg+xml"},
                                                             {".ico", "image/x-icon"},
                                                             {".wasm", "application/wasm"}};
    auto it = tipos.find(p.extension().string());
    return it == tipos.end() ? "application/octet-stream" : it->second;
}

// Maps a request path to a file of the page folder. Only plain names are accepted (letters,
// digits, "-", "_", "." not first), so no path can leave the folder or reach a hidden file.
std::optional<std::filesystem::path> arquivoDaPagina(const std::filesystem::path& pasta,
                                                     std::string_view alvo) {
    if (pasta.empty() || alvo.empty() || alvo[0] != '/') return std::nullopt;
    alvo.remove_prefix(1);
    if (alvo.empty()) alvo = "index.html";
    std::filesystem::path p = pasta;
    size_t ini = 0;
    // The <= gives a trailing slash one more, empty part, which is refused: for "/a/" the parts
    // are "a" and "", and the result is empty. "/" alone has become index.html by now.
    while (ini <= alvo.size()) {
        size_t fim = alvo.find('/', ini);
        if (fim == std::string_view::npos) fim = alvo.size();
        std::string_view parte = alvo.substr(ini, fim - ini);
        if (parte.empty() || parte[0] == '.') return std::nullopt;
        for (unsigned char c : parte)
            if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return std::nullopt;
        p /= std::string(parte);
        ini = fim + 1;
    }
    std::error_code ec;
    // A folder or a missing file gives the same empty result as a refused name, so servirPagina
    // answers all of them alike.
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

}  // namespace

// One WebSocket peer: a PC or a controller. Everything runs on the server's single thread.
struct Conexao : std::enable_shared_from_this<Conexao> {
    // Instances must be owned by a shared_ptr, because enviar calls shared_from_this.
    explicit Conexao(beast::tcp_stream s) : ws(std::move(s)), eco(ws.get_executor()) {}

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer eco;  // PCs only
    bool ehPC = false;
    std::string pc;                 // PC: its number
    std::string ap, conta, nome;    // controller: the device it entered as (empty until then)
    std::deque<std::string> saida;  // whole messages waiting to be written, in order
    // Sum of the sizes in saida: enviar adds to it, and escrever subtracts once a message has been
    // written.
    size_t naFila = 0;
    // True while an escrever coroutine exists. Beast allows only one write at a time on a stream,
    // so a second one must not start.
    bool escrevendo = false;
    // Set once by fechar and not cleared; it stops enviar, escrever and ecoar.
    bool fechada = false;

    // Queues one text message. False when it is too long to send or the peer is gone.
    bool enviar(std::string texto) {
        if (fechada || texto.size() > kMaiorMensagem) return false;
        if (naFila + texto.size() > kFilaMaxima) {
            fechar();  // a peer that reads nothing must not grow our memory without end
            return false;
        }
        naFila += texto.size();
        saida.push_back(std::move(texto));
        // A running writer picks up the new message by itself. The flag is set before the spawn,
        // so another enviar call cannot start a second writer before the first gets going.
        if (!escrevendo) {
            escrevendo = true;
            asio::co_spawn(ws.get_executor(), escrever(shared_from_this()), aoTerminar);
        }
        return true;
    }
    bool enviar(const Json& j) { return enviar(compacto(j)); }

    // Holds its own shared_ptr, so the connection outlives the write even if its read loop has
    // ended.
    static asio::awaitable<void> escrever(std::shared_ptr<Conexao> c) {
        while (!c->saida.empty() && !c->fechada) {
            // The message stays at the front of the deque during the write, because the buffer
            // points into it; push_back from enviar does not move it.
            auto [ec, n] = co_await c->ws.async_write(asio::buffer(c->saida.front()), kComTupla);
            if (ec) {
                c->fechar();
                break;
            }
            c->naFila -= c->saida.front().size();
            c->saida.pop_front();
        }
        // Nothing suspends between the last test of saida and this line, so no message can be
        // queued in between and left without a writer.
        c->escrevendo = false;
    }

    // Abrupt close: the read loop then ends and cleans up.
    void fechar() {
        if (fechada) return;
        fechada = true;
        eco.cancel();
        beast::get_lowest_layer(ws).close();
    }
};

struct Sessao {
    std::string pc;
    std::string ap;  // set from the controller's login, never from what it sends
    // Weak, so a session does not keep a departed controller's connection alive; lock() then gives
    // null.
    std::weak_ptr<Conexao> controle;
    // Taken from Nucleo::contador; the smallest value marks the oldest session.
    uint64_t ordem = 0;
};

// A pending pairing request, until the PC answers "pareado".
struct Pedido {
    std::string conta;
    std::string lista;
};

struct Encontro::Nucleo {
    explicit Nucleo(Opcoes o, Cadastro c) : opcoes(std::move(o)), cad(std::move(c)), aceitador(ioc) {}

    asio::io_context ioc{1};  // first member: destroyed last, after everything bound to it
    Opcoes opcoes;
    Cadastro cad;
    tcp::acceptor aceitador;
    std::map<std::string, std::shared_ptr<Conexao>> pcsOnline;  // PC number → its connection
    // Includes controllers that have not logged in yet; their conta is empty.
    std::set<std::shared_ptr<Conexao>> controles;
    std::map<std::string, Sessao> sessoes;  // "s" → session
    std::map<std::string, Pedido> pedidos;  // PC number → pending pairing
    uint64_t contador = 0;

    // A failed write is only logged: the change remains in memory and goes into the next save.
    void salvar() {
        if (Erro e = cad.salvar()) logar("voq-encontro: " + e.texto());
    }

    // The raw pointer is meant for immediate use; do not keep it across a co_await, after which
    // the connection may be gone.
    Conexao* online(const std::string& pc) {
        auto it = pcsOnline.find(pc);
        return it == pcsOnline.end() ? nullptr : it->second.get();
    }

    void paraConta(const std::string& conta, const Json& msg) {
        // Controllers that have not logged in have an empty account too, so without this test a
        // message about an unpaired PC would reach them.
        if (conta.empty()) return;
        std::string texto = compacto(msg);
        for (const auto& c : controles)
            if (c->conta == conta) c->enviar(texto);
    }

    // Tells the PC's account that it came online (its hello) or went offline (its link closed).
    void avisarLigado(const PCCadastrado& pc, bool ligado) {
        paraConta(pc.conta, objeto({{"t", "pc"}, {"pc", pc.id}, {"online", ligado}}));
    }

    // ---- accepting and HTTP ----

    asio::awaitable<void> aceitar() {
        for (;;) {
            auto [ec, sock] = co_await aceitador.async_accept(kComTupla);
            if (ec) {
                // A closed acceptor ends the loop; any other error concerns a single incoming
                // connection, and accepting goes on.
                if (ec == asio::error::operation_aborted || !aceitador.is_open()) co_return;
                continue;
            }
            asio::co_spawn(ioc, atender(beast::tcp_stream(std::move(sock))), aoTerminar);
        }
    }

    // Serves one TCP connection: HTTP requests in turn while keep-alive lasts, or a single
    // upgrade, after which the WebSocket code owns the stream.
    asio::awaitable<void> atender(beast::tcp_stream stream) {
        // Declared outside the loop because a read may already hold the start of the next request.
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(kMaiorCorpoHttp);
            // Covers both the wait for the next request and the reading of it, so an idle
            // keep-alive connection ends after 30 seconds.
            stream.expires_after(30s);
            auto [ec, n] = co_await http::async_read(stream, buf, parser, kComTupla);
            if (ec) co_return;
            http::request<http::string_body> req = parser.release();
            // A view into req, so it must not be used once req has been moved into one of the
            // WebSocket coroutines. The next line drops the query string.
            std::string_view alvo(req.target().data(), req.target().size());
            alvo = alvo.substr(0, alvo.find('?'));

            if (websocket::is_upgrade(req)) {
                stream.expires_never();  // the WebSocket keeps its own timers
                if (alvo == "/pc") {
                    // Checked before the handshake, so a PC with bad credentials gets an ordinary
                    // 401 response and never becomes a WebSocket peer.
                    PCCadastrado* pc = cad.autenticarPC(std::string_view(req[http::field::authorization]));
                    if (!pc) {
                        co_await responder(stream, req, http::status::unauthorized, "não autorizado\n",
                                           "text/plain; charset=utf-8");
                        stream.close();
                        co_return;
                    }
                    // The number is copied into the coroutine's own parameter, which does not
                    // depend on the record.
                    co_await conectarPC(std::move(stream), std::move(req), pc->id);
                } else if (alvo == "/controle") {
                    co_await conectarControle(std::move(stream), std::move(req));
                } else {
                    co_await responder(stream, req, http::status::not_found, "não encontrado\n",
                                       "text/plain; charset=utf-8");
                }
                co_return;
            }

            bool seguir = req.keep_alive();
            if (alvo == "/pc/novo") {
                if (req.method() != http::verb::post)
                    co_await responder(stream, req, http::status::method_not_allowed, "use POST\n",
                                       "text/plain; charset=utf-8");
                else
                    co_await responder(stream, req, http::status::ok, compacto(registrarPC(req.body())),
                                       "application/json");
            } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
                co_await servirPagina(stream, req, alvo);
            } else {
                co_await responder(stream, req, http::status::not_found, "não encontrado\n",
                                   "text/plain; charset=utf-8");
            }
            if (!seguir) break;
        }
        beast::error_code ec;
        // Closes only the sending side, telling the client that no further response will come.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::awaitable<void> responder(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                    http::status status, std::string corpo, const std::string& tipo) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::server, "voq-encontro");
        res.set(http::field::content_type, tipo);
        res.set(http::field::cache_control, "no-store");
        if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
        // A 401 also ends the connection, whatever the client asked for.
        res.keep_alive(req.keep_alive() && status != http::status::unauthorized);
        bool cabeca = req.method() == http::verb::head;
        res.body() = std::move(corpo);
        res.prepare_payload();
        // For HEAD the body is cleared after prepare_payload, so Content-Length still gives the
        // size a GET would return.
        if (cabeca) res.body().clear();
        stream.expires_after(30s);
        co_await http::async_write(stream, res, kComTupla);
    }

    asio::awaitable<void> servirPagina(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                       std::string_view alvo) {
        auto arquivo = arquivoDaPagina(opcoes.pagina, alvo);
        std::ifstream f;
        if (arquivo) f.open(*arquivo, std::ios::binary);
        // arquivo is tested first because an ifstream that was never opened does not report
        // failure.
        if (!arquivo || !f) {
            co_await responder(stream, req, http::status::not_found, "não encontrado\n",
                               "text/plain; charset=utf-8");
            co_return;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        co_await responder(stream, req, http::status::ok, ss.str(), tipoDoArquivo(*arquivo));
    }

    // POST /pc/novo {"tipo":"pc","nome","mac"} → {"id","token"}. The body is informative only.
    Json registrarPC(const std::string& corpo) {
        std::string nome, mac;
        if (auto j = analisarJson(corpo); j && j->is_object()) {
            (void)lerTexto(*j, "nome", nome);  // the body is informative only
            (void)lerTexto(*j, "mac", mac);
        }
        // A body that is not a JSON object still registers a PC, with blank name and MAC. The cuts
        // at 200 and 64 bytes bound what is stored.
        auto novo = cad.novoPC(nome.substr(0, 200), mac.substr(0, 64));
        salvar();
        logar("voq-encontro: PC registrado " + novo.id + " (" + nome + ")");
        // The only time the token leaves the server; the log line above carries just the number
        // and name.
        return objeto({{"id", novo.id}, {"token", novo.token}});
    }

    // ---- PCs ----

    asio::awaitable<void> conectarPC(beast::tcp_stream stream, http::request<http::string_body> req,
                                     std::string pc) {
        auto c = std::make_shared<Conexao>(std::move(stream));
        c->ehPC = true;
        c->pc = pc;
        websocket::stream_base::timeout t{};
        t.handshake_timeout = 20s;
        t.idle_timeout = 90s;  // the agent writes "ping" every 25 s
        // Beast sends a ping of its own when the link has been quiet for half the idle time, so
        // only a peer that gives no sign of life is dropped.
        t.keep_alive_pings = true;
        c->ws.set_option(t);
        // A longer message fails the read and so ends the connection.
        c->ws.read_message_max(kMaiorMensagem);
        c->ws.text(true);
        auto [ec] = co_await c->ws.async_accept(req, kComTupla);
        if (ec) co_return;

        // A newer connection of the same PC wins (the old one is usually a dead link).
        if (auto velha = pcsOnline.find(pc); velha != pcsOnline.end()) velha->second->fechar();
        // Entered only after the handshake succeeded, so online() does not return a half-open
        // connection.
        pcsOnline[pc] = c;
        logar("voq-encontro: PC conectado " + pc);
        asio::co_spawn(ioc, ecoar(c), aoTerminar);

        beast::flat_buffer buf;
        for (;;) {
            auto [erro, n] = co_await c->ws.async_read(buf, kComTupla);
            if (erro) break;
            std::string texto = beast::buffers_to_string(buf.data());
            // Without this the next message would be appended to the one just handled.
            buf.consume(buf.size());
            tratarPC(*c, texto);
        }
        // Also ends ecoar and the writer, which hold their own references to the connection.
        c->fechar();
        // When a newer connection has taken the place, the old coroutine finds a different pointer
        // here and leaves quietly; otherwise it would remove the new link and report the PC as
        // offline.
        if (auto it = pcsOnline.find(pc); it != pcsOnline.end() && it->second == c) {
            pcsOnline.erase(it);
            logar("voq-encontro: PC desconectado " + pc);
            if (PCCadastrado* p = cad.pc(pc)) avisarLigado(*p, false);
        }
    }

    asio::awaitable<void> ecoar(std::shared_ptr<Conexao> c) {
        while (!c->fechada) {
            c->eco.expires_after(opcoes.eco);
            auto [ec] = co_await c->eco.async_wait(kComTupla);
            // A cancelled wait gives an error; fechada covers a timer that had already expired
            // when fechar ran.
            if (ec || c->fechada) co_return;
            c->enviar(std::string(R"({"t":"eco"})"));
        }
    }

    void tratarPC(Conexao& c, const std::string& texto) {
        auto j = analisarJson(texto);
        if (!j || !j->is_object()) return;  // "ping" and anything else that is not an envelope
        PCCadastrado* pc = cad.pc(c.pc);
        // Each handler call looks the record up again by number.
        if (!pc) return;
        std::string t;
        (void)lerTexto(*j, "t", t);  // of another type: no case below matches

        if (t == "oi") {
            (void)lerTexto(*j, "nome", pc->nome);  // a mistyped name or MAC keeps the old one
            (void)lerTexto(*j, "mac", pc->mac);
            // -1 means "not reported": a missing or mistyped number leaves the pairing alone,
            // whereas a reported 0 reaches confirmarV and drops it.
            int64_t v = -1;
            if (!lerInteiro(*j, "v", v) && v >= 0) {
                // Copied first, because confirmarV may clear it and the former account still has
                // to be told.
                std::string conta = pc->conta;
                cad.confirmarV(*pc, v);
                if (!conta.empty() && pc->conta.empty())
                    paraConta(conta, objeto({{"t", "soltou"}, {"pc", pc->id}}));
            }
            salvar();
            // Acknowledges the hello: from here on the PC is reachable under this connection.
            c.enviar(std::string(R"({"t":"eco"})"));
            avisarLigado(*pc, true);
        } else if (t == "pareado") {
            bool sim = false;
            (void)lerLogico(*j, "sim", sim);  // mistyped: a refusal
            auto it = pedidos.find(pc->id);
            if (it == pedidos.end()) return;
            // Moved out before the erase destroys it. The request is used up by a yes or a no, so
            // a repeated "pareado" finds nothing and is ignored.
            Pedido pedido = std::move(it->second);
            pedidos.erase(it);
            if (sim) {
                // Account and list come from the stored request, not from the PC's message.
                cad.parear(*pc, pedido.conta, pedido.lista);
                salvar();
            }
            paraConta(pedido.conta, objeto({{"t", "pareado"}, {"pc", pc->id}, {"sim", sim}}));
        } else if (t == "soltou") {
            // Saved before soltar empties it. If the PC was already unpaired this is blank and
            // paraConta sends nothing.
            std::string conta = pc->conta;
            cad.soltar(*pc);
            salvar();
            paraConta(conta, objeto({{"t", "soltou"}, {"pc", pc->id}}));
        } else if (t == "aviso") {
            std::string titulo, txt;
            bool avisa = false;
            (void)lerTexto(*j, "titulo", titulo);  // the notice is passed on as it came
            (void)lerTexto(*j, "texto", txt);
            (void)lerLogico(*j, "avisa", avisa);
            paraConta(pc->conta, objeto({{"t", "aviso"},
                                         {"pc", pc->id},
                                         {"nome", pc->nome},
                                         {"titulo", titulo},
                                         {"texto", txt},
                                         {"avisa", avisa}}));
        } else if (t == "s") {
            std::string s;
            (void)lerTexto(*j, "s", s);  // mistyped: no such session
            const Json* m = membro(*j, "m");
            auto it = sessoes.find(s);
            // Only the PC the session was opened to may answer in it.
            if (it == sessoes.end() || it->second.pc != pc->id || !m) return;
            if (auto ctl = it->second.controle.lock())
                ctl->enviar(objeto({{"t", "s"}, {"s", s}, {"pc", pc->id}, {"m", *m}}));
            std::string tipo;
            if (m->is_object()) (void)lerTexto(*m, "t", tipo);  // mistyped: not the end
            // A session ends here, when its controller disconnects, or when that controller opens
            // too many. A "fim" from the controller is only relayed.
            if (tipo == "fim") sessoes.erase(it);
        }
    }

    // ---- controllers ----

    asio::awaitable<void> conectarControle(beast::tcp_stream stream, http::request<http::string_body> req) {
        auto c = std::make_shared<Conexao>(std::move(stream));
        c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        c->ws.read_message_max(kMaiorMensagem);
        c->ws.text(true);
        auto [ec] = co_await c->ws.async_accept(req, kComTupla);
        if (ec) co_return;
        controles.insert(c);

        beast::flat_buffer buf;
        for (;;) {
            auto [erro, n] = co_await c->ws.async_read(buf, kComTupla);
            if (erro) break;
            std::string texto = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            tratarControle(*c, texto);
        }
        c->fechar();
        controles.erase(c);
        // Drops this controller's sessions, along with any whose controller has already gone.
        std::erase_if(sessoes, [&](const auto& par) {
            auto dono = par.second.controle.lock();
            return !dono || dono == c;
        });
    }

    // Answers carry the request's "ref", when it had one, so a client can match them.
    struct Resposta {
        Conexao& c;
        std::string pedido;
        // Points into the parsed request in tratarControle, so a Resposta must not outlive that
        // call.
        const Json* ref;
        void operator()(Json msg) const {
            // Copied back unchanged, whatever JSON type the client chose.
            if (ref) msg["ref"] = *ref;
            c.enviar(msg);
        }
        void erro(const std::string& texto) const {
            (*this)(objeto({{"t", "erro"}, {"pedido", pedido}, {"texto", texto}}));
        }
        void ok() const { (*this)(objeto({{"t", "ok"}, {"pedido", pedido}})); }
    };

    // The PC named in "pc", when it belongs to the caller's account and is online. Otherwise the
    // caller has been told why and the result is empty.
    struct Alvo {
        PCCadastrado* pc = nullptr;
        // Set only together with pc, so testing the Alvo covers both pointers.
        Conexao* con = nullptr;
        explicit operator bool() const { return con != nullptr; }
    };
    Alvo pcDaConta(Conexao& c, const Json& msg, const Resposta& r) {
        std::string id;
        (void)lerTexto(msg, "pc", id);  // mistyped: no such PC, refused below
        PCCadastrado* pc = cad.pc(id);
        // The first reason that applies is reported. The caller is logged in and so has a
        // non-empty account, which means an unpaired PC counts as belonging to another one.
        const char* recusa = !pc                    ? textos::kPCDesconhecido
                             : pc->conta != c.conta ? textos::kOutraConta
                             : !online(id)          ? textos::kForaDoAr
                                                    : nullptr;
        if (recusa) {
            r.erro(recusa);
            return {};
        }
        return {pc, online(id)};
    }

    void tratarControle(Conexao& c, const std::string& texto) {
        auto j = analisarJson(texto);
        Resposta r{c, "", nullptr};
        if (!j || !j->is_object()) return r.erro(textos::kInvalida);
        (void)lerTexto(*j, "t", r.pedido);  // mistyped: refused as unknown below
        r.ref = membro(*j, "ref");
        // An alias of r.pedido: the request type is also what errors and confirmations repeat to
        // the client.
        const std::string& t = r.pedido;

        if (t == "cadastrar") {
            // Logged in already: the new device joins the same account (a second passkey).
            auto novo = cad.cadastrar(*j, c.conta);
            if (!novo) return r.erro(novo.erro().texto());
            salvar();
            const AparelhoCadastrado& a = *novo->ap;
            // Only a connection not yet logged in takes on the new device; one adding a second
            // device keeps its own identity.
            if (c.ap.empty()) c.ap = a.id, c.conta = a.conta, c.nome = a.nome;
            logar("voq-encontro: aparelho cadastrado " + a.id + " (" + a.nome + ")");
            return r(objeto({{"t", "cadastrado"},
                             {"ap", a.id},
                             {"conta", a.conta},
                             {"nome", a.nome},
                             {"token", novo->token}}));
        }
        if (t == "entrar") {
            std::string ap, token;
            (void)lerTexto(*j, "ap", ap);  // mistyped: the login is refused
            (void)lerTexto(*j, "token", token);
            AparelhoCadastrado* a = cad.entrar(ap, token);
            if (!a) return r.erro(textos::kLoginRecusado);
            // A later login on the same connection replaces the identity, while sessions already
            // open keep the "ap" they were opened with.
            c.ap = a->id, c.conta = a->conta, c.nome = a->nome;
            return r(objeto({{"t", "entrou"}, {"ap", a->id}, {"conta", a->conta}, {"nome", a->nome}}));
        }
        // Everything below may assume that c.ap and c.conta are filled in.
        if (c.ap.empty()) return r.erro(textos::kEntreAntes);

        if (t == "conta") {
            Json aps = Json::array(), pcs = Json::array();
            for (const auto* a : cad.aparelhosDaConta(c.conta))
                aps.push_back(objeto(
                    {{"id", a->id}, {"nome", a->nome}, {"cred", a->cred}, {"pub", a->pub}, {"alg", a->alg}}));
            // Lists offline PCs as well; "lista" carries the full text of the newest list, or is
            // blank without one.
            for (const auto* pc : cad.pcsDaConta(c.conta))
                pcs.push_back(objeto({{"pc", pc->id},
                                      {"nome", pc->nome},
                                      {"mac", pc->mac},
                                      {"online", online(pc->id) != nullptr},
                                      {"lista", pc->listaAtual() ? *pc->listaAtual() : std::string()}}));
            return r(
                objeto({{"t", "conta"}, {"conta", c.conta}, {"ap", c.ap}, {"aparelhos", aps}, {"pcs", pcs}}));
        }
        if (t == "parear") {
            std::string id;
            (void)lerTexto(*j, "pc", id);  // mistyped: no such PC, refused below
            // pcDaConta does not fit here, since a PC waiting to be paired belongs to no account
            // yet.
            PCCadastrado* pc = cad.pc(id);
            if (!pc) return r.erro(textos::kPCDesconhecido);
            // The PC refuses a request while it holds a list; say why instead of a bare "no".
            if (!pc->conta.empty())
                return r.erro(pc->conta == c.conta ? textos::kJaPareado : textos::kPareadoOutraConta);
            Conexao* destino = online(id);
            if (!destino) return r.erro(textos::kForaDoAr);
            // The same text is sent now and stored on acceptance, even if the account gains a
            // device in between.
            Pedido p{c.conta, cad.primeiraLista(c.conta)};
            if (!destino->enviar(objeto({{"t", "parear"}, {"de", c.nome}, {"lista", p.lista}})))
                return r.erro(textos::kGrandeDemais);
            // Stored only after the message was queued, so a failed attempt leaves an earlier
            // request standing.
            pedidos[id] = std::move(p);  // a newer request replaces the pending one, as on the PC
            // Confirms only that the request was passed on; the PC's decision reaches the whole
            // account later as "pareado".
            return r.ok();
        }
        if (t == "lista") {
            Alvo alvo = pcDaConta(c, *j, r);
            if (!alvo) return;
            PCCadastrado* pc = alvo.pc;
            std::string json;
            Json ass = Json::object();
            bool ok = !lerTexto(*j, "json", json) && !json.empty();
            const Json* a = membro(*j, "ass");
            for (const char* k : {"id", "ad", "cd", "sig"}) {
                std::string v;
                // All four members must be non-empty text. After the first failure the rest are
                // not read, and the request is refused below.
                ok = ok && a && !lerTexto(*a, k, v) && !v.empty();
                ass[k] = v;
            }
            auto lista = analisarJson(json);
            if (!ok || !lista || !lista->is_object()) return r.erro(textos::kListaInvalida);
            // The text goes out exactly as received; the parsed form served only to check that it
            // is an object.
            if (!alvo.con->enviar(objeto({{"t", "lista"}, {"json", json}, {"ass", ass}})))
                return r.erro(textos::kGrandeDemais);
            // Recorded before the PC has judged the change. If it refuses, the number in its next
            // "oi" makes confirmarV roll the history back.
            cad.listaEnviada(*pc, json);
            salvar();
            return r.ok();
        }
        if (t == "soltar") {
            Alvo alvo = pcDaConta(c, *j, r);
            if (!alvo) return;
            PCCadastrado* pc = alvo.pc;
            alvo.con->enviar(objeto({{"t", "soltar"}}));
            std::string conta = pc->conta;
            // Forgotten without waiting for the PC. A "soltou" it sends afterwards finds no
            // account and so notifies nobody.
            cad.soltar(*pc);
            salvar();
            paraConta(conta, objeto({{"t", "soltou"}, {"pc", pc->id}}));
            return r.ok();
        }
        if (t == "acordar") {
            Alvo alvo = pcDaConta(c, *j, r);
            if (!alvo) return;
            std::string mac;
            (void)lerTexto(*j, "mac", mac);  // mistyped: refused as an invalid MAC below
            // Only the length is checked, 1 to 64 bytes; the text itself goes to the PC as it
            // came.
            if (mac.empty() || mac.size() > 64) return r.erro(textos::kMacInvalido);
            alvo.con->enviar(objeto({{"t", "acordar"}, {"mac", mac}}));
            return r.ok();
        }
        if (t == "abrir") {
            Alvo alvo = pcDaConta(c, *j, r);
            if (!alvo) return;
            PCCadastrado* pc = alvo.pc;
            auto eu = c.shared_from_this();
            // Bound the sessions one controller can hold open: forget its oldest.
            std::vector<std::map<std::string, Sessao>::iterator> minhas;
            for (auto it = sessoes.begin(); it != sessoes.end(); ++it)
                if (it->second.controle.lock() == eu) minhas.push_back(it);
            // With 32 open, the one with the lowest ordem goes and the new one brings the count
            // back to 32.
            if (minhas.size() >= kSessoesPorControle)
                sessoes.erase(*std::min_element(minhas.begin(), minhas.end(), [](auto a, auto b) {
                    return a->second.ordem < b->second.ordem;
                }));
            std::string s;
            do
                s = segredo(12);
            while (sessoes.count(s));
            // The PC is not told at this point; it first hears of the session when a message is
            // relayed in it.
            sessoes[s] = Sessao{pc->id, c.ap, eu, ++contador};
            return r(objeto({{"t", "aberta"}, {"pc", pc->id}, {"s", s}}));
        }
        if (t == "s") {
            std::string s;
            (void)lerTexto(*j, "s", s);  // mistyped: no such session, refused below
            auto it = sessoes.find(s);
            // Only the connection that opened the session may use it; after reconnecting, a
            // controller has to open a new one.
            if (it == sessoes.end() || it->second.controle.lock().get() != &c)
                return r.erro(textos::kSessaoDesconhecida);
            const Json* m = membro(*j, "m");
            if (!m || !m->is_object()) return r.erro(textos::kInvalida);
            // Looked up for each message, because the session names the PC by number; it therefore
            // carries on when the PC reconnects.
            Conexao* destino = online(it->second.pc);
            if (!destino) return r.erro(textos::kForaDoAr);
            // "ap" comes from the session, whatever the controller wrote.
            std::string env = compacto(objeto({{"t", "s"}, {"s", s}, {"ap", it->second.ap}, {"m", *m}}));
            // Tested here so that an oversized message gets its own error text; a false from
            // enviar below then means the link is closed or was dropped for a full queue.
            if (env.size() > kMaiorMensagem) return r.erro(textos::kGrandeDemais);
            if (!destino->enviar(std::move(env))) return r.erro(textos::kForaDoAr);
            // Success is silent: relayed messages get no "ok".
            return;
        }
        r.erro(textos::kDesconhecido);
    }

    // Must run on the io_context thread, since it walks maps the coroutines use.
    void pararTudo() {
        beast::error_code ec;
        aceitador.close(ec);
        for (auto& [id, c] : pcsOnline)
            c->fechar();
        for (auto& c : controles)
            c->fechar();
        // Makes run() return without waiting for the coroutines to wind down, which lets the
        // destructor's join finish.
        ioc.stop();
    }
};

Resultado<std::unique_ptr<Encontro>> Encontro::iniciar(const Opcoes& opcoes) {
    auto cad = Cadastro::abrir(opcoes.estado);
    if (!cad) return cad.erro();
    std::unique_ptr<Encontro> e(new Encontro);
    e->n_ = std::make_unique<Nucleo>(opcoes, std::move(*cad));
    auto& acc = e->n_->aceitador;
    beast::error_code ec;
    // Bound to loopback, so the port is not reachable directly from other machines.
    tcp::endpoint onde(asio::ip::make_address_v4("127.0.0.1"), opcoes.porta);
    acc.open(onde.protocol(), ec);
    // Each step runs only if the previous ones succeeded, so ec holds the first failure.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(onde, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Erro("voq-encontro: porta " + std::to_string(opcoes.porta) + ": " + ec.message());
    // Read back from the socket, because with port 0 the system picks the number.
    e->porta_ = acc.local_endpoint().port();
    // Queued before the thread starts; run() would return at once if it found no work.
    asio::co_spawn(e->n_->ioc, e->n_->aceitar(), aoTerminar);
    // The raw pointer is good for the thread's whole life, because the destructor joins before n_
    // is released.
    e->fio_ = std::thread([n = e->n_.get()] { n->ioc.run(); });
    return e;
}

Encontro::~Encontro() {
    // Posted, not called, so that the shutdown happens on the server's own thread. If iniciar
    // failed before starting that thread, the handler never runs and there is nothing to join.
    if (n_) asio::post(n_->ioc, [n = n_.get()] { n->pararTudo(); });
    if (fio_.joinable()) fio_.join();
}

}  // namespace voq::encontro
