#include <cstdint>
#include <mutex>

#include "entrada/mesa.h"
#include "entrada/sistema.h"

namespace voq::entrada {

namespace {

// The last text written from a controller or read by a watcher, for the whole process: a text a
// controller has just sent comes back to the watchers equal to it and is not sent back.
std::mutex muUltimoClip;
std::string ultimoClip;         // guarded by muUltimoClip
uint64_t escritasControle = 0;  // guarded by muUltimoClip: counts the controllers' writes

}  // namespace

void porClipboard(const std::string& texto) {
    if (texto.empty() || texto.find('\0') != std::string::npos) return;
    // Noted while the clipboard is held, before it changes: a watcher can only see the new
    // sequence number after this.
    sistema().escreverClipboard(texto, [&] {
        std::lock_guard g(muUltimoClip);
        ultimoClip = texto;
        escritasControle++;
    });
}

std::string lerClipboard() {
    return sistema().lerClipboard();
}

void vigiarClipboard(const Ctx& ctx, const std::function<void(const std::string&)>& aoMudar,
                     Duracao intervalo) {
    SistemaMesa& s = sistema();
    uint32_t anterior = s.sequenciaClipboard();
    while (dormir(ctx, intervalo)) {
        const uint32_t seq = s.sequenciaClipboard();
        if (seq == anterior) continue;
        // A change whose text cannot be read is not retried: the number is taken either way.
        anterior = seq;
        uint64_t escritas;
        {
            std::lock_guard g(muUltimoClip);
            escritas = escritasControle;
        }
        std::string texto = s.lerClipboard();
        bool igual;
        {
            std::lock_guard g(muUltimoClip);
            igual = texto == ultimoClip;
            // A controller's write between the read and here is newer than what was read: its
            // note stays, or its text would come back as a change of the PC's.
            if (escritasControle == escritas) ultimoClip = texto;
        }
        if (!texto.empty() && !igual && texto.size() <= kMaxClip) aoMudar(texto);
    }
}

}  // namespace voq::entrada
