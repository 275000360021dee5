#include "plataforma/telas.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "plataforma/linux/x11.h"

namespace voq::plataforma {

std::vector<Tela> telasDoSistema() {
    DisplayX d = abrirDisplay();
    if (!d) return {};
    int ev, er;
    if (!XRRQueryExtension(d.get(), &ev, &er)) return {};
    int n = 0;
    const Posse<XRRMonitorInfo, XRRFreeMonitors> monitores{
        XRRGetMonitors(d.get(), DefaultRootWindow(d.get()), True, &n)};
    if (!monitores) return {};
    const XRRMonitorInfo* m = monitores.get();
    // Monitors are clipped to the root window: the pointer cannot leave it, and capture of a
    // rectangle that sticks out would fail.
    const int32_t largura = DisplayWidth(d.get(), DefaultScreen(d.get()));
    const int32_t altura = DisplayHeight(d.get(), DefaultScreen(d.get()));
    std::vector<Tela> v;
    for (int i = 0; i < n; i++) {
        const int32_t x0 = std::max(m[i].x, 0), y0 = std::max(m[i].y, 0);
        const int32_t x1 = std::min(m[i].x + m[i].width, largura),
                      y1 = std::min(m[i].y + m[i].height, altura);
        if (x1 > x0 && y1 > y0) v.push_back(Tela{x0, y0, x1 - x0, y1 - y0});
    }
    // RandR gives no adapter order; left to right (then top to bottom) is what a person expects.
    std::sort(v.begin(), v.end(),
              [](const Tela& a, const Tela& b) { return a.X != b.X ? a.X < b.X : a.Y < b.Y; });
    if (v.size() > 16) v.resize(16);
    return v;
}

}  // namespace voq::plataforma
