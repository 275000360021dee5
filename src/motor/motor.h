#pragma once
// The engine that runs the peer connection of an authenticated session. One engine is shared by
// every session of the agent; `novoMotor` makes it once, when the agent is made.

#include <memory>

#include "comum/contexto.h"
#include "comum/erro.h"

namespace voq::motor {

class sessao;

// Reason given by a session of an agent that was made without an engine.
inline constexpr const char* kMotorIndisponivel = "motor de vídeo ainda não disponível";

struct msgSinal;

class Motor {
  public:
    virtual ~Motor() = default;

    // Runs the peer connection of `s`, answering `oferta` (an "oferta" whose "sdp" is of type
    // "offer" and whose proof has been checked), until the session is over. `ctx` is the session's
    // context; the engine cancels it when the connection fails or closes. Reads the rest of the
    // signalling from `s.entra` and answers with `s.mandar`. Called from the session's task, once
    // per session, concurrently for different sessions. The error's text becomes the reason of
    // the "fim" sent to the controller; no error means the session ended normally.
    virtual Erro conduzir(const Ctx& ctx, sessao& s, const msgSinal& oferta) = 0;
};

// The engine; `teste` is the agent's test mode (no STUN server, loopback candidates).
std::shared_ptr<Motor> novoMotor(bool teste);

}  // namespace voq::motor
