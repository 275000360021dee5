#pragma once
// The agent's central object: one per agent process, shared by the rendezvous loop, the page
// server and every session.
//
// Locks: `mu` guards the connection, `online`, `pedido`, `ses`, `chaves` and every session's
// `modo`. It is never held together with `Estado::mu` (release one before taking the other) and
// never across a network wait or a call into another module.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "comum/tempo.h"
#include "estado/digital.h"
#include "estado/estado.h"

namespace voq {

class Motor;  // the WebRTC engine (motor/motor.h)

// The rendezvous message record. Member order on the wire: t, s, ap, m, de, lista, json, ass, mac;
// every member but "t" is left out when empty, and "m" is embedded JSON, not a string.
struct envelope {
    std::string T;
    std::string S;
    std::string Ap;
    Json M;  // null when absent
    std::string De;
    std::string Lista;
    std::string JSON;
    assinatura Ass;
    std::string Mac;
};

// Parses one message; an error when it is not a JSON object of this shape.
Resultado<envelope> lerEnvelope(std::string_view texto);
std::string escreverEnvelope(const envelope& e);

// The pending pairing request.
struct pedido {
    std::string id;     // segredo(9): the window sends it back with the decision
    std::string de;     // who asks
    std::string lista;  // the proposed first list, exactly as received
    Instante quando;
};

// A session key that a controller may reuse for 12 hours.
struct chave {
    std::string ap;
    std::string segredo;
    Instante expira;
};

// What the agent itself needs of a live session (the sweep, the page server's state, ending all
// control). The session type of the engine derives from it.
class SessaoViva {
  public:
    virtual ~SessaoViva() = default;
    const std::string id;  // the envelope's "s"
    const std::string ap;  // the controller's device id
    std::string nome;      // device name once found; guarded by Agente::mu
    std::string modo;      // "" until an offer is accepted, then "tela" or "arquivos"; guarded by Agente::mu
    // Cancels the session's context; the session's own task then ends it and leaves `ses`.
    virtual void parar() = 0;

  protected:
    SessaoViva(std::string id_, std::string ap_) : id(std::move(id_)), ap(std::move(ap_)) {}
};

class ConexaoEncontro;  // the rendezvous WebSocket (central/encontro.cpp)

// Wake-on-LAN: broadcasts the magic packet for the MAC text; silent on every failure.
void acordar(const std::string& mac);

// The time limits of the link and of pairing requests. The defaults are the system's; tests
// shorten them (and replace the reconnect wait) so that no test sleeps real minutes.
struct Tempos {
    Duracao esperaInicial = std::chrono::seconds(1);  // first reconnect wait, doubled after each attempt
    Duracao esperaMaxima = std::chrono::seconds(30);  // cap of the reconnect wait
    Duracao vidaLonga = std::chrono::seconds(60);     // an attempt that lasted longer resets the wait
    Duracao keepalive = std::chrono::seconds(25);     // period of the "ping" text message
    Duracao silencio = std::chrono::seconds(70);      // longest wait for a server message
    Duracao orcamento = std::chrono::seconds(20);     // registration plus WebSocket handshake
    Duracao envio = std::chrono::seconds(8);          // deadline of each send
    std::chrono::system_clock::duration validadePedido = std::chrono::seconds(300);  // on the `agora()` clock
    // The reconnect wait: true when the whole time passed, false when the context ended first.
    std::function<bool(const Ctx&, Duracao)> dormir = voq::dormir;
};

class Agente : public std::enable_shared_from_this<Agente> {
  public:
    // Plain construction leaves `motor` empty; `novoAgente` also makes the engine.
    Agente(std::shared_ptr<Estado> est, bool dev);
    ~Agente();

    const std::shared_ptr<Estado> est;
    std::shared_ptr<Motor> motor;
    const std::string nomePC;
    const bool dev;

    std::mutex mu;
    std::shared_ptr<ConexaoEncontro> ws;                     // guarded by mu
    bool online = false;                                     // guarded by mu
    std::shared_ptr<voq::pedido> pedido;                     // guarded by mu
    std::map<std::string, std::shared_ptr<SessaoViva>> ses;  // guarded by mu
    std::map<std::string, chave> chaves;                     // guarded by mu

    // Set before `rodar` starts and read-only afterwards.
    Tempos tempos;
    // Runs a wake request ("acordar"); tests put a recorder here so no broadcast leaves them.
    std::function<void(const std::string&)> acordador = acordar;

    // True while `p` is younger than `tempos.validadePedido` on the `agora()` clock (the window
    // shows it and `decidir` accepts it only then). Takes no lock: `p` is the caller's copy.
    bool pedidoVigente(const voq::pedido& p) const;

    // Test seam: when set, `mandar` hands every value to it first (before sending, also offline).
    // Set once before the agent starts working; never changed afterwards.
    std::function<void(const Json&)> espiao;

    // Rendezvous link (central/).
    void rodar(const Ctx& ctx);
    Erro registrar(const Ctx& ctx);
    Erro conectar(const Ctx& ctx);
    Erro mandar(const Json& valor);
    Erro cru(std::string_view bytes);
    Erro aviso(const std::string& titulo, const std::string& texto, bool avisa);

    // Server messages, pairing and withdrawal (central/).
    void tratar(const Ctx& ctx, const envelope& e);
    Erro decidir(const std::string& id, bool autorizar);
    Erro soltar();
    void derrubarForaDaLista();

    // Session signalling (motor/sessao.cpp).
    void sinal(const Ctx& ctx, const envelope& e);

    // Local page server (local/).
    Erro servirJanela(const Ctx& ctx, const std::string& porta);
    void encerrarTudo();
};

// Makes the agent with its engine (defined apart from the rest so that code which only needs the
// agent does not pull in the engine).
std::shared_ptr<Agente> novoAgente(std::shared_ptr<Estado> est, bool dev);

// The MAC text (six upper-case hex pairs joined by ":") of the adapter through which the PC reaches
// the Internet, or empty.
std::string placaDeRede();

}  // namespace voq
