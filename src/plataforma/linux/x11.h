#pragma once
// Small helpers shared by the X11 backends.

#include <X11/Xlib.h>

#include <memory>

namespace voq::plataforma {

struct fecharDisplay {
    void operator()(Display* d) const;
};
using DisplayX = std::unique_ptr<Display, fecharDisplay>;

// A new connection to $DISPLAY, or null. Xlib is put into thread-safe mode first: several
// backends keep connections of their own on different threads.
DisplayX abrirDisplay();

}  // namespace voq::plataforma
