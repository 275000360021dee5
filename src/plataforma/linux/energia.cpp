#include "plataforma/energia.h"

#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "comum/posse.h"
#include "plataforma/linux/x11.h"

namespace voq::plataforma {

namespace {

constexpr uint64_t kEsperaBus = 2'000'000;  // µs per D-Bus call

// A bus connection: flushed, closed and released in one call.
using Barramento = Posse<sd_bus, sd_bus_flush_close_unref>;

// The X screen saver (and with it DPMS) is suspended for as long as this connection says so, and
// a desktop session's screen saver service is asked to hold off through the freedesktop
// ScreenSaver interface where a session bus exists.
class AcordadaX final : public TelaAcordada {
  public:
    AcordadaX() {
        d_ = abrirDisplay();
        int ev, er;
        if (d_ && XScreenSaverQueryExtension(d_.get(), &ev, &er)) {
            XScreenSaverSuspend(d_.get(), True);
            XFlush(d_.get());
        }
        if (sd_bus_open_user(saida(bus_)) < 0) return;
        sd_bus_set_method_call_timeout(bus_.get(), kEsperaBus);
        Posse<sd_bus_message, sd_bus_message_unref> r;
        // The reply is owned, and readable, once the call's statement has ended.
        const int feito = sd_bus_call_method(
            bus_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
            "org.freedesktop.ScreenSaver", "Inhibit", nullptr, saida(r), "ss", "VOQ Pelumo", "sessão remota");
        if (feito >= 0 && sd_bus_message_read(r.get(), "u", &cookie_) >= 0) inibido_ = true;
    }

    ~AcordadaX() override {
        if (inibido_)
            sd_bus_call_method(bus_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "UnInhibit", nullptr, nullptr, "u", cookie_);
        bus_.reset();
        if (d_) {
            XScreenSaverSuspend(d_.get(), False);
            XFlush(d_.get());
        }
    }

    void renovar() override {
        if (!d_) return;
        XResetScreenSaver(d_.get());
        XFlush(d_.get());
    }

  private:
    DisplayX d_;
    Barramento bus_;
    uint32_t cookie_ = 0;
    bool inibido_ = false;
};

}  // namespace

std::unique_ptr<TelaAcordada> acordarTela() {
    return std::make_unique<AcordadaX>();
}

bool bloquearSessao() {
    // logind locks the caller's own session when given an empty session id.
    Barramento bus;
    if (sd_bus_open_system(saida(bus)) < 0) return false;
    sd_bus_set_method_call_timeout(bus.get(), kEsperaBus);
    const char* id = std::getenv("XDG_SESSION_ID");
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "LockSession", nullptr, nullptr, "s",
                                     id ? id : "");
    return r >= 0;
}

}  // namespace voq::plataforma
