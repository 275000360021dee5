#pragma once
// The program's own windows: a native window hosting the page (WebView2 on Windows, WebKitGTK on
// Linux), the single-instance rule, the banner's placement and the start of a window from the
// agent. The decisions (which page, which probes, where the banner goes) are portable code in
// local/janelas; this layer only carries them out.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "comum/erro.h"

namespace voq::plataforma {

// A rectangle in physical pixels of the virtual screen.
struct Retangulo {
    int x = 0, y = 0, l = 0, a = 0;
    friend bool operator==(const Retangulo&, const Retangulo&) = default;
};

// A top-level window hosting the page. Every call except noFio and terminar must be made on the
// thread that created the window; those two may come from any thread.
class Visor {
  public:
    virtual ~Visor() = default;

    // HWND on Windows, the GtkWindow* on Linux.
    virtual void* nativa() = 0;
    // Client size in physical pixels, with the fixed-size hint (no resize border, no maximise
    // box); the position stays.
    virtual void fixarTamanho(int largura, int altura) = 0;
    virtual void carregarTexto(const std::string& html) = 0;
    virtual void navegar(const std::string& url) = 0;
    // Defines the page function `nome` (no arguments, returns at once) for every later page;
    // `f` runs on the window's thread. Call before loading the page.
    virtual void ligar(const std::string& nome, std::function<void()> f) = 0;
    virtual void avaliar(const std::string& script) = 0;
    // Runs `f` on the window's thread. Dropped without running when the loop has ended.
    virtual void noFio(std::function<void()> f) = 0;
    // The message loop, until the window is closed or terminar is called.
    virtual void rodar() = 0;
    virtual void terminar() = 0;
};

// The DPI the system reports (GetDpiForSystem; 96 × the GDK scale factor on Linux), 96 when lower.
unsigned dpiDoSistema();

// Creates the window: per-monitor DPI awareness first, then a window of `largura` × `altura`
// physical pixels of client area, centred, with the program's icon, the page's user data folder
// and the dark title bar, shown with the keyboard focus in the page. Null when the page control
// cannot be created (no WebView2 runtime, no display, or any failure inside creation).
std::unique_ptr<Visor> novaJanela(const std::string& titulo, int largura, int altura);

// True when this process is the only one holding `nome` for this user's session (a "Local\"
// mutex on Windows, a lock file in XDG_RUNTIME_DIR on Linux; the hold lasts as long as the
// process). Otherwise the top-level window titled `titulo` is restored and raised, and the answer
// is false. Any other failure answers true.
bool umaSo(const std::string& nome, const std::string& titulo);

// The work area of the monitor the window is on, and that window's DPI (96 when lower).
Retangulo areaDeTrabalho(Visor& v);
unsigned dpiDaJanela(Visor& v);

// Turns the window into the banner: hidden, restyled (a popup without frame, always on top, no
// taskbar button, never activated), placed at `lugar` and shown without taking the focus.
void fazerFaixa(Visor& v, const Retangulo& lugar);

// The OK/Cancel question of the fallback (MB_OKCANCEL | MB_ICONINFORMATION): true for OK.
bool perguntar(const std::string& texto);

// Opens `url` in the user's default browser (the shell's "open" verb); the platform's error.
Erro abrirNoNavegador(const std::string& url);

// One request to the local page server on 127.0.0.1:`porta`: sends `pedido` and reads the
// answer until the server closes the connection, all within `prazo`.
Resultado<std::string> trocarLocal(const std::string& porta, const std::string& pedido,
                                   std::chrono::milliseconds prazo);

bool existeArquivo(const std::string& caminho);

// Starts this executable with `palavra` as its only argument ("janela", "faixa") as the user
// logged on to the agent's own session, with that user's environment, outside the agent's job
// (process group), and does not watch it. Every failure is ignored: the caller has nobody to tell.
void abrirJanelaNaSessao(const std::string& palavra);

}  // namespace voq::plataforma
