#include "plataforma/energia.h"

#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "plataforma/linux/x11.h"

namespace voq::plataforma {

namespace {

constexpr uint64_t kEsperaBus = 2'000'000;  // µs per D-Bus call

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
        if (sd_bus_open_user(&bus_) < 0) {
            bus_ = nullptr;
            return;
        }
        sd_bus_set_method_call_timeout(bus_, kEsperaBus);
        sd_bus_message* r = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "Inhibit", nullptr, &r, "ss", "VOQ Pelumo",
                               "sessão remota") >= 0 &&
            sd_bus_message_read(r, "u", &cookie_) >= 0)
            inibido_ = true;
        sd_bus_message_unref(r);
    }

    ~AcordadaX() override {
        if (inibido_)
            sd_bus_call_method(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "UnInhibit", nullptr, nullptr, "u", cookie_);
        if (bus_) sd_bus_flush_close_unref(bus_);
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
    sd_bus* bus_ = nullptr;
    uint32_t cookie_ = 0;
    bool inibido_ = false;
};

}  // namespace

std::unique_ptr<TelaAcordada> acordarTela() {
    return std::make_unique<AcordadaX>();
}

bool bloquearSessao() {
    // logind locks the caller's own session when given an empty session id.
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, kEsperaBus);
    const char* id = std::getenv("XDG_SESSION_ID");
    const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "LockSession", nullptr, nullptr, "s",
                                     id ? id : "");
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

}  // namespace voq::plataforma
