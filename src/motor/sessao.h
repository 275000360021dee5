#pragma once
// Remote sessions: the per-session signalling record, one session's handshake (challenge, proof,
// one screen at a time, history and notices) and the session keys a controller may reuse.
//
// Locks: `Agente::mu` guards `Agente::ses`, `Agente::chaves` and every session's `nome` and `modo`.
// The session code never holds it while taking `Estado::mu` or while waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "central/agente.h"
#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/fila.h"
#include "comum/json.h"
#include "comum/sinal.h"
#include "estado/digital.h"

namespace voq {

// A WebRTC session description: "type" is "offer", "pranswer", "answer" or "rollback".
struct descricao {
    std::string type;
    std::string sdp;
};

// One trickled ICE candidate; absent optional members are written as null.
struct candidato {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
};

// The signalling record of one session. Wire order: t, sdp, c, texto, n, modo, ses, prova, vale,
// ass; every member but "t" is left out when empty (absent, "" or false).
struct msgSinal {
    std::string T;                       // "ola", "desafio", "oferta", "resposta", "c", "tchau", "fim"
    std::optional<descricao> SDP;        // "sdp"
    std::optional<candidato> Candidato;  // "c"
    std::string Texto;                   // "texto": why the session ended
    std::string N;                       // "n": the challenge nonce
    std::string Modo;                    // "modo": "tela" or "arquivos"
    std::string Ses;                     // "ses": a session key identifier the controller holds
    std::string Prova;                   // "prova": HMAC made with that key
    bool Vale = false;                   // "vale": the named key may be used
    std::optional<assinatura> Ass;       // "ass": a passkey assertion
};

Json msgSinalParaJson(const msgSinal& m);
// Unknown members are ignored and names are matched in any letter case; a member of the wrong
// type or a candidate index outside 0..65535 is an error. The description's "type" is taken as
// written: whether it fits is the reader's business ("oferta" wants "offer").
Resultado<msgSinal> msgSinalDeJson(const Json& j);

// The time limits of a session. Process-wide; tests shorten them before starting sessions.
struct prazosSessao {
    Duracao ola = std::chrono::seconds(5);       // for the "ola" that opened the session
    Duracao oferta = std::chrono::seconds(120);  // for "oferta": the user may be asked for a passkey
    Duracao soltar = std::chrono::seconds(8);    // for an earlier "tela" session to end
    std::chrono::system_clock::duration validadeChave = std::chrono::hours(12);
};
prazosSessao prazosDeSessao();
void fixarPrazosSessao(const prazosSessao& p);

// One remote session, from the "ola" that opened it to the "fim" sent when it is over. Made by
// `Agente::sinal`, which also starts its task; the task removes it from `Agente::ses` at the end.
class sessao : public SessaoViva {
  public:
    // `ctx` is the session's own context (cancelled by `parar`).
    sessao(std::string id, std::string ap, Ctx ctx, std::shared_ptr<Agente> ag);

    std::string nonce;  // the challenge, segredo(32); written only by the session's task

    // Cancels the session's context; every way of ending a session from outside goes through it.
    void parar() override;

    Sinal fim;                  // raised once the task has finished and the session left `ses`
    Fila<msgSinal> entra{128};  // inbound signalling, offered without waiting by `Agente::sinal`
    const std::shared_ptr<Agente> ag;

    // Wraps the record as {"t":"s","s":id,"m":record} and sends it; a failed send is ignored.
    void mandar(const msgSinal& m);

    // The first queued message of kind `tipo` within `limite`. Other kinds are discarded; "fim" or
    // "tchau" give "cancelado", the time limit "demorou demais. Tente de novo", and the end of
    // `ctx` the context's own error.
    Resultado<msgSinal> esperar(const Ctx& ctx, const std::string& tipo, Duracao limite);

    // Runs the handshake and then the engine; the error text is the reason sent in "fim".
    Erro cuidar(const Ctx& ctx);

    // A fresh session key for this session's device, valid for 12 hours: (identifier, secret).
    // Drops the device's older keys and every expired key. Takes `Agente::mu` for its whole run.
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

}  // namespace voq
