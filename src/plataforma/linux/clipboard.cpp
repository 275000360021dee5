// The CLIPBOARD selection. A process-wide thread with a connection of its own owns the selection
// when a text is written and answers the requests for it (TARGETS, UTF8_STRING, and the INCR
// protocol for texts larger than one request); the same thread counts the XFixes selection events,
// which stand in for Windows' clipboard sequence number. Reading goes through the X server from a
// short-lived connection, so it works the same whether this process or another program owns the
// selection.

#include "plataforma/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comum/log.h"
#include "plataforma/linux/x11.h"

namespace voq::plataforma {

namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr size_t kPedacoIncr = 64 * 1024;
// Limit for one owner's answer, and for each step of a reader's transfer.
constexpr auto kEsperaClip = 2s;

// Waits for the first event that `aceitar` takes, discarding the others (none of them matters to
// the waiting side), until the deadline. False on time-out.
template <class F>
bool esperarEvento(Display* d, XEvent& e, Relogio::time_point ate, F aceitar) {
    for (;;) {
        while (XPending(d)) {
            XNextEvent(d, &e);
            if (aceitar(e)) return true;
        }
        const auto falta =
            std::chrono::duration_cast<std::chrono::milliseconds>(ate - Relogio::now()).count();
        if (falta <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(falta));
    }
}

class Dono {
  public:
    // The owner of the moment. One whose connection was lost is replaced and kept until the
    // process exits (a writer may still be waiting on it); then each one stops and joins its thread.
    static Dono& um() {
        static std::mutex mu;
        static std::vector<std::unique_ptr<Dono>> todos;
        std::lock_guard g(mu);
        if (todos.empty() || todos.back()->perdido_) todos.emplace_back(new Dono);
        return *todos.back();
    }

    ~Dono() {
        parar_ = true;
        const char b = 1;
        if (acordar_[1] >= 0 && write(acordar_[1], &b, 1) < 0) {
            // A full pipe already wakes the thread.
        }
        if (fio_.joinable()) fio_.join();
        // Left open: closing a connection at exit can wait forever inside Xlib for a reply that
        // never comes, and the process is going anyway.
        (void)d_.release();
    }

    uint32_t sequencia() const { return seq_.load(); }

    bool escrever(std::string_view texto, const std::function<void()>& antes) {
        if (!d_ || perdido_) return false;
        std::lock_guard umPorVez(escrita_);
        auto p = std::make_shared<pedido>();
        p->texto = std::string(texto);
        p->antes = antes;
        std::unique_lock g(mu_);
        pendente_ = p;
        const char b = 1;
        if (write(acordar_[1], &b, 1) < 0) {
            // The pipe is non-blocking and only ever holds a few bytes; a full pipe already
            // means the thread will wake.
        }
        cv_.wait_for(g, kEsperaClip, [&] { return p->feito || perdido_; });
        pendente_.reset();
        return p->ok;
    }

  private:
    struct pedido {
        std::string texto;
        std::function<void()> antes;
        bool feito = false;  // guarded by Dono::mu_
        bool ok = false;     // guarded by Dono::mu_
    };
    struct Envio {  // one INCR transfer in progress
        std::string dados;
        size_t pos = 0;
    };

    Dono() {
        d_ = abrirDisplay();
        if (!d_) return;
        Display* d = d_.get();
        int ev, er;
        if (!XFixesQueryExtension(d, &ev, &er) || pipe2(acordar_, O_NONBLOCK | O_CLOEXEC) != 0) {
            d_.reset();
            return;
        }
        eventoXfixes_ = ev + XFixesSelectionNotify;
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        utf8_ = XInternAtom(d, "UTF8_STRING", False);
        alvos_ = XInternAtom(d, "TARGETS", False);
        incr_ = XInternAtom(d, "INCR", False);
        relogioX_ = XInternAtom(d, "VOQ_HORA", False);
        w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, w_, PropertyChangeMask);
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        // Below this size a text goes in one property change; above it, by INCR.
        limiteDireto_ = std::min<size_t>(256 * 1024, size_t(XMaxRequestSize(d)) * 4 - 1024);
        XSync(d, False);
        fio_ = std::thread([this] { protegido("área de transferência", [this] { laco(); }); });
    }

    void laco() {
        Display* d = d_.get();
        for (;;) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                tratar(e);
            }
            if (conexaoPerdida(d)) {
                perdido_ = true;
                std::lock_guard g(mu_);
                cv_.notify_all();
                return;
            }
            pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {acordar_[0], POLLIN, 0}};
            poll(p, 2, -1);
            if (parar_) return;
            if (p[0].revents & (POLLHUP | POLLERR)) XNoOp(d);  // lets Xlib notice the loss
            if (p[1].revents & POLLIN) {
                char lixo[16];
                while (read(acordar_[0], lixo, sizeof lixo) > 0) {
                }
                tomar();
            }
        }
    }

    // A server timestamp for the ownership (ICCCM: never CurrentTime): an empty append to a
    // property of our window and the time of its notification.
    Time agoraNoServidor() {
        Display* d = d_.get();
        XChangeProperty(d, w_, relogioX_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent e;
        const bool ok = esperarEvento(d, e, Relogio::now() + kEsperaClip, [&](XEvent& x) {
            if (x.type == PropertyNotify && x.xproperty.window == w_ && x.xproperty.atom == relogioX_)
                return true;
            tratar(x);  // requests that arrive meanwhile are still served
            return false;
        });
        return ok ? e.xproperty.time : CurrentTime;
    }

    void tomar() {
        std::shared_ptr<pedido> p;
        {
            std::lock_guard g(mu_);
            p = pendente_;
        }
        if (!p) return;
        Display* d = d_.get();
        const Time t = agoraNoServidor();
        if (p->antes) p->antes();
        texto_ = p->texto;
        XSetSelectionOwner(d, clipboard_, w_, t);
        dono_ = XGetSelectionOwner(d, clipboard_) == w_;
        desde_ = t;
        std::lock_guard g(mu_);
        p->feito = true;
        p->ok = dono_;
        cv_.notify_all();
    }

    void tratar(XEvent& e) {
        Display* d = d_.get();
        if (e.type == eventoXfixes_) {
            seq_++;
            return;
        }
        switch (e.type) {
            case SelectionClear:
                if (e.xselectionclear.selection == clipboard_) dono_ = false;
                break;
            case SelectionRequest:
                responder(e.xselectionrequest);
                break;
            case PropertyNotify:
                if (e.xproperty.state == PropertyDelete) continuar(e.xproperty.window, e.xproperty.atom);
                break;
            case DestroyNotify:
                for (auto it = envios_.begin(); it != envios_.end();)
                    it = it->first.first == e.xdestroywindow.window ? envios_.erase(it) : std::next(it);
                break;
        }
        XFlush(d);
    }

    void responder(const XSelectionRequestEvent& q) {
        Display* d = d_.get();
        XSelectionEvent r{};
        r.type = SelectionNotify;
        r.display = d;
        r.requestor = q.requestor;
        r.selection = q.selection;
        r.target = q.target;
        r.time = q.time;
        r.property = None;                                             // refused unless set below
        const Atom prop = q.property != None ? q.property : q.target;  // obsolete clients send None
        const bool valido = q.selection == clipboard_ && dono_ && q.owner == w_ &&
                            (q.time == CurrentTime || desde_ == CurrentTime || q.time >= desde_);
        if (valido && q.target == alvos_) {
            Atom lista[] = {alvos_, utf8_};
            XChangeProperty(d, q.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(lista), 2);
            r.property = prop;
        } else if (valido && q.target == utf8_) {
            if (texto_.size() <= limiteDireto_) {
                XChangeProperty(d, q.requestor, prop, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(texto_.data()),
                                static_cast<int>(texto_.size()));
            } else {
                // INCR: announce the size; each deletion of the property by the requestor asks
                // for the next piece, and an empty piece ends the transfer.
                XSelectInput(d, q.requestor, PropertyChangeMask | StructureNotifyMask);
                long tam = static_cast<long>(texto_.size());
                XChangeProperty(d, q.requestor, prop, incr_, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&tam), 1);
                envios_[{q.requestor, prop}] = Envio{texto_, 0};
            }
            r.property = prop;
        }
        XSendEvent(d, q.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&r));
    }

    void continuar(Window w, Atom prop) {
        auto it = envios_.find({w, prop});
        if (it == envios_.end()) return;
        Envio& v = it->second;
        const size_t n = std::min(kPedacoIncr, v.dados.size() - v.pos);
        XChangeProperty(d_.get(), w, prop, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(v.dados.data() + v.pos), static_cast<int>(n));
        v.pos += n;
        if (n == 0) envios_.erase(it);
    }

    DisplayX d_;
    Window w_ = None;
    Atom clipboard_ = None, utf8_ = None, alvos_ = None, incr_ = None, relogioX_ = None;
    int eventoXfixes_ = -1;
    size_t limiteDireto_ = 0;
    int acordar_[2] = {-1, -1};
    std::atomic<uint32_t> seq_{0};
    std::atomic<bool> perdido_{false};
    std::atomic<bool> parar_{false};  // the owner goes: the thread returns

    std::mutex escrita_;  // one write at a time
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<pedido> pendente_;  // guarded by mu_

    // The thread's own state.
    std::string texto_;
    bool dono_ = false;
    Time desde_ = CurrentTime;
    std::map<std::pair<Window, Atom>, Envio> envios_;

    std::thread fio_;  // last: started once everything above exists
};

}  // namespace

bool escreverClipboard(std::string_view texto, const std::function<void()>& antesDeTrocar) {
    return Dono::um().escrever(texto, antesDeTrocar);
}

uint32_t sequenciaClipboard() {
    return Dono::um().sequencia();
}

std::string lerTextoDoClipboard() {
    DisplayX dx = abrirDisplay();
    if (!dx) return "";
    Display* d = dx.get();
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom prop = XInternAtom(d, "VOQ_CLIP", False);
    if (XGetSelectionOwner(d, clipboard) == None) return "";
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);

    XEvent e;
    if (!esperarEvento(d, e, Relogio::now() + kEsperaClip,
                       [&](XEvent& x) { return x.type == SelectionNotify && x.xselection.requestor == w; }) ||
        e.xselection.property == None)
        return "";

    // Takes (and deletes) the property; false when it cannot be read.
    std::string texto;
    Atom tipo = None;
    const auto pegar = [&](size_t& lidos) {
        int formato;
        unsigned long n, resto;
        Posse<unsigned char, XFree> dados;
        if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &tipo, &formato, &n,
                               &resto, saida(dados)) != Success)
            return false;
        lidos = 0;
        if (tipo != incr && formato == 8 && dados) {
            texto.append(reinterpret_cast<char*>(dados.get()), n);
            lidos = n;
        }
        return true;
    };
    size_t lidos = 0;
    if (!pegar(lidos)) return "";
    if (tipo == incr) {
        for (;;) {
            if (!esperarEvento(d, e, Relogio::now() + kEsperaClip, [&](XEvent& x) {
                    return x.type == PropertyNotify && x.xproperty.window == w && x.xproperty.atom == prop &&
                           x.xproperty.state == PropertyNewValue;
                }))
                return "";  // the owner stopped half-way: no partial text
            if (!pegar(lidos)) return "";
            if (lidos == 0) break;
        }
    }
    const size_t zero = texto.find('\0');
    if (zero != std::string::npos) texto.resize(zero);
    return texto;
}

}  // namespace voq::plataforma
