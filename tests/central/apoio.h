#pragma once
// Helpers of the rendezvous-client tests: a captured log, the session side
// as the dispatcher sees it (what it was handed), and a scripted rendezvous server on loopback whose every
// answer a test chooses (registration replies, handshake refusals, silence, oversized messages).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/acesso.h"
#include "apoio/arquivo.h"
#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "central/agente.h"
#include "comum/config.h"
#include "comum/log.h"

namespace voq::teste {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The log of this process, sent to a file of its own for the test to read.
class LogCapturado {
  public:
    LogCapturado() : arquivo_(pasta_ / "log.txt") { redirecionarLog(std::fopen(arquivo_.c_str(), "w")); }
    ~LogCapturado() { redirecionarLog(nullptr); }
    std::string texto() const { return lerTudo(arquivo_); }
    bool tem(const std::string& trecho) const { return texto().find(trecho) != std::string::npos; }

  private:
    PastaTemp pasta_{"voq-central"};
    std::string arquivo_;
};

// What the session side of every AgenteTeste was handed, in order.
inline std::mutex muSinais;
inline std::vector<central::envelope> sinais;  // guarded by muSinais
inline std::vector<central::envelope> sinaisRecebidos() {
    std::lock_guard l(muSinais);
    return sinais;
}
inline void limparSinais() {
    std::lock_guard l(muSinais);
    sinais.clear();
}

// The session side: signalling is recorded, the sweep runs on a real session table (`tabela`),
// which has no engine.
class SessoesGravadas : public central::Sessoes {
  public:
    explicit SessoesGravadas(std::shared_ptr<motor::Sessoes> t) : tabela(std::move(t)) {}
    void sinal(const Ctx&, const central::envelope& e) override {
        std::lock_guard l(muSinais);
        sinais.push_back(e);
    }
    void derrubarForaDaLista() override { tabela->derrubarForaDaLista(); }
    const std::shared_ptr<motor::Sessoes> tabela;
};

// ---- Scripted rendezvous server ----

class ServidorTeste {
  public:
    struct Registro {
        int status = 200;
        std::string razao;  // empty: the standard one
        std::string corpo;
        bool pendurar = false;  // never answer
    };
    struct Aceite {
        int status = 101;       // 101 accepts the WebSocket; anything else refuses with that status
        bool pendurar = false;  // never answer the handshake
    };

    ServidorTeste() : aceitador_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        porta_ = aceitador_.local_endpoint().port();
        asio::co_spawn(ioc_, aceitar(), asio::detached);
        fio_ = std::thread([this] { ioc_.run(); });
    }
    ~ServidorTeste() {
        asio::post(ioc_, [this] {
            boost::system::error_code ec;
            aceitador_.close(ec);
            for (auto& w : todas_)
                if (auto c = w.lock()) beast::get_lowest_layer(c->ws).socket().close(ec);
            for (auto& s : pendurados_)
                s->close(ec);
            ioc_.stop();
        });
        fio_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }
    uint16_t porta() const { return porta_; }

    // Answers, chosen per call; set before the agent starts.
    std::function<Registro(const std::string& corpo)> aoRegistrar = [this](const std::string&) {
        int n = ++numeradas_;
        char id[16];
        std::snprintf(id, sizeof id, "%09d", 100000000 + n);
        return Registro{200, "", compacto(objeto({{"id", id}, {"token", "token-" + std::to_string(n)}})),
                        false};
    };
    std::function<Aceite(const std::string& autorizacao)> aoConectar = [](const std::string&) {
        return Aceite{};
    };
    std::atomic<bool> lendo{true};  // false: messages of the agent are no longer read

    // What arrived.
    std::vector<std::string> corposRegistro() { return copia(corpos_); }
    std::vector<std::string> autorizacoes() { return copia(autorizacoes_); }
    std::vector<std::string> cabecalhosRegistro() { return copia(cabecalhos_); }
    int conexoes() {
        std::lock_guard l(mu_);
        return conexoes_;
    }

    // The next message of the agent on any connection, "ping" included unless skipped; none after
    // `limite`.
    std::optional<std::string> proxima(std::chrono::milliseconds limite = 10s, bool pularPing = true) {
        std::unique_lock l(mu_);
        const auto fim = std::chrono::steady_clock::now() + limite;
        for (;;) {
            while (!recebidas_.empty()) {
                std::string m = std::move(recebidas_.front());
                recebidas_.pop_front();
                if (pularPing && m == "ping") continue;
                return m;
            }
            if (cv_.wait_until(l, fim) == std::cv_status::timeout && recebidas_.empty()) return std::nullopt;
        }
    }

    // To the agent, on the newest connection.
    void enviar(std::string texto, bool binario = false) {
        asio::post(ioc_, [this, texto = std::move(texto), binario] {
            auto c = atual_.lock();
            if (!c) return;
            c->saida.emplace_back(texto, binario);
            escrever(c);
        });
    }
    // Ends the newest connection without a closing handshake.
    void derrubar() {
        asio::post(ioc_, [this] {
            if (auto c = atual_.lock()) {
                boost::system::error_code ec;
                beast::get_lowest_layer(c->ws).socket().close(ec);
            }
        });
    }

  private:
    struct Ws {
        explicit Ws(beast::tcp_stream s) : ws(std::move(s)) {}
        websocket::stream<beast::tcp_stream> ws;
        std::deque<std::pair<std::string, bool>> saida;
        bool escrevendo = false;
    };

    template <class T>
    std::vector<T> copia(const std::vector<T>& v) {
        std::lock_guard l(mu_);
        return v;
    }

    void escrever(const std::shared_ptr<Ws>& c) {
        if (c->escrevendo || c->saida.empty()) return;
        c->escrevendo = true;
        c->ws.binary(c->saida.front().second);
        c->ws.async_write(asio::buffer(c->saida.front().first), [this, c](beast::error_code ec, size_t) {
            c->escrevendo = false;
            c->saida.pop_front();
            if (!ec) escrever(c);
        });
    }

    asio::awaitable<void> aceitar() {
        for (;;) {
            auto [ec, s] = co_await aceitador_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, atender(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> atender(tcp::socket s) {
        constexpr auto tupla = asio::as_tuple(asio::use_awaitable);
        beast::tcp_stream stream(std::move(s));
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [e1, n1] = co_await http::async_read(stream, buf, req, tupla);
        if (e1) co_return;
        if (websocket::is_upgrade(req)) {
            std::string autorizacao(req[http::field::authorization]);
            {
                std::lock_guard l(mu_);
                autorizacoes_.push_back(autorizacao);
            }
            Aceite a = aoConectar(autorizacao);
            if (a.pendurar) {
                pendurados_.push_back(std::make_shared<tcp::socket>(stream.release_socket()));
                co_return;
            }
            if (a.status != 101) {
                http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
                res.body() = "recusado";
                res.prepare_payload();
                co_await http::async_write(stream, res, tupla);
                co_return;
            }
            auto c = std::make_shared<Ws>(std::move(stream));
            c->ws.read_message_max(8 * 1024 * 1024);
            auto [e2] = co_await c->ws.async_accept(req, tupla);
            if (e2) co_return;
            {
                std::lock_guard l(mu_);
                conexoes_++;
            }
            atual_ = c;
            todas_.push_back(c);
            beast::flat_buffer entrada;
            asio::steady_timer espera(ioc_);
            for (;;) {
                while (!lendo) {
                    espera.expires_after(20ms);
                    co_await espera.async_wait(tupla);
                    if (!beast::get_lowest_layer(c->ws).socket().is_open()) co_return;
                }
                auto [e3, n3] = co_await c->ws.async_read(entrada, tupla);
                if (e3) co_return;
                std::lock_guard l(mu_);
                recebidas_.push_back(beast::buffers_to_string(entrada.data()));
                entrada.consume(entrada.size());
                cv_.notify_all();
            }
        }
        if (req.target() == "/pc/novo") {
            {
                std::lock_guard l(mu_);
                corpos_.push_back(req.body());
                std::string cab;
                for (const auto& f : req)
                    cab += std::string(f.name_string()) + "\n";
                cabecalhos_.push_back(cab);
            }
            Registro r = aoRegistrar(req.body());
            if (r.pendurar) {
                pendurados_.push_back(std::make_shared<tcp::socket>(stream.release_socket()));
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
            if (!r.razao.empty()) res.reason(r.razao);
            res.body() = r.corpo;
            res.prepare_payload();
            co_await http::async_write(stream, res, tupla);
        }
    }

    asio::io_context ioc_;
    tcp::acceptor aceitador_;
    uint16_t porta_ = 0;
    std::thread fio_;
    int numeradas_ = 0;  // server thread only
    std::weak_ptr<Ws> atual_;
    std::vector<std::weak_ptr<Ws>> todas_;
    std::vector<std::shared_ptr<tcp::socket>> pendurados_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> recebidas_;
    std::vector<std::string> corpos_, autorizacoes_, cabecalhos_;
    int conexoes_ = 0;
};

// An agent in test mode on a fresh data folder, with time limits short enough for tests.
struct AgenteTeste {
    explicit AgenteTeste(const std::string& base, const std::string& pasta) {
        config::definirBaseEncontro(base);
        auto e = estado::abrirEstado(pasta);
        EXPECT_TRUE(e.ok()) << e.erro().texto();
        est = *e;
        ag = std::make_shared<central::Agente>(est, true);
        ag->acordador = [](const std::string&) {};
        tabela = std::make_shared<motor::Sessoes>(est, ag, nullptr, ag->nomePC, true);
        sessoes = std::make_shared<SessoesGravadas>(tabela);
        ag->ligarSessoes(sessoes);
    }
    ~AgenteTeste() { parar(); }

    // `rodar` in a thread of its own, until `parar`.
    void rodar() {
        ctx = Contexto::raiz();
        fio = std::thread([this] { ag->rodar(ctx); });
    }
    void parar() {
        if (ctx) ctx->cancelar();
        if (fio.joinable()) fio.join();
    }
    bool online() { return ag->online(); }

    std::shared_ptr<estado::Estado> est;
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<motor::Sessoes> tabela;
    std::shared_ptr<SessoesGravadas> sessoes;
    Ctx ctx;
    std::thread fio;
};

}  // namespace voq::teste
