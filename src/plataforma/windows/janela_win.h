#pragma once
// Window pieces of the Windows backend that the page host and the Wine tests share: the plain
// top-level window the control lives in, its fixed client size, its DPI and the banner's restyling.

#include <windows.h>

#include <string>

#include "plataforma/janela.h"

namespace voq::plataforma {

// A top-level window (WS_OVERLAPPEDWINDOW) with a client area of `largura` × `altura` physical
// pixels, centred on the work area, with icon resource 1 and the dark title bar; not shown yet.
// `proc` null: the page host's own window procedure.
HWND criarJanelaNativa(const std::string& titulo, int largura, int altura, WNDPROC proc);

// The client size with the fixed-size hint: no resize border, no maximise box; position kept.
void fixarTamanhoCliente(HWND h, int largura, int altura);

// GetDpiForWindow, 96 when lower or not offered.
unsigned dpiDeJanela(HWND h);

// The banner: hidden, style WS_POPUP, extended WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
// then SetWindowPos(HWND_TOPMOST, lugar, SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_SHOWWINDOW).
void fazerFaixaNaJanela(HWND h, const Retangulo& lugar);

// The primary monitor's work area (SPI_GETWORKAREA).
Retangulo areaDeTrabalhoDoSistema();

}  // namespace voq::plataforma
