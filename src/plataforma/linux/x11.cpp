#include "plataforma/linux/x11.h"

#include <mutex>
#include <set>

namespace voq::plataforma {

namespace {

// Xlib's default error handler ends the process. A protocol error on one of our connections
// (a clipboard requestor window destroyed mid-transfer, a key mapping the server refuses) only
// means that one request failed, so those are ignored; errors on other connections of the
// process go to the handler that was there before.
// Recursive: an error raised while a connection is being closed comes back here on the same thread.
std::recursive_mutex muNossos;
std::set<Display*> nossos;    // guarded by muNossos
std::set<Display*> perdidos;  // guarded by muNossos
XErrorHandler anterior = nullptr;
XIOErrorHandler anteriorIo = nullptr;

int tratarErro(Display* d, XErrorEvent* e) {
    {
        std::lock_guard g(muNossos);
        if (nossos.count(d)) return 0;
    }
    return anterior ? anterior(d, e) : 0;
}

// The default handler prints a line and, in some versions of Xlib, ends the process itself.
int tratarErroIo(Display* d) {
    {
        std::lock_guard g(muNossos);
        if (nossos.count(d)) return 0;
    }
    return anteriorIo ? anteriorIo(d) : 0;
}

// Called instead of exit() after a fatal I/O error; Xlib then marks the connection dead.
void conexaoCaiu(Display* d, void*) {
    std::lock_guard g(muNossos);
    perdidos.insert(d);
}

}  // namespace

bool conexaoPerdida(Display* d) {
    std::lock_guard g(muNossos);
    return perdidos.count(d) > 0;
}

void fecharDisplay(Display* d) {
    if (!d) return;
    // Under the lock, so that a connection opened meanwhile at the same address is not forgotten.
    std::lock_guard g(muNossos);
    XCloseDisplay(d);
    nossos.erase(d);
    perdidos.erase(d);
}

DisplayX abrirDisplay() {
    static std::once_flag uma;
    std::call_once(uma, [] {
        XInitThreads();
        anterior = XSetErrorHandler(tratarErro);
        anteriorIo = XSetIOErrorHandler(tratarErroIo);
    });
    Display* d = XOpenDisplay(nullptr);
    if (d) {
        std::lock_guard g(muNossos);
        nossos.insert(d);
        XSetIOErrorExitHandler(d, conexaoCaiu, nullptr);
    }
    return DisplayX(d);
}

}  // namespace voq::plataforma
