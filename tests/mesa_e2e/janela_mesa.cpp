// A small X window for the desktop end-to-end runs and the latency bench, on the test desktop's
// DISPLAY. One mode per run:
//
//   janela_mesa gravar X Y L A RRGGBB   solid colour; prints what reaches it, one line each:
//                                         "tecla <text>" (keys without a character as "<Name>"),
//                                         "botao <n> <root x> <root y>"
//   janela_mesa ruido X Y L A           fresh random pixels 60 times a second (a picture no
//                                         encoder can squeeze, so the bitrate sits at its cap)
//   janela_mesa relogio X Y             the wall clock in milliseconds as a bar code, redrawn
//                                         every millisecond (see relogio.mjs for the layout)
//
// Every mode prints "pronta" once its window is mapped, and runs until killed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apoio/tecla_x11.h"

namespace {

// Bar code of the clock: kBits columns of kBloco x kBloco squares, the value's bits (most
// significant first) on the top row, their complements below, so a reader can tell a whole code
// from a torn or smeared one. White is 1.
constexpr int kBits = 24;
constexpr int kBloco = 32;

uint32_t agoraMs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    const uint64_t ms = uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
    return uint32_t(ms & ((1u << kBits) - 1));
}

Window abrir(Display* d, int x, int y, int l, int a, unsigned long fundo, long eventos) {
    XSetWindowAttributes at{};
    at.override_redirect = True;  // no window manager on the test desktop
    at.background_pixel = fundo;
    at.event_mask = eventos | StructureNotifyMask;
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(l), unsigned(a), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &at);
    XMapRaised(d, w);
    XEvent e;
    do
        XWindowEvent(d, w, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    return w;
}

int gravar(Display* d, int x, int y, int l, int a, unsigned long cor) {
    const Window w = abrir(d, x, y, l, a, cor, KeyPressMask | ButtonPressMask);
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    // Loads the keymap now; loading it at the first key would race with the remapping of
    // keycodes that typing Unicode text uses.
    XKeysymToKeycode(d, 'a');
    XSync(d, False);
    std::printf("pronta\n");
    std::fflush(stdout);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == ButtonPress)
            std::printf("botao %u %d %d\n", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
        if (e.type == KeyPress)
            std::printf("tecla %s\n", voq::teste::textoDaTecla(XLookupKeysym(&e.xkey, 0)).c_str());
        std::fflush(stdout);
    }
}

int ruido(Display* d, int x, int y, int l, int a) {
    const Window w = abrir(d, x, y, l, a, 0, 0);
    const int tela = DefaultScreen(d);
    std::vector<uint32_t> px(size_t(l) * size_t(a));
    XImage* img = XCreateImage(d, DefaultVisual(d, tela), unsigned(DefaultDepth(d, tela)), ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), unsigned(l), unsigned(a), 32, 0);
    const GC gc = XCreateGC(d, w, 0, nullptr);
    std::printf("pronta\n");
    std::fflush(stdout);
    std::mt19937 g(1);
    for (;;) {
        for (auto& p : px)
            p = g();
        XPutImage(d, w, gc, img, 0, 0, 0, 0, unsigned(l), unsigned(a));
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

int relogio(Display* d, int x, int y) {
    const int l = kBits * kBloco, a = 2 * kBloco;
    const Window w = abrir(d, x, y, l, a, 0, 0);
    const int tela = DefaultScreen(d);
    const Pixmap p = XCreatePixmap(d, w, unsigned(l), unsigned(a), unsigned(DefaultDepth(d, tela)));
    const GC preto = XCreateGC(d, w, 0, nullptr), branco = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, preto, BlackPixel(d, tela));
    XSetForeground(d, branco, WhitePixel(d, tela));
    std::printf("pronta\n");
    std::fflush(stdout);
    uint32_t ultimo = ~0u;
    for (;;) {
        const uint32_t v = agoraMs();
        if (v != ultimo) {
            ultimo = v;
            XFillRectangle(d, p, preto, 0, 0, unsigned(l), unsigned(a));
            std::vector<XRectangle> uns;
            for (int i = 0; i < kBits; i++) {
                const bool bit = (v >> (kBits - 1 - i)) & 1;
                uns.push_back({short(i * kBloco), short(bit ? 0 : kBloco), kBloco, kBloco});
            }
            XFillRectangles(d, p, branco, uns.data(), int(uns.size()));
            // One copy request: the server applies it whole, so a capture never sees half a code.
            XCopyArea(d, p, w, preto, 0, 0, unsigned(l), unsigned(a), 0, 0);
            XSync(d, False);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string modo = argc > 1 ? argv[1] : "";
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "janela_mesa: sem DISPLAY\n");
        return 1;
    }
    const auto n = [&](int i) { return std::atoi(argv[i]); };
    if (modo == "gravar" && argc == 7)
        return gravar(d, n(2), n(3), n(4), n(5), std::strtoul(argv[6], nullptr, 16));
    if (modo == "ruido" && argc == 6) return ruido(d, n(2), n(3), n(4), n(5));
    if (modo == "relogio" && argc == 4) return relogio(d, n(2), n(3));
    std::fprintf(stderr, "uso: janela_mesa gravar X Y L A RRGGBB | ruido X Y L A | relogio X Y\n");
    return 2;
}
