// The Windows input backend under Wine: SendInput records reach a window of the test's own, on the
// desktop OpenInputDesktop names. Scan-code key records are checked as records (tests/entrada):
// Wine delivers them without a virtual key or a character.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "plataforma/entrada.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

struct Recebido {
    std::wstring caracteres;
    std::vector<UINT> botoes;  // WM_xBUTTONDOWN / UP in order
    std::vector<int> roda, rodaHorizontal;
};

LRESULT CALLBACK procJanela(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* r = reinterpret_cast<Recebido*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (r) {
        switch (m) {
            case WM_CHAR:
                r->caracteres += static_cast<wchar_t>(w);
                return 0;
            case WM_LBUTTONDOWN:
            case WM_LBUTTONUP:
            case WM_RBUTTONDOWN:
            case WM_RBUTTONUP:
            case WM_MBUTTONDOWN:
            case WM_MBUTTONUP:
                r->botoes.push_back(m);
                return 0;
            case WM_MOUSEWHEEL:
                r->roda.push_back(GET_WHEEL_DELTA_WPARAM(w));
                return 0;
            case WM_MOUSEHWHEEL:
                r->rodaHorizontal.push_back(GET_WHEEL_DELTA_WPARAM(w));
                return 0;
        }
    }
    return DefWindowProcW(h, m, w, l);
}

// A plain window at (100, 100), 300 x 200, in front and focused, owned by this thread.
class Janela {
  public:
    Janela() {
        WNDCLASSW c{};
        c.lpfnWndProc = procJanela;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"VoqEntradaTeste";
        RegisterClassW(&c);
        h_ = CreateWindowExW(WS_EX_TOPMOST, c.lpszClassName, L"entrada", WS_POPUP | WS_VISIBLE, 100, 100, 300,
                             200, nullptr, nullptr, c.hInstance, nullptr);
        SetWindowLongPtrW(h_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&r));
        SetForegroundWindow(h_);
        SetFocus(h_);
        bombearAte([] { return false; }, 200ms);
    }
    ~Janela() { DestroyWindow(h_); }

    // Runs the window's messages until the condition holds or the time (a guard against a broken
    // run, not a measurement) is up.
    template <class F>
    bool bombearAte(F condicao, std::chrono::milliseconds limite = 10000ms) {
        const auto fim = std::chrono::steady_clock::now() + limite;
        while (!condicao()) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            if (std::chrono::steady_clock::now() > fim) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    Recebido r;

  private:
    HWND h_;
};

entradaWin mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t dados = 0) {
    entradaWin e;
    e.tipo = kMouse;
    e.flags = flags;
    e.dx = dx;
    e.dy = dy;
    e.mouseData = dados;
    return e;
}

// The record that puts the pointer on pixel (x, y) of the virtual screen.
entradaWin para(int x, int y) {
    const TelaVirtual v = telaVirtual();
    return mouse(kMover | kMesaVirtual | kAbsoluto,
                 static_cast<int32_t>(std::lround(double(x - v.x) * 65535 / (v.l - 1))),
                 static_cast<int32_t>(std::lround(double(y - v.y) * 65535 / (v.a - 1))));
}

TEST(EntradaWindows, TelaVirtualIgualAsMetricasDoSistema) {
    const TelaVirtual v = telaVirtual();
    EXPECT_EQ(v.x, GetSystemMetrics(SM_XVIRTUALSCREEN));
    EXPECT_EQ(v.y, GetSystemMetrics(SM_YVIRTUALSCREEN));
    EXPECT_EQ(v.l, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(v.a, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    EXPECT_GT(v.l, 1);
}

TEST(EntradaWindows, MovimentoAbsolutoChegaAoPixel) {
    const TelaVirtual v = telaVirtual();
    const std::pair<int, int> pontos[] = {
        {200, 150}, {v.x, v.y}, {v.x + v.l - 1, v.y + v.a - 1}, {v.l / 3, v.a / 2}};
    for (auto [x, y] : pontos) {
        mandarEntradas({para(x, y)});
        auto p = posicaoDoCursor();
        ASSERT_TRUE(p);
        // Wine converts the 0..65535 scale back with a floor: one pixel either way.
        EXPECT_NEAR(p->x, x, 1) << x << "," << y;
        EXPECT_NEAR(p->y, y, 1) << x << "," << y;
    }
}

TEST(EntradaWindows, BotoesERodaNaJanela) {
    Janela j;
    mandarEntradas({para(250, 200)});
    for (uint32_t f : {kEsquerdoDesce, kEsquerdoSobe, kDireitoDesce, kDireitoSobe, kMeioDesce, kMeioSobe})
        mandarEntradas({mouse(f)});
    mandarEntradas({mouse(kRoda, 0, 0, 120)});
    mandarEntradas({mouse(kRoda, 0, 0, -240)});
    mandarEntradas({mouse(kRodaHorizontal, 0, 0, -120)});
    ASSERT_TRUE(j.bombearAte(
        [&] { return j.r.botoes.size() >= 6 && j.r.roda.size() >= 2 && !j.r.rodaHorizontal.empty(); }));
    EXPECT_EQ(j.r.botoes, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP,
                                             WM_MBUTTONDOWN, WM_MBUTTONUP}));
    EXPECT_EQ(j.r.roda, (std::vector<int>{120, -240}));
    EXPECT_EQ(j.r.rodaHorizontal, (std::vector<int>{-120}));
}

TEST(EntradaWindows, TextoUnicodeNumaChamada) {
    Janela j;
    mandarEntradas({para(250, 200), mouse(kEsquerdoDesce), mouse(kEsquerdoSobe)});
    // "ação ✓ 😀": the UTF-16 units written by hand, a press and a release for each.
    const std::wstring texto = L"a\x00E7\x00E3o \x2713 \xD83D\xDE00";
    std::vector<entradaWin> v;
    for (wchar_t u : texto) {
        entradaWin e;
        e.tipo = kTeclado;
        e.wScan = static_cast<uint16_t>(u);
        e.flags = kUnicode;
        v.push_back(e);
        e.flags = kUnicode | kSolta;
        v.push_back(e);
    }
    mandarEntradas(v);
    ASSERT_TRUE(j.bombearAte([&] { return j.r.caracteres.size() >= texto.size(); })) << j.r.caracteres.size();
    EXPECT_EQ(j.r.caracteres, texto);
}

TEST(EntradaWindows, MesaDeEntradaDefaultNoFioQueAUsa) {
    MesaAberta m = abrirMesaDeEntrada();
    ASSERT_NE(m.h, 0u);
    EXPECT_EQ(m.nome, "Default");
    std::thread([&] {
        EXPECT_NE(mesaDoFio(), 0u);
        EXPECT_TRUE(usarMesa(m.h));
        EXPECT_EQ(mesaDoFio(), m.h);
    }).join();
    EXPECT_FALSE(usarMesa(0));
    fecharMesa(m.h);
}

}  // namespace
}  // namespace voq::plataforma
