#pragma once
// The desktop services a remote session needs besides video and input: the monitor list, clipboard
// text both ways, keeping the display awake and locking the PC.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "comum/contexto.h"
#include "comum/json.h"
#include "plataforma/telas.h"

namespace voq::entrada {

inline constexpr int kMaxTelas = 16;
// Clipboard texts longer than this (UTF-8 bytes) are never sent to a controller.
inline constexpr size_t kMaxClip = 49152;

// The monitors of the first graphics adapter in its output order; empty on any failure. A
// monitor's position is its index everywhere.
std::vector<plataforma::Tela> listarTelas();

// {"x","y","l","a"}; a list is an array, or null when empty.
Json paraJson(const plataforma::Tela& t);
Json paraJson(const std::vector<plataforma::Tela>& telas);

// Puts text on the clipboard and remembers it, so that the watchers do not send it back. An empty
// text, or one with a NUL character, changes nothing.
void porClipboard(const std::string& texto);

// The clipboard's text; empty when there is none or it cannot be read.
std::string lerClipboard();

// Watches the clipboard until the context ends, every `intervalo`, and hands each new text to
// `aoMudar` (never the text a controller just put there, never an empty one, never one longer than
// kMaxClip). Runs on the caller's thread.
void vigiarClipboard(const Ctx& ctx, const std::function<void(const std::string&)>& aoMudar,
                     Duracao intervalo = std::chrono::milliseconds(400));

// Keeps the display awake while sessions want it. Each "on" must be matched by one "off"; the
// display stays awake while any "on" is unmatched, and the last "off" ends the keep-awake task
// before it returns. An "off" with nothing on does nothing. `intervalo` is how often the idle
// timers are reset (taken from the "on" that starts the task).
void manterTelaLigada(bool ligar, Duracao intervalo = std::chrono::seconds(20));

// Locks the workstation; a refusal is logged.
void bloquearPC();

}  // namespace voq::entrada
