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
std::set<Display*> nossos;  // guarded by muNossos
XErrorHandler anterior = nullptr;

int tratarErro(Display* d, XErrorEvent* e) {
    {
        std::lock_guard g(muNossos);
        if (nossos.count(d)) return 0;
    }
    return anterior ? anterior(d, e) : 0;
}

}  // namespace

void fecharDisplay::operator()(Display* d) const {
    if (!d) return;
    // Under the lock, so that a connection opened meanwhile at the same address is not forgotten.
    std::lock_guard g(muNossos);
    XCloseDisplay(d);
    nossos.erase(d);
}

DisplayX abrirDisplay() {
    static std::once_flag uma;
    std::call_once(uma, [] {
        XInitThreads();
        anterior = XSetErrorHandler(tratarErro);
    });
    Display* d = XOpenDisplay(nullptr);
    if (d) {
        std::lock_guard g(muNossos);
        nossos.insert(d);
    }
    return DisplayX(d);
}

}  // namespace voq::plataforma
