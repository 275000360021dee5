#pragma once
// One control message from the controller, as it arrives on the "controle" and "mouse" channels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voq::entrada {

struct comando {
    std::string T;      // "t": kind ("m", "b", "w", "k", "u", "clip", "soltar", "bloquear", "fim", ...)
    double X = 0;       // "x": fraction of the monitor's width; horizontal wheel for "w"
    double Y = 0;       // "y": fraction of the monitor's height; vertical wheel for "w"
    int64_t B = 0;      // "b": button, 0 left, 1 middle, 2 right
    bool D = false;     // "d": pressed
    std::string K;      // "k": key name of `teclas`
    std::string Texto;  // "texto": text to type or to put on the clipboard
    int64_t N = 0;      // "n": monitor index for "tela"
    int64_t Q = 0;      // "q": bitrate in kbit/s, 0 automatic
    int64_t Alt = 0;    // "alt": picture height
    int64_t Fps = 0;    // "fps"
    double Perda = 0;   // "perda": fraction of packets lost
    double Rtt = 0;     // "rtt": round-trip time in seconds
};

// Decodes a JSON object; keys are matched without regard to case, unknown keys are ignored and
// missing ones leave their field at zero. None when the text is not a JSON object or a member has
// the wrong type (the message is then dropped).
std::optional<comando> lerComando(std::string_view json);

}  // namespace voq::entrada
