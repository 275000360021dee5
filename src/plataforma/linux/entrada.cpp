// Injection through XTest. The records are Windows' SendInput records; they are replayed here as
// the X server's own events: absolute moves over the root window (the virtual screen), buttons 1 to
// 3, the wheel as buttons 4 to 7, scan codes through the XKB key names (so that extended keys land
// on the right key whatever the server's keycodes), and Unicode units through spare keycodes
// remapped for each character.

#include "plataforma/entrada.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "plataforma/linux/x11.h"

namespace voq::plataforma {

namespace {

// Scan code (0xE0xx for extended keys) to XKB key name, for the keys the controller can send.
struct NomeXkb {
    uint16_t codigo;
    const char* nome;
};
constexpr NomeXkb kNomes[] = {
    {0x01, "ESC"},    {0x02, "AE01"},   {0x03, "AE02"},   {0x04, "AE03"},   {0x05, "AE04"},
    {0x06, "AE05"},   {0x07, "AE06"},   {0x08, "AE07"},   {0x09, "AE08"},   {0x0A, "AE09"},
    {0x0B, "AE10"},   {0x0C, "AE11"},   {0x0D, "AE12"},   {0x0E, "BKSP"},   {0x0F, "TAB"},
    {0x10, "AD01"},   {0x11, "AD02"},   {0x12, "AD03"},   {0x13, "AD04"},   {0x14, "AD05"},
    {0x15, "AD06"},   {0x16, "AD07"},   {0x17, "AD08"},   {0x18, "AD09"},   {0x19, "AD10"},
    {0x1A, "AD11"},   {0x1B, "AD12"},   {0x1C, "RTRN"},   {0x1D, "LCTL"},   {0x1E, "AC01"},
    {0x1F, "AC02"},   {0x20, "AC03"},   {0x21, "AC04"},   {0x22, "AC05"},   {0x23, "AC06"},
    {0x24, "AC07"},   {0x25, "AC08"},   {0x26, "AC09"},   {0x27, "AC10"},   {0x28, "AC11"},
    {0x29, "TLDE"},   {0x2A, "LFSH"},   {0x2B, "BKSL"},   {0x2C, "AB01"},   {0x2D, "AB02"},
    {0x2E, "AB03"},   {0x2F, "AB04"},   {0x30, "AB05"},   {0x31, "AB06"},   {0x32, "AB07"},
    {0x33, "AB08"},   {0x34, "AB09"},   {0x35, "AB10"},   {0x36, "RTSH"},   {0x37, "KPMU"},
    {0x38, "LALT"},   {0x39, "SPCE"},   {0x3A, "CAPS"},   {0x3B, "FK01"},   {0x3C, "FK02"},
    {0x3D, "FK03"},   {0x3E, "FK04"},   {0x3F, "FK05"},   {0x40, "FK06"},   {0x41, "FK07"},
    {0x42, "FK08"},   {0x43, "FK09"},   {0x44, "FK10"},   {0xE045, "NMLK"}, {0x46, "SCLK"},
    {0x47, "KP7"},    {0x48, "KP8"},    {0x49, "KP9"},    {0x4A, "KPSU"},   {0x4B, "KP4"},
    {0x4C, "KP5"},    {0x4D, "KP6"},    {0x4E, "KPAD"},   {0x4F, "KP1"},    {0x50, "KP2"},
    {0x51, "KP3"},    {0x52, "KP0"},    {0x53, "KPDL"},   {0x56, "LSGT"},   {0x57, "FK11"},
    {0x58, "FK12"},   {0x73, "AB11"},   {0x64, "FK13"},   {0x76, "FK24"},   {0xE01C, "KPEN"},
    {0xE01D, "RCTL"}, {0xE035, "KPDV"}, {0xE037, "PRSC"}, {0xE038, "RALT"}, {0xE047, "HOME"},
    {0xE048, "UP"},   {0xE049, "PGUP"}, {0xE04B, "LEFT"}, {0xE04D, "RGHT"}, {0xE04F, "END"},
    {0xE050, "DOWN"}, {0xE051, "PGDN"}, {0xE052, "INS"},  {0xE053, "DELE"}, {0xE05B, "LWIN"},
    {0xE05C, "RWIN"}, {0xE05D, "COMP"},
};

void liberarTeclado(XkbDescPtr x) {
    XkbFreeKeyboard(x, 0, True);
}

constexpr int kRodaPasso = 120;  // WHEEL_DELTA: one notch
constexpr size_t kReservas = 8;
// After remapping a spare keycode, time for clients to take the new mapping before its event.
constexpr auto kPausaMapa = std::chrono::milliseconds(3);

bool mesmoNomeXkb(const char (&nome)[XkbKeyNameLength], const char* procurado) {
    return std::strncmp(nome, procurado, XkbKeyNameLength) == 0;
}

// Latin-1 characters keep their classic keysyms (what most programs compare against); everything
// else uses the Unicode keysym range.
KeySym keysymDe(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

class Injetor {
  public:
    static Injetor& um() {
        static Injetor i;
        return i;
    }

    void mandar(const std::vector<entradaWin>& registros) {
        std::lock_guard g(mu_);
        if (!abrir()) return;
        for (const entradaWin& r : registros) {
            if (r.tipo == kMouse)
                mouse(r);
            else if (r.tipo == kTeclado)
                teclado(r);
        }
        XSync(d_.get(), False);
    }

    TelaVirtual virtual_() {
        std::lock_guard g(mu_);
        if (!abrir()) return {};
        return {0, 0, DisplayWidth(d_.get(), DefaultScreen(d_.get())),
                DisplayHeight(d_.get(), DefaultScreen(d_.get()))};
    }

    std::optional<Ponto> cursor() {
        std::lock_guard g(mu_);
        if (!abrir()) return std::nullopt;
        Window raiz, filho;
        int rx, ry, wx, wy;
        unsigned mascara;
        if (!XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &raiz, &filho, &rx, &ry, &wx, &wy,
                           &mascara))
            return std::nullopt;
        return Ponto{rx, ry};
    }

  private:
    bool abrir() {
        if (d_ && conexaoPerdida(d_.get())) {  // the server went away: try a new one once
            d_.reset();
            tentou_ = false;
            porCodigo_.clear();
            reservas_.clear();
            semRepetir_.clear();
        }
        if (d_) return true;
        if (tentou_) return false;  // no display: every later call is a quiet no-op
        tentou_ = true;
        d_ = abrirDisplay();
        if (!d_) return false;
        int ev, er, maior, menor;
        if (!XTestQueryExtension(d_.get(), &ev, &er, &maior, &menor)) {
            d_.reset();
            return false;
        }
        lerTeclas();
        return true;
    }

    // The keycode of every key of the table by its XKB name (aliases included), and spare keycodes
    // (no symbol at all) for typing.
    void lerTeclas() {
        Display* d = d_.get();
        const Posse<XkbDescRec, liberarTeclado> teclado{XkbGetMap(d, 0, XkbUseCoreKbd)};
        if (XkbDescPtr x = teclado.get();
            x && XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, x) == Success && x->names) {
            for (const NomeXkb& n : kNomes) {
                const char* real = n.nome;
                for (int i = 0; i < x->names->num_key_aliases; i++)
                    if (mesmoNomeXkb(x->names->key_aliases[i].alias, n.nome))
                        real = x->names->key_aliases[i].real;
                for (int k = x->min_key_code; k <= x->max_key_code; k++) {
                    if (mesmoNomeXkb(x->names->keys[k].name, real)) {
                        porCodigo_[n.codigo] = static_cast<KeyCode>(k);
                        break;
                    }
                }
            }
        }

        int min, max, porTecla;
        XDisplayKeycodes(d, &min, &max);
        const Posse<KeySym, XFree> mapa{
            XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &porTecla)};
        if (!mapa) return;
        for (int k = max; k >= min && reservas_.size() < kReservas; k--) {
            const KeySym* s = mapa.get() + size_t(k - min) * size_t(porTecla);
            if (std::all_of(s, s + porTecla, [](KeySym v) { return v == NoSymbol; }))
                reservas_.push_back(static_cast<KeyCode>(k));
        }
    }

    void mouse(const entradaWin& r) {
        Display* d = d_.get();
        if (r.flags & kMover) {
            if (r.flags & kAbsoluto) {
                // The inverse of the 0..65535 scale over the whole root window, kept inside it.
                const int l = DisplayWidth(d, DefaultScreen(d)), a = DisplayHeight(d, DefaultScreen(d));
                const auto pixel = [](int32_t v, int tam) {
                    const double p = std::round(double(v) * (tam - 1) / 65535.0);
                    return static_cast<int>(std::clamp(p, 0.0, double(std::max(tam - 1, 0))));
                };
                XTestFakeMotionEvent(d, DefaultScreen(d), pixel(r.dx, l), pixel(r.dy, a), CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(d, r.dx, r.dy, CurrentTime);
            }
        }
        const struct {
            uint32_t flag;
            unsigned botao;
            bool desce;
        } botoes[] = {{kEsquerdoDesce, 1, true}, {kEsquerdoSobe, 1, false}, {kDireitoDesce, 3, true},
                      {kDireitoSobe, 3, false},  {kMeioDesce, 2, true},     {kMeioSobe, 2, false}};
        for (const auto& b : botoes)
            if (r.flags & b.flag) XTestFakeButtonEvent(d, b.botao, b.desce, CurrentTime);
        // Windows' wheel amounts come in 120ths of a notch; X only has whole notches, so the rest
        // is carried to the next record of the same wheel.
        if (r.flags & kRoda) girar(restoV_, r.mouseData, 4, 5);
        if (r.flags & kRodaHorizontal) girar(restoH_, r.mouseData, 7, 6);
    }

    void girar(int& resto, int32_t quantia, unsigned positivo, unsigned negativo) {
        resto += quantia;
        while (resto >= kRodaPasso || resto <= -kRodaPasso) {
            const unsigned b = resto > 0 ? positivo : negativo;
            XTestFakeButtonEvent(d_.get(), b, True, CurrentTime);
            XTestFakeButtonEvent(d_.get(), b, False, CurrentTime);
            resto += resto > 0 ? -kRodaPasso : kRodaPasso;
        }
    }

    void teclado(const entradaWin& r) {
        if (r.flags & kUnicode) {
            if (!(r.flags & kSolta)) unidade(r.wScan);
            return;
        }
        if (!(r.flags & kScanCode)) return;
        const uint16_t codigo = r.wScan | ((r.flags & kEstendida) ? 0xE000 : 0);
        auto it = porCodigo_.find(codigo);
        if (it == porCodigo_.end()) return;
        const KeyCode kc = it->second;
        const bool desce = !(r.flags & kSolta);
        if (desce) semRepeticao(kc);
        XTestFakeKeyEvent(d_.get(), kc, desce, CurrentTime);
        if (!desce) restaurarRepeticao(kc);
    }

    // The server repeats a key held down through XTest like a physical one; the controller's own
    // system already sends its repeats, so the key's auto-repeat is off while it is held here.
    void semRepeticao(KeyCode kc) {
        XKeyboardState estado;
        XGetKeyboardControl(d_.get(), &estado);
        if (!(estado.auto_repeats[kc / 8] & (1 << (kc % 8)))) return;
        XKeyboardControl c;
        c.key = kc;
        c.auto_repeat_mode = AutoRepeatModeOff;
        XChangeKeyboardControl(d_.get(), KBKey | KBAutoRepeatMode, &c);
        semRepetir_.insert(kc);
    }

    void restaurarRepeticao(KeyCode kc) {
        if (!semRepetir_.erase(kc)) return;
        XKeyboardControl c;
        c.key = kc;
        c.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(d_.get(), KBKey | KBAutoRepeatMode, &c);
    }

    // One UTF-16 unit of typed text. A character is typed on its press record; a high surrogate
    // waits for the low one that follows it.
    void unidade(uint16_t u) {
        if (u >= 0xD800 && u <= 0xDBFF) {
            alta_ = u;
            return;
        }
        char32_t cp = u;
        if (u >= 0xDC00 && u <= 0xDFFF)
            cp = alta_ ? 0x10000 + ((char32_t(alta_) - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD;
        alta_ = 0;
        caractere(cp);
    }

    // Spare keycodes are used in turn, so a client that reads the mapping late still finds the
    // right symbol on the keycode of the previous characters.
    void caractere(char32_t cp) {
        if (reservas_.empty()) return;
        Display* d = d_.get();
        const KeyCode kc = reservas_[proxima_++ % reservas_.size()];
        KeySym s[2] = {keysymDe(cp), keysymDe(cp)};  // same symbol with and without Shift
        XChangeKeyboardMapping(d, kc, 2, s, 1);
        XSync(d, False);
        std::this_thread::sleep_for(kPausaMapa);
        XTestFakeKeyEvent(d, kc, True, CurrentTime);
        XTestFakeKeyEvent(d, kc, False, CurrentTime);
        XSync(d, False);
    }

    std::mutex mu_;
    DisplayX d_;  // guarded by mu_, like everything below
    bool tentou_ = false;
    std::map<uint16_t, KeyCode> porCodigo_;
    std::vector<KeyCode> reservas_;
    size_t proxima_ = 0;
    std::set<KeyCode> semRepetir_;
    int restoV_ = 0, restoH_ = 0;
    uint16_t alta_ = 0;
};

// X has one desktop: every session is on it.
constexpr MesaH kMesaUnica = 1;

}  // namespace

void mandarEntradas(const std::vector<entradaWin>& registros) {
    Injetor::um().mandar(registros);
}

TelaVirtual telaVirtual() {
    return Injetor::um().virtual_();
}

std::optional<Ponto> posicaoDoCursor() {
    return Injetor::um().cursor();
}

MesaAberta abrirMesaDeEntrada() {
    return {kMesaUnica, "Default"};
}

MesaH mesaDoFio() {
    return kMesaUnica;
}

bool usarMesa(MesaH h) {
    return h == kMesaUnica;
}

void fecharMesa(MesaH) {}

}  // namespace voq::plataforma
