#pragma once
// The agent's link to the rendezvous server: registration, the WebSocket loop, the dispatcher of
// server messages, pairing and withdrawal. One per agent process; the composition root
// (sistema/servir.cpp) makes it and hands it the session side through `Sessoes`.
//
// Locks: `mu_` guards the connection, `online_` and `pedido_`. It is never held together with
// `Estado::mu` (release one before taking the other) and never across a network wait or a call
// into another module (the session side has a lock of its own).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "comum/tarefas.h"
#include "comum/tempo.h"
#include "estado/digital.h"
#include "estado/estado.h"

namespace voq::central {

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
    estado::assinatura Ass;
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

}  // namespace voq::central

namespace voq::teste {
struct AcessoAgente;  // tests' view of the private state (tests/apoio/acesso.h)
}

namespace voq::central {

// What the session side may use of the rendezvous link. `Agente` is one; tests record instead.
class Encontro {
  public:
    virtual ~Encontro() = default;
    // Sends one JSON value as a text message; fails while offline.
    virtual Erro mandar(const Json& valor) = 0;
    // A notice for the controller's account ("aviso").
    virtual Erro aviso(const std::string& titulo, const std::string& texto, bool avisa) = 0;
};

// What the agent hands to the session side (the engine module implements it).
class Sessoes {
  public:
    virtual ~Sessoes() = default;
    // A session signalling envelope ("t":"s"). Returns at once; the session runs on its own task.
    virtual void sinal(const Ctx& ctx, const envelope& e) = 0;
    // Ends the sessions, and drops the keys, of devices no longer on the current list.
    virtual void derrubarForaDaLista() = 0;
};

class Agente : public Encontro {
  public:
    Agente(std::shared_ptr<estado::Estado> est, bool dev);
    ~Agente() override;

    const std::shared_ptr<estado::Estado> est;
    const std::string nomePC;
    const bool dev;

    // Set before `rodar` starts and read-only afterwards.
    Tempos tempos;
    // Runs a wake request ("acordar"); tests put a recorder here so no broadcast leaves them.
    std::function<void(const std::string&)> acordador = acordar;
    // Test seam: when set, `mandar` hands every value to it first (before sending, also offline).
    // Set once before the agent starts working; never changed afterwards.
    std::function<void(const Json&)> espiao;

    // The session side; set once by the composition root before `rodar`. Held weakly: the session
    // side holds the agent (its link), and whoever composed the two keeps both. Without it session
    // signalling is dropped.
    void ligarSessoes(const std::shared_ptr<Sessoes>& s);

    // True while `p` is younger than `tempos.validadePedido` on the `agora()` clock (the window
    // shows it and `decidir` accepts it only then). Takes no lock: `p` is the caller's copy.
    bool pedidoVigente(const central::pedido& p) const;
    // Copies under the lock, for the page server's state record.
    bool online() const;
    std::shared_ptr<const central::pedido> pedido() const;

    // Rendezvous link (encontro.cpp).
    void rodar(const Ctx& ctx);
    Erro registrar(const Ctx& ctx);
    Erro conectar(const Ctx& ctx);
    Erro mandar(const Json& valor) override;
    Erro cru(std::string_view bytes);
    Erro aviso(const std::string& titulo, const std::string& texto, bool avisa) override;

    // Server messages, pairing and withdrawal (pareamento.cpp).
    void tratar(const Ctx& ctx, const envelope& e);
    Erro decidir(const std::string& id, bool autorizar);
    Erro soltar();

    // The link's own bookkeeping (encontro.cpp): `c` is up and online; `c` is gone (a newer
    // connection is left alone).
    void ficarOnline(std::shared_ptr<ConexaoEncontro> c);
    void ficarOffline(const std::shared_ptr<ConexaoEncontro>& c);

  private:
    friend struct teste::AcessoAgente;
    void derrubarForaDaLista();

    mutable std::mutex mu_;
    std::shared_ptr<ConexaoEncontro> ws_;      // guarded by mu_
    bool online_ = false;                      // guarded by mu_
    std::shared_ptr<central::pedido> pedido_;  // guarded by mu_
    std::weak_ptr<Sessoes> sessoes_;           // set once before the agent starts working
    // The short tasks of the dispatcher (the pairing window's start, wake requests). Last member:
    // joined first when the agent goes.
    Grupo tarefas_;
};

// The MAC text (six upper-case hex pairs joined by ":") of the adapter through which the PC reaches
// the Internet, or empty.
std::string placaDeRede();

}  // namespace voq::central
