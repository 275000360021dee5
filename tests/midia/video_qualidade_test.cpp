// The controller's commands and network reports: settings, restarts and the automatic ladder, on an
// injected clock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "midia/video.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Relogio {
    Clock::time_point t = Clock::time_point{} + 1000s;
    void passar(Clock::duration d) { t += d; }
};

struct VideoComRelogio {
    Relogio r;
    midia::Video v{nullptr};
    VideoComRelogio() {
        v.relogio = [this] { return r.t; };
    }
    bool pedeReinicio() { return v.mudou.tentarTirar().has_value(); }
    void relatos(int n, double perda, double rtt) {
        for (int i = 0; i < n; ++i)
            v.rede(perda, rtt);
    }
};

TEST(Qualidade, LimitesEAlturasPares) {
    struct Caso {
        int q, alt, fps;
        int kbps, altEsperada, fpsEsperado;
        bool automatico;
    };
    // Starting from a manual 7000 / 720 / 30 each time.
    const Caso casos[] = {
        {0, 0, 0, 7000, 0, 60, true},             // automatic: bitrate kept, own height, 60 fps
        {100, 0, 60, 500, 0, 60, false},          // bitrate floor
        {50000, 0, 60, 40000, 0, 60, false},      // bitrate ceiling
        {3000, 1081, 60, 3000, 1080, 60, false},  // rounded down to even
        {3000, 100, 60, 3000, 360, 60, false},
        {3000, 5000, 60, 3000, 2160, 60, false},
        {3000, 721, 5, 3000, 720, 10, false},
        {3000, 0, 120, 3000, 0, 60, false},
        {3000, 0, -3, 3000, 0, 60, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(::testing::Message() << c.q << " " << c.alt << " " << c.fps);
        midia::Video v(nullptr);
        v.mexer([](midia::ajuste& a) {
            a.kbps = 7000;
            a.alt = 720;
            a.fps = 30;
            a.tela = 1;
            a.automatico = false;
        });
        v.qualidade(c.q, c.alt, c.fps);
        const midia::ajuste a = v.atual();
        EXPECT_EQ(a.kbps, c.kbps);
        EXPECT_EQ(a.alt, c.altEsperada);
        EXPECT_EQ(a.fps, c.fpsEsperado);
        EXPECT_EQ(a.automatico, c.automatico);
        EXPECT_EQ(a.tela, 1);  // the monitor is the "tela" command's business
    }
}

TEST(Qualidade, ReiniciosSoQuandoAlgoAlemDoAutoMuda) {
    VideoComRelogio t;
    EXPECT_EQ(t.v.atual(), (midia::ajuste{6000, 0, 60, 0, true}));
    EXPECT_EQ(t.v.esperaAtual(), 10);

    // The initial settings repeated: no restart.
    t.v.qualidade(0, 0, 60);
    EXPECT_FALSE(t.pedeReinicio());
    // Only "auto" switched: no restart either.
    t.v.qualidade(6000, 0, 60);
    EXPECT_FALSE(t.v.atual().automatico);
    EXPECT_FALSE(t.pedeReinicio());
    // Several changes merge into one pending restart.
    t.v.qualidade(3000, 0, 60);
    t.v.tela(1);
    t.v.qualidade(3000, 720, 60);
    EXPECT_EQ(t.v.mudou.tamanho(), 1u);
    EXPECT_TRUE(t.pedeReinicio());
    EXPECT_FALSE(t.pedeReinicio());
    EXPECT_EQ(t.v.atual(), (midia::ajuste{3000, 720, 60, 1, false}));
}

TEST(Rede, PrimeirosRelatosDeUmaSessaoContam) {
    // No change yet, so no hold: two bad reports at once step 6000 down to 3000.
    VideoComRelogio t;
    t.relatos(2, 0.1, 0.05);
    EXPECT_EQ(t.v.atual().kbps, 3000);
    EXPECT_TRUE(t.pedeReinicio());
    EXPECT_EQ(t.v.esperaAtual(), 20);
}

TEST(Rede, DesceEVoltaComEsperaDobrada) {
    VideoComRelogio t;
    t.v.qualidade(0, 0, 60);  // a command: starts a hold
    EXPECT_FALSE(t.pedeReinicio());

    // Within the hold the reports are ignored entirely (they do not even count).
    t.r.passar(3999ms);
    t.relatos(5, 0.5, 0);
    EXPECT_EQ(t.v.atual().kbps, 6000);
    t.r.passar(1ms);
    t.v.rede(0.06, 0);  // bad by loss
    EXPECT_EQ(t.v.atual().kbps, 6000);
    t.v.rede(0, 0.61);  // bad by round trip: second in a row
    EXPECT_EQ(t.v.atual().kbps, 3000);
    EXPECT_EQ(t.v.esperaAtual(), 20);
    EXPECT_TRUE(t.pedeReinicio());

    // The step down was a change: a new hold.
    t.r.passar(2s);
    t.relatos(30, 0, 0.01);
    EXPECT_EQ(t.v.atual().kbps, 3000);
    t.r.passar(2s);
    // 19 good, then the 20th with loss of 0.01 or more does not step up; one more under 0.01 does.
    t.relatos(19, 0.005, 0.1);
    t.v.rede(0.01, 0.1);
    EXPECT_EQ(t.v.atual().kbps, 3000);
    t.v.rede(0.009, 0.1);
    EXPECT_EQ(t.v.atual().kbps, 6000);
    EXPECT_EQ(t.v.esperaAtual(), 20);  // never lowered
    EXPECT_TRUE(t.pedeReinicio());
}

TEST(Rede, MauIntercaladoNaoDesce) {
    VideoComRelogio t;
    t.v.rede(0.2, 0);
    t.v.rede(0, 0);
    t.v.rede(0.2, 0);
    EXPECT_EQ(t.v.atual().kbps, 6000);
    // A report that is not numbers counts as good, but is no reason to step up.
    t.relatos(9, 0, 0);
    t.v.rede(std::nan(""), std::nan(""));
    EXPECT_EQ(t.v.atual().kbps, 6000);
    t.v.rede(0, 0);
    EXPECT_EQ(t.v.atual().kbps, 10000);
}

TEST(Rede, PontasDaEscada) {
    struct Caso {
        int kbps;
        double perda;
        int esperado;
    };
    const Caso casos[] = {
        {800, 0.5, 800},                       // bottom: bad reports change nothing
        {16000, 0, 16000},                     // top: good reports change nothing
        {40000, 0.5, 10000},                   // above the top counts as step 5
        {7000, 0, 16000},                      // between steps counts as the higher one (10000)
        {7000, 0.5, 6000},   {500, 0.5, 500},  // below the bottom is step 0
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.kbps);
        VideoComRelogio t;
        t.v.qualidade(c.kbps, 0, 60);
        t.v.qualidade(0, 0, 60);  // back to automatic, the manual rate kept
        EXPECT_EQ(t.v.atual().kbps, c.kbps);
        t.r.passar(4s);
        t.relatos(c.perda > 0 ? 2 : 10, c.perda, 0);
        EXPECT_EQ(t.v.atual().kbps, c.esperado);
    }
}

TEST(Rede, IgnoradaSemAuto) {
    VideoComRelogio t;
    t.v.qualidade(6000, 0, 60);
    t.r.passar(10s);
    t.relatos(50, 0.9, 2);
    t.relatos(50, 0, 0);
    EXPECT_EQ(t.v.atual().kbps, 6000);
    EXPECT_EQ(t.v.esperaAtual(), 10);
    // Nothing was counted meanwhile: back in automatic mode, one bad report is not yet two.
    t.v.qualidade(0, 0, 60);
    t.r.passar(4s);
    t.v.rede(0.9, 0);
    EXPECT_EQ(t.v.atual().kbps, 6000);
}

TEST(Rede, EsperaParaEm80) {
    VideoComRelogio t;
    t.v.qualidade(16000, 0, 60);
    t.v.qualidade(0, 0, 60);
    for (int i = 0; i < 5; ++i) {
        t.r.passar(4s);
        t.relatos(2, 0.5, 0);
    }
    EXPECT_EQ(t.v.atual().kbps, 800);
    EXPECT_EQ(t.v.esperaAtual(), 80);  // 20, 40, 80, 80, 80
}

}  // namespace
}  // namespace voq
