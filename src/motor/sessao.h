#pragma once
// Remote sessions: the per-session signalling record, one session's handshake (challenge, proof,
// one screen at a time, history and notices) and the session keys a controller may reuse.
//
// Locks: `Sessoes::mu` guards the session table, the key table and every session's `nome` and
// `modo`. The session code never holds it while taking `Estado::mu`, while calling the rendezvous
// link or while waiting.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "central/agente.h"
#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/fila.h"
#include "comum/json.h"
#include "comum/sinal.h"
#include "comum/tarefas.h"
#include "estado/digital.h"
#include "estado/estado.h"

namespace voq::motor {

// A WebRTC session description: "type" is "offer", "pranswer", "answer" or "rollback".
struct Descricao {
    std::string type;
    std::string sdp;
};

// One trickled ICE candidate; absent optional members are written as null.
struct CandidatoIce {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
};

// The signalling record of one session. Wire order: t, sdp, c, texto, n, modo, ses, prova, vale,
// ass; every member but "t" is left out when empty (absent, "" or false).
struct msgSinal {
    std::string T;                          // "ola", "desafio", "oferta", "resposta", "c", "tchau", "fim"
    std::optional<Descricao> SDP;           // "sdp"
    std::optional<CandidatoIce> Candidato;  // "c"
    std::string Texto;                      // "texto": why the session ended
    std::string N;                          // "n": the challenge nonce
    std::string Modo;                       // "modo": "tela" or "arquivos"
    std::string Ses;                        // "ses": a session key identifier the controller holds
    std::string Prova;                      // "prova": HMAC made with that key
    bool Vale = false;                      // "vale": the named key may be used
    std::optional<estado::assinatura> Ass;  // "ass": a passkey assertion
};

Json msgSinalParaJson(const msgSinal& m);
// Unknown members are ignored and names are matched in any letter case; a member of the wrong
// type or a candidate index outside 0..65535 is an error. The description's "type" is taken as
// written: whether it fits is the reader's business ("oferta" wants "offer").
Resultado<msgSinal> msgSinalDeJson(const Json& j);

// The time limits of a session. Process-wide; tests shorten them before starting sessions.
struct PrazosSessao {
    Duracao ola = std::chrono::seconds(5);       // for the "ola" that opened the session
    Duracao oferta = std::chrono::seconds(120);  // for "oferta": the user may be asked for a passkey
    Duracao soltar = std::chrono::seconds(8);    // for an earlier "tela" session to end
    std::chrono::system_clock::duration validadeChave = std::chrono::hours(12);
};
PrazosSessao prazosDeSessao();
void fixarPrazosSessao(const PrazosSessao& p);

// A session key that a controller may reuse for 12 hours.
struct chave {
    std::string ap;
    std::string segredo;
    Instante expira;
};

// What the session table needs of a live session (the sweep, the page server's state, ending all
// control). `sessao` is the real one; tests put stand-ins in the table.
class SessaoViva {
  public:
    virtual ~SessaoViva() = default;
    const std::string id;  // the envelope's "s"
    const std::string ap;  // the controller's device id
    std::string nome;      // device name once found; guarded by Sessoes::mu
    std::string modo;      // "" until an offer is accepted, then "tela" or "arquivos"; guarded by Sessoes::mu
    // Cancels the session's context; the session's own task then ends it and leaves the table.
    virtual void parar() = 0;

  protected:
    SessaoViva(std::string id_, std::string ap_) : id(std::move(id_)), ap(std::move(ap_)) {}
};

class Motor;
class sessao;

}  // namespace voq::motor

namespace voq::teste {
struct AcessoSessoes;  // tests' view of the private tables (tests/apoio/acesso.h)
}

namespace voq::motor {

// The agent's live sessions and session keys: takes the signalling the dispatcher hands over,
// opens a session on "ola" and runs it on a task of its own. Made by the composition root with
// the store, the rendezvous link and the engine. The session tasks and the notices are its own
// tasks: it owns the sessions, never the other way round, and its destruction is their shutdown
// (every session cancelled, every task joined while the tables and the link are still there).
class Sessoes : public central::Sessoes, public std::enable_shared_from_this<Sessoes> {
  public:
    Sessoes(std::shared_ptr<estado::Estado> est, std::shared_ptr<central::Encontro> encontro,
            std::shared_ptr<Motor> motor, std::string nomePC, bool teste);
    ~Sessoes() override;

    const std::shared_ptr<estado::Estado> est;
    const std::shared_ptr<central::Encontro> encontro;
    const std::string nomePC;
    const bool teste;  // the agent's test mode (loopback candidates, no banner)

    // The engine; null only in tests that run the handshake alone. Set before the first session.
    std::shared_ptr<Motor> motor;

    void sinal(const Ctx& ctx, const central::envelope& e) override;
    void derrubarForaDaLista() override;
    // The owner ends all control: every key dropped, every session told to stop.
    void encerrarTudo();
    // The names of the sessions past their handshake (with a mode), joined by ", ".
    std::string controlando() const;

    // The agent stops: no session opens from now on and every live one is cancelled; each still
    // ends the way a cancelled session does ("fim" to its controller, the history line, the end
    // notice). Waits for the session and notice tasks until `ate` and gives the names of those
    // still running then (empty when all ended); no task starts after it returns, and the
    // destructor joins those left. The rendezvous link must still be up meanwhile.
    std::vector<std::string> encerrar(Prazo ate);

  private:
    friend class sessao;
    friend struct teste::AcessoSessoes;

    // Sends a notice for the account's devices from a task of its own, so that a slow rendezvous
    // link never holds up the session.
    void avisar(std::string titulo, std::string texto, bool avisa);

    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<SessaoViva>> ses;  // guarded by mu
    std::map<std::string, chave> chaves;                     // guarded by mu
    bool parando_ = false;                                   // guarded by mu: `encerrar` was called
    // The session tasks and the notices. Last member: destroyed (and so joined) first.
    Grupo tarefas_;
};

// One remote session, from the "ola" that opened it to the "fim" sent when it is over. Made by
// `Sessoes::sinal`, which also starts its task; the task removes it from `Sessoes::ses` at the end.
class sessao : public SessaoViva, public std::enable_shared_from_this<sessao> {
  public:
    // `ctx` is the session's own context (cancelled by `parar`). `sessoes` is the table whose task
    // runs the session; it outlives the task.
    sessao(std::string id, std::string ap, Ctx ctx, Sessoes& sessoes);

    std::string nonce;  // the challenge, segredo(32); written only by the session's task

    // Cancels the session's context; every way of ending a session from outside goes through it.
    void parar() override;
    // `modo` and `nome`, read under `Sessoes::mu`.
    std::string modoAtual() const;
    std::string nomeAtual() const;

    Sinal fim;                  // raised once the task has finished and the session left `ses`
    Fila<msgSinal> entra{128};  // inbound signalling, offered without waiting by `Sessoes::sinal`
    Sessoes* const sessoes;     // not owned: the table owns the session's task

    // Wraps the record as {"t":"s","s":id,"m":record} and sends it; a failed send is ignored.
    void mandar(const msgSinal& m);

    // The first queued message of kind `tipo` within `limite`. Other kinds are discarded; "fim" or
    // "tchau" give "cancelado", the time limit "demorou demais. Tente de novo", and the end of
    // `ctx` the context's own error.
    Resultado<msgSinal> esperar(const Ctx& ctx, const std::string& tipo, Duracao limite);

    // Runs the handshake and then the engine; the error text is the reason sent in "fim".
    Erro cuidar(const Ctx& ctx);

    // A fresh session key for this session's device, valid for 12 hours: (identifier, secret).
    // Drops the device's older keys and every expired key. Takes `Sessoes::mu` for its whole run.
    std::pair<std::string, std::string> novaChave();

    // The session's task: cuidar, then leave the table, raise `fim` and tell the controller.
    void rodar();

    const Ctx& contexto() const { return ctx_; }

  private:
    const Ctx ctx_;
};

// The session-key proof: HMAC-SHA-256 keyed with the bytes of the secret's text itself (the 43
// characters, not their decoding) over `texto`, in unpadded URL-safe base64.
std::string provar(std::string_view segredo, std::string_view texto);

// A duration rounded to the nearest second, written as 0s, 45s, 12m5s, 1h0m7s.
std::string textoDuracao(std::chrono::nanoseconds d);

}  // namespace voq::motor
