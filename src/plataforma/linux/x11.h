#pragma once
// Small helpers shared by the X11 backends.

#include <X11/Xlib.h>

#include "comum/posse.h"

namespace voq::plataforma {

// XCloseDisplay for a connection of abrirDisplay, which also forgets it in the error handlers'
// bookkeeping.
void fecharDisplay(Display* d);
using DisplayX = Posse<Display, fecharDisplay>;

// A new connection to $DISPLAY, or null. Xlib is put into thread-safe mode first: several
// backends keep connections of their own on different threads.
//
// Losing the server (the session ends, the test desktop stops) does not end the process, as Xlib
// would by default: the connection is marked dead, every later call on it does nothing, and its
// owner sees it with conexaoPerdida and may open a new one.
DisplayX abrirDisplay();
bool conexaoPerdida(Display* d);

}  // namespace voq::plataforma
