#pragma once
// Clipboard text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace voq::plataforma {

// Puts UTF-8 text (without NUL characters) on the clipboard. `antesDeTrocar` runs once the
// clipboard is ready to take the text, just before the old contents are replaced, so that the
// caller can note the text before any watcher can see the change; it does not run when the
// clipboard cannot be taken. False when the text was not put there.
bool escreverClipboard(std::string_view texto, const std::function<void()>& antesDeTrocar);

// The clipboard's text as UTF-8, up to its first NUL; empty when there is none or it cannot be read.
std::string lerTextoDoClipboard();

// A number that changes whenever the clipboard's contents change (GetClipboardSequenceNumber).
uint32_t sequenciaClipboard();

}  // namespace voq::plataforma
