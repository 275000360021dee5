#pragma once
// The WebRTC engine and what it drives besides the peer connection. `novoMotor(teste)` (motor.h)
// uses the system's own facilities; tests pass their own through the second form.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arquivos/arquivos.h"
#include "comum/contexto.h"
#include "entrada/entrada.h"
#include "midia/video.h"
#include "motor/motor.h"
#include "plataforma/telas.h"
#include "webrtc/webrtc.h"

namespace voq::motor {

// Reason of a session whose connection did not come up in time.
inline constexpr const char* kNaoCompletou = "a conexão não completou";

struct GanchosMotor {
    // How long a session may go without its connection coming up.
    Duracao semConexao = std::chrono::seconds(25);
    // The monitor list ("inicio", the "tela" command, the capture rectangles).
    std::function<std::vector<plataforma::Tela>()> telas;
    // The input task of a "tela" session.
    std::function<std::shared_ptr<entrada::Entrada>()> entrada;
    // Runs the screen video into its track until the context ends.
    std::function<void(const Ctx&, midia::Video&)> video;
    // Feeds the audio track until the context ends. When empty the track is still negotiated, it
    // just carries nothing.
    std::function<void(const Ctx&, const std::shared_ptr<webrtc::Trilha>&)> audio;
    // Watches the clipboard until the context ends, handing over each new text.
    std::function<void(const Ctx&, const std::function<void(const std::string&)>&)> clipboard;
    // Keeps the display on (true) and lets it go again (false), balanced.
    std::function<void(bool)> telaLigada;
    // Starts the banner window in the user's session and returns.
    std::function<void()> faixa;
    // Folders and waits of the file channels.
    std::function<arquivos::Ambiente()> arquivos;

    // Every member the system's own.
    static GanchosMotor doSistema();
};

// The engine over `api`; members of `g` left empty fall back to the system's own, except `audio`
// (a test that leaves it empty runs without sound).
std::shared_ptr<Motor> novoMotor(Resultado<webrtc::ApiWebrtc> api, GanchosMotor g);

// The WebRTC settings of the agent: loopback candidates and no STUN in test mode, the public STUN
// server otherwise; ICE counts a silent peer as disconnected after 6 s and failed after 15 s.
webrtc::AjustesWebrtc ajustesDoMotor(bool teste);

}  // namespace voq::motor
