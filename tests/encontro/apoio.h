#pragma once
// Test helpers for driving voq-encontro over loopback: a blocking HTTP call, a blocking WebSocket
// peer (a fake PC or a scripted controller) and an assertion maker that signs texts with the test
// credentials' private keys, as the controller page would with a passkey.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "apoio/arquivo.h"
#include "apoio/digesto.h"
#include "comum/base64.h"
#include "comum/json.h"

namespace voq::encontro::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using voq::teste::lerFixture;
using voq::teste::lerTudo;
using voq::teste::sha256;

// Every blocking read gives up after this, so a missing message fails the test instead of hanging.
inline void limitarEspera(tcp::socket& s, int segundos = 10) {
    timeval tv{segundos, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct RespostaHttp {
    int status = 0;
    std::string corpo;
};

inline RespostaHttp pedirHttp(uint16_t porta, http::verb metodo, const std::string& alvo,
                              const std::string& corpo = "") {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), porta});
    limitarEspera(s);
    http::request<http::string_body> req{metodo, alvo, 11};
    req.set(http::field::host, "localhost");
    if (!corpo.empty()) req.set(http::field::content_type, "application/json");
    req.body() = corpo;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

// One WebSocket peer. `ler` gives the next JSON message, or null after a failure (also recorded
// as a test failure); `esperar` skips the server's {"t":"eco"} keepalives.
class Par {
  public:
    // `status` is the HTTP status of the handshake answer (101 when the upgrade succeeded).
    static std::unique_ptr<Par> abrir(uint16_t porta, const std::string& alvo,
                                      const std::string& autorizacao = "") {
        auto p = std::unique_ptr<Par>(new Par);
        p->ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), porta});
        limitarEspera(p->ws_.next_layer());
        if (!autorizacao.empty())
            p->ws_.set_option(websocket::stream_base::decorator([autorizacao](websocket::request_type& r) {
                r.set(http::field::authorization, autorizacao);
            }));
        websocket::response_type res;
        beast::error_code ec;
        p->ws_.handshake(res, "localhost:" + std::to_string(porta), alvo, ec);
        p->status = static_cast<int>(res.result_int());
        p->ws_.text(true);
        return p;
    }

    int status = 0;

    void mandar(const Json& j) { mandarTexto(compacto(j)); }
    void mandarTexto(const std::string& t) {
        beast::error_code ec;
        ws_.write(asio::buffer(t), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    Json ler() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) {
            ADD_FAILURE() << "leitura falhou: " << ec.message();
            return nullptr;
        }
        auto j = analisarJson(beast::buffers_to_string(buf.data()));
        EXPECT_TRUE(j.ok());
        return j ? *j : Json();
    }

    Json esperar(const std::string& t) {
        for (;;) {
            Json j = ler();
            if (j.is_null()) return j;
            if (j.value("t", "") == t) return j;
            // Keepalives, and the notices of a PC going on or off line, which come whenever a
            // test's PC connects or drops; a test that wants those waits for "pc" itself.
            if (j.value("t", "") != "eco" && j.value("t", "") != "pc") {
                ADD_FAILURE() << "esperava \"" << t << "\", veio " << compacto(j);
                return nullptr;
            }
        }
    }

    // True when the server ends the connection (the next read fails instead of giving a message).
    bool fechadoPeloServidor() {
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {
            ws_.read(buf, ec);
            if (ec) return ec != asio::error::would_block && ec != asio::error::try_again;
            buf.consume(buf.size());
        }
    }

  private:
    Par() : ws_(ioc_) {}
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// A test credential from tests/dados/passkeys/chaves_de_teste: its record for enrolment and its
// private key for making assertions.
struct ChaveDeTeste {
    std::string cred, pub, pkcs8;
    int alg = 0;

    static ChaveDeTeste carregar(const std::string& arquivo, int alg) {
        auto j = analisarJson(lerFixture("passkeys/chaves_de_teste/" + arquivo));
        EXPECT_TRUE(j.ok()) << arquivo;
        ChaveDeTeste c;
        c.alg = alg;
        EXPECT_FALSE(lerTexto(*j, "credentialId_b64url", c.cred)) << arquivo;
        EXPECT_FALSE(lerTexto(*j, "pub_spki_b64url", c.pub)) << arquivo;
        std::string b64;
        EXPECT_FALSE(lerTexto(*j, "privateKey_pkcs8_b64", b64)) << arquivo;
        c.pkcs8 = deBase64(b64).value_or("");
        return c;
    }

    Json registro(const std::string& id, const std::string& nome) const {
        Json r = objeto({{"t", "cadastrar"}, {"nome", nome}, {"cred", cred}, {"pub", pub}, {"alg", alg}});
        if (!id.empty()) r["id"] = id;
        return r;
    }

    // A WebAuthn assertion {"id","ad","cd","sig"} over `texto`, made as a browser at `base`
    // (origin, and relying party = its host) with user presence and verification.
    Json assinar(const std::string& texto, const std::string& base, uint32_t contador = 1) const {
        std::string host = base.substr(base.find("://") + 3);
        host = host.substr(0, host.find(':'));
        std::string ad = sha256(host);
        ad += '\x05';
        for (int i = 3; i >= 0; i--)
            ad += static_cast<char>((contador >> (8 * i)) & 0xff);
        std::string cd = compacto(objeto({{"type", "webauthn.get"},
                                          {"challenge", base64url(sha256(texto))},
                                          {"origin", base},
                                          {"crossOrigin", false}}));
        std::string assinado = ad + sha256(cd);

        const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
        EVP_PKEY* chave = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
        EXPECT_NE(chave, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t n = 0;
        std::string sig;
        if (chave && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, chave) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(assinado.data()),
                           assinado.size()) == 1) {
            sig.resize(n);
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(assinado.data()), assinado.size());
            sig.resize(n);
        }
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(chave);
        return objeto({{"id", cred}, {"ad", base64url(ad)}, {"cd", base64url(cd)}, {"sig", base64url(sig)}});
    }
};

}  // namespace voq::encontro::teste
