// The Linux backend on a test desktop of its own: Xvfb with two 1920 x 1080 monitors side by
// side (e2e/mesa-de-teste), one per test process.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "entrada/entrada.h"
#include "entrada/mesa.h"
#include "plataforma/entrada.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include "apoio/tecla_x11.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the Linux backend against a real X server and checks the result from outside, through Xlib
// and xclip. The Desktop environment starts that server once, before the first test, and exports
// its variables into this process, so that each XOpenDisplay(nullptr) and child command finds it.
// Input tests send JSON commands through cmd() to an entrada object and read back the cursor
// position or what a JanelaTeste recorded on its own thread. Effects arrive asynchronously, so
// tests wait with esperarAte before comparing. pastaMesa, set in SetUp, names the desktop's folder
// for the stop command and for the xclip helper.
std::string pastaMesa;

class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        pasta_.emplace("voq-entrada-mesa");
        pastaMesa = pasta_->str();
        ASSERT_FALSE(pastaMesa.empty());
        const std::string cmd = std::string(VOQ_FONTES) + "/e2e/mesa-de-teste iniciar " + pastaMesa;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        char linha[1024];
        while (std::fgets(linha, sizeof linha, p)) {
            std::string s(linha);
            // rfind with position 0 is a "starts with" test; other output of the script is
            // skipped.
            if (s.rfind("export ", 0) != 0) continue;
            s = s.substr(7);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            // Splits at the first '=', so a value may hold more of them: "export A=b=c" sets A to
            // "b=c". Quotes would be kept as part of the value.
            const auto igual = s.find('=');
            if (igual != std::string::npos)
                setenv(s.substr(0, igual).c_str(), s.substr(igual + 1).c_str(), 1);
        }
        // The loop above reads to end of file, so the script has closed its output by now; pclose
        // then waits for it and gives its exit status.
        ASSERT_EQ(pclose(p), 0);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    }
    void TearDown() override {
        const std::string cmd = std::string(VOQ_FONTES) + "/e2e/mesa-de-teste parar " + pastaMesa;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // The stop command is given this folder's path, so the folder goes only after that command
        // has run.
        pasta_.reset();
    }

  private:
    std::optional<teste::PastaTemp> pasta_;
};
// Runs during static initialisation, since GoogleTest must know its environments before
// RUN_ALL_TESTS. GoogleTest owns the object and deletes it.
const auto* const registrada = ::testing::AddGlobalTestEnvironment(new Desktop);

// Waits for something the X server or another thread does.
template <class F>
bool esperarAte(F condicao) {
    return teste::esperarQue(condicao, 20s);
}

// JSON that does not parse marks the test as failed but does not stop it: the caller gets a
// default command and goes on.
entrada::comando cmd(const std::string& json) {
    auto c = entrada::lerComando(json);
    EXPECT_TRUE(c) << json;
    return c.value_or(entrada::comando{});
}

// Returns the command's standard output byte for byte, with no newline trimmed, so callers can
// compare exactly. The exit status is dropped: a command that fails shows up only through its
// output.
std::string saidaDe(const std::string& linha) {
    FILE* p = popen(linha.c_str(), "r");
    if (!p) return "<popen>";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    pclose(p);
    return s;
}

// xclip stays behind as the selection's owner; its streams go nowhere, so nobody waits on them.
void copiarComXclip(const std::string& texto) {
    const std::string arq = pastaMesa + "/copia.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xclip opens it.
    std::ofstream(arq, std::ios::binary) << texto;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(std::system(("xclip -selection clipboard -i " + arq + " </dev/null >/dev/null 2>&1").c_str()),
              0);
}

// A small window of the test's own, on its own connection, that records what reaches it: key
// presses as text ("<Name>" for keys without a character) and button presses.
class JanelaTeste {
  public:
    struct clique {
        unsigned botao;
        int x, y;  // root coordinates
    };

    JanelaTeste(int x, int y, int l, int a) {
        XInitThreads();
        d_ = XOpenDisplay(nullptr);
        XSetWindowAttributes at{};
        at.override_redirect = True;  // no window manager here
        at.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, l, a, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &at);
        XMapRaised(d_, w_);
        // XWindowEvent blocks until an event comes; other structure events are thrown away until
        // MapNotify. The wait is needed because focusing a window that is not yet viewable is a
        // BadMatch error, which ends the program by default.
        XEvent e;
        do
            XWindowEvent(d_, w_, StructureNotifyMask, &e);
        while (e.type != MapNotify);
        // With no window manager nobody else hands out the focus, and key presses go to the
        // focused window.
        XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
        // Loads the keymap now, as any program does at start; loading it lazily at the first key
        // would race with the remapping of the keycodes that typing uses.
        XKeysymToKeycode(d_, XK_a);
        // Waits until the server has handled the requests above, so a test may type as soon as the
        // constructor returns. False keeps events already queued.
        XSync(d_, False);
        fio_ = std::thread([this] { ler(); });
    }
    ~JanelaTeste() {
        // Order matters: the reader uses d_ until it sees the flag, at the latest after a 20 ms
        // poll and the events at hand, so the connection closes only after the join. Closing it
        // also destroys the window.
        parar_ = true;
        fio_.join();
        XCloseDisplay(d_);
    }

    std::string texto() {
        std::lock_guard g(mu_);
        return texto_;
    }
    std::vector<clique> cliques() {
        std::lock_guard g(mu_);
        return cliques_;
    }

  private:
    void ler() {
        while (!parar_) {
            // The time-out lets the loop look at parar_ even when no event comes.
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, 20);
            // Drains the whole queue: Xlib may have read several events from the socket at once,
            // and poll would not report those again.
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                // Xlib caches the keymap on the client side. Typing remaps keycodes, so without
                // this refresh the presses that follow would be looked up in the old map.
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                std::lock_guard g(mu_);
                if (e.type == ButtonPress)
                    cliques_.push_back({e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
                // Index 0 is the unshifted column of the keymap; modifiers held during the press
                // play no part in the text.
                if (e.type == KeyPress) texto_ += teste::textoDaTecla(XLookupKeysym(&e.xkey, 0));
            }
        }
    }

    // Used by the constructor until fio_ starts, then by fio_ alone until the destructor has
    // joined it.
    Display* d_;
    Window w_;
    std::atomic<bool> parar_{false};
    std::mutex mu_;
    std::string texto_;            // guarded by mu_
    std::vector<clique> cliques_;  // guarded by mu_
    std::thread fio_;
};

const std::vector<plataforma::Tela> kDuas = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};

TEST(MesaX11, DoisMonitoresLadoALado) {
    EXPECT_EQ(entrada::listarTelas(), kDuas);
    EXPECT_EQ(compacto(entrada::paraJson(entrada::listarTelas())),
              R"([{"x":0,"y":0,"l":1920,"a":1080},{"x":1920,"y":0,"l":1920,"a":1080}])");
    const auto v = plataforma::telaVirtual();
    EXPECT_EQ(v.l, 3840);
    EXPECT_EQ(v.a, 1080);
}

TEST(MesaX11, PonteiroNoPixelCertoDeCadaMonitor) {
    auto e = entrada::novaEntrada();
    EXPECT_EQ(e->telaAtual(), kDuas[0]);
    struct caso {
        double x, y;
        int tolerancia;  // corners land exactly; inside, two roundings may differ by one pixel
    };
    const caso casos[] = {{0, 0, 0}, {1, 1, 0}, {0.5, 0.5, 1}, {0.25, 0.75, 1}, {1, 0, 0}};
    for (const plataforma::Tela& t : kDuas) {
        e->tela(t.X, t.Y, t.L, t.A);
        for (const caso& c : casos) {
            // L - 1 makes 1 land on the monitor's last pixel instead of the next monitor's first.
            // On the second monitor x = 0.5 gives 1919 * 0.5 = 959.5, rounded to 960, plus 1920 =
            // 2880.
            const int ex = t.X + int(std::round((t.L - 1) * c.x)),
                      ey = t.Y + int(std::round((t.A - 1) * c.y));
            e->mandar(
                cmd("{\"t\":\"m\",\"x\":" + std::to_string(c.x) + ",\"y\":" + std::to_string(c.y) + "}"));
            plataforma::Ponto p;
            const bool chegou = esperarAte([&] {
                // An unknown position becomes (-1, -1), which no case accepts: expected
                // coordinates of 0 or less occur only with tolerance 0.
                p = plataforma::posicaoDoCursor().value_or(plataforma::Ponto{-1, -1});
                return std::abs(p.x - ex) <= c.tolerancia && std::abs(p.y - ey) <= c.tolerancia;
            });
            EXPECT_TRUE(chegou) << "monitor " << t.X << " (" << c.x << ", " << c.y << "): " << p.x << ","
                                << p.y << " em vez de " << ex << "," << ey;
            // At x = 1 the cursor sits on pixel 1919, and 1919 / 1920 is one pixel's share short
            // of 1; the margin of two pixels covers that and the rounding.
            const auto [fx, fy] = e->posicao();
            EXPECT_NEAR(fx, c.x, 2.0 / t.L) << c.x;  // divisor L here, L - 1 when moving
            EXPECT_NEAR(fy, c.y, 2.0 / t.A) << c.y;
        }
    }
    e->fechar();
}

TEST(MesaX11, CliquesRodaTeclasETextoNumaJanela) {
    JanelaTeste j(2100, 200, 400, 200);  // on the second monitor
    auto e = entrada::novaEntrada();
    e->tela(1920, 0, 1920, 1080);
    // The window spans 2100 to 2500 and 200 to 400, so this is its centre. fx is 380 / 1919, about
    // 0.198020; the six decimals kept by to_string shift the target by far less than a pixel.
    const double fx = (2300.0 - 1920) / 1919, fy = 300.0 / 1079;  // (2300, 300)
    const std::string xy = ",\"x\":" + std::to_string(fx) + ",\"y\":" + std::to_string(fy);
    for (const char* c : {"{\"t\":\"b\",\"b\":0,\"d\":true", "{\"t\":\"b\",\"b\":0,\"d\":false",
                          "{\"t\":\"b\",\"b\":2,\"d\":true"})
        e->mandar(cmd(c + xy + "}"));
    // From here on the commands carry no position, yet the clicks are still expected at (2300,
    // 300), where the pointer was left.
    e->mandar(cmd(R"({"t":"b","b":2,"d":false})"));
    e->mandar(cmd(R"({"t":"b","b":1,"d":true})"));
    e->mandar(cmd(R"({"t":"b","b":1,"d":false})"));
    e->mandar(cmd(R"({"t":"w","y":120,"x":-240})"));  // one notch up, two to the left
    e->mandar(cmd(R"({"t":"w","y":-60})"));
    e->mandar(cmd(R"({"t":"w","y":-60})"));  // two half notches make one down
    e->mandar(cmd(R"({"t":"u","texto":"ação ✓ 😀\r\n"})"));
    for (const char* k : {"KeyA", "ArrowUp", "NumpadEnter", "ControlRight", "Home", "Digit1"}) {
        e->mandar(cmd(std::string(R"({"t":"k","d":true,"k":")") + k + "\"}"));
        e->mandar(cmd(std::string(R"({"t":"k","d":false,"k":")") + k + "\"}"));
    }
    e->fechar();
    const std::string esperado = "ação ✓ 😀<Return>a<Up><KP_Enter><Control_R><Home>1";
    // Sizes are in bytes, not characters. Waiting for the length alone lets wrong text through to
    // the exact comparison below.
    EXPECT_TRUE(esperarAte([&] { return j.texto().size() >= esperado.size(); })) << j.texto();
    EXPECT_EQ(j.texto(), esperado);
    ASSERT_TRUE(esperarAte([&] { return j.cliques().size() >= 7; })) << j.cliques().size();
    const auto c = j.cliques();
    // Command buttons 0, 2, 1 arrive as X buttons 1, 3, 2; then wheel up is 4, two steps left are
    // 6 and 6, and the joined half notches are 5.
    const std::vector<unsigned> botoes = {1, 3, 2, 4, 6, 6, 5};  // presses only
    ASSERT_EQ(c.size(), botoes.size());
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(c[i].botao, botoes[i]) << i;
        EXPECT_NEAR(c[i].x, 2300, 1) << i;
        EXPECT_NEAR(c[i].y, 300, 1) << i;
    }
}

TEST(MesaX11, TeclaSeguraNaoSeRepete) {
    JanelaTeste j(100, 100, 200, 100);
    auto e = entrada::novaEntrada();
    // On the first monitor this is pixel (192, 151), inside the window.
    e->mandar(cmd(R"({"t":"b","b":0,"d":true,"x":0.1,"y":0.14})"));
    e->mandar(cmd(R"({"t":"b","b":0,"d":false,"x":0.1,"y":0.14})"));
    e->mandar(cmd(R"({"t":"k","k":"KeyB","d":true})"));
    // Longer than the server's repeat delay (660 ms) plus several repeat periods.
    std::this_thread::sleep_for(1500ms);
    e->mandar(cmd(R"({"t":"k","k":"KeyB","d":false})"));
    // Serves as an end marker: key events arrive in order, so once 'c' is there, a repeated 'b'
    // would already be in the text.
    e->mandar(cmd(R"({"t":"k","k":"KeyC","d":true})"));
    e->mandar(cmd(R"({"t":"soltar"})"));
    e->fechar();
    ASSERT_TRUE(esperarAte([&] { return j.texto().find('c') != std::string::npos; })) << j.texto();
    EXPECT_EQ(j.texto(), "bc");
    // The key's own auto-repeat setting is back once it is released.
    Display* d = XOpenDisplay(nullptr);
    XKeyboardState st;
    XGetKeyboardControl(d, &st);
    const KeyCode b = XKeysymToKeycode(d, XK_b);
    // auto_repeats holds one bit per keycode: keycode 56 would be bit 0 of byte 7.
    EXPECT_TRUE(st.auto_repeats[b / 8] & (1 << (b % 8)));
    XCloseDisplay(d);
}

TEST(MesaX11, ClipboardDosDoisLadosSemEcoNemTextoGrande) {
    auto ctx = Contexto::raiz();
    std::mutex mu;
    // Filled on the watcher's thread and read on this one, so both sides take mu.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> recebidos;
    const auto intervalo = 100ms;
    std::thread vigia([&] {
        entrada::vigiarClipboard(
            ctx,
            [&](const std::string& t) {
                std::lock_guard g(mu);
                recebidos.emplace_back(t, std::chrono::steady_clock::now());
            },
            intervalo);
    });
    const auto lista = [&] {
        std::lock_guard g(mu);
        std::vector<std::string> v;
        for (auto& [t, quando] : recebidos)
            v.push_back(t);
        return v;
    };

    entrada::porClipboard("olá do controlador ✓");
    EXPECT_EQ(saidaDe("xclip -o -selection clipboard"), "olá do controlador ✓");
    EXPECT_EQ(entrada::lerClipboard(), "olá do controlador ✓");
    // Without this pause the next copy could replace the text before the watcher looked, and an
    // echo of our own text would go unnoticed.
    std::this_thread::sleep_for(intervalo * 4);  // the watcher has seen the change by now

    copiarComXclip("copiado no PC");
    const auto copiado = std::chrono::steady_clock::now();
    ASSERT_TRUE(esperarAte([&] { return !lista().empty(); }));
    {
        std::lock_guard g(mu);
        std::printf(
            "clipboard: texto copiado chegou ao vigia em %lld ms (intervalo %lld ms)\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(recebidos[0].second - copiado).count()),
            static_cast<long long>(intervalo.count()));
    }
    // One byte over the limit. The pause after it gives the watcher time to meet this text before
    // "depois" replaces it.
    copiarComXclip(std::string(entrada::kMaxClip + 1, 'g'));
    std::this_thread::sleep_for(intervalo * 4);
    copiarComXclip("depois");
    ASSERT_TRUE(esperarAte([&] { return lista().size() >= 2; }));
    // The watcher's call returns once the context is cancelled; the join must come before the
    // locals its callback uses go away.
    ctx->cancelar();
    vigia.join();
    // The exact list also proves the absences: neither the text set by porClipboard nor the
    // oversized one was reported.
    EXPECT_EQ(lista(), (std::vector<std::string>{"copiado no PC", "depois"}));
}

TEST(MesaX11, TextoGrandePorIncrNosDoisSentidos) {
    std::string grande;
    // 300000 bytes exceed the 262140 that a core X request can hold. The numbered lines make a
    // lost, repeated or swapped piece change the text.
    for (size_t i = 0; grande.size() < 300000; i++)
        grande += "linha " + std::to_string(i) + " ação\n";
    entrada::porClipboard(grande);
    const std::string lido = saidaDe("xclip -o -selection clipboard");
    EXPECT_TRUE(lido == grande) << lido.size() << " de " << grande.size();
    EXPECT_TRUE(entrada::lerClipboard() == grande);

    const std::string outro = grande + "de outro programa";
    copiarComXclip(outro);
    // The new text is 17 bytes longer than the old, so the size alone tells which of the two the
    // clipboard holds.
    ASSERT_TRUE(esperarAte([&] { return saidaDe("xclip -o -selection clipboard").size() == outro.size(); }));
    EXPECT_TRUE(entrada::lerClipboard() == outro);
}

}  // namespace
}  // namespace voq

namespace voq {
namespace {

// Opens and closes its own connection on each call, so polling it through esperarAte leaves none
// behind.
int estadoDoProtetor() {
    Display* d = XOpenDisplay(nullptr);
    XScreenSaverInfo* i = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), i);
    const int estado = i->state;
    XFree(i);
    XCloseDisplay(d);
    return estado;
}

TEST(MesaX11, TelaLigadaSuspendeOProtetorDeTela) {
    {
        Display* d = XOpenDisplay(nullptr);
        // The setting belongs to the server and outlives this connection.
        XSetScreenSaver(d, 1, 1, DontPreferBlanking, AllowExposures);  // after 1 s idle
        XCloseDisplay(d);
    }
    entrada::manterTelaLigada(true);
    std::this_thread::sleep_for(2500ms);  // well past the saver's time-out
    // Off and Disabled both pass; only a running saver fails.
    EXPECT_NE(estadoDoProtetor(), ScreenSaverOn);
    entrada::manterTelaLigada(false);
    EXPECT_TRUE(esperarAte([] { return estadoDoProtetor() == ScreenSaverOn; }));  // it was the suspension
}

}  // namespace
}  // namespace voq
