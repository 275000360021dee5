#include "entrada/mesa.h"

#include <gtest/gtest.h>

#include <thread>

#include "apoio/esperar.h"
#include "falso.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using plataforma::entradaWin;
using teste::SistemaFalso;

TEST(Telas, ListaEmJsonNaOrdemDoAdaptadorAte16) {
    SistemaFalso s;
    EXPECT_TRUE(entrada::listarTelas().empty());
    EXPECT_EQ(compacto(entrada::paraJson(entrada::listarTelas())), "null");
    s.telas_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(compacto(entrada::paraJson(entrada::listarTelas())),
              R"([{"x":0,"y":0,"l":1920,"a":1080},{"x":1920,"y":0,"l":1280,"a":1024}])");
    s.telas_.assign(20, plataforma::Tela{0, 0, 800, 600});
    s.telas_[15].X = 15;
    const auto v = entrada::listarTelas();
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(v.back().X, 15);
}

// A watcher on its own thread, polling every millisecond, collecting what it hands over.
struct Vigia {
    explicit Vigia(SistemaFalso& s) : ctx(Contexto::raiz()) {
        fio = std::thread([this] {
            entrada::vigiarClipboard(
                ctx,
                [this](const std::string& t) {
                    std::lock_guard g(mu);
                    enviados.push_back(t);
                },
                1ms);
        });
        // Copies count only once the watcher holds its first sequence number.
        std::unique_lock g(s.mu);
        s.cv.wait(g, [&] { return s.consultas > 0; });
    }
    ~Vigia() {
        ctx->cancelar();
        fio.join();
    }
    std::vector<std::string> lista() {
        std::lock_guard g(mu);
        return enviados;
    }
    Ctx ctx;
    std::mutex mu;
    std::vector<std::string> enviados;
    std::thread fio;
};

TEST(Clipboard, VigiaEnviaCadaTextoNovoUmaVezSemEcoNemExcesso) {
    SistemaFalso s;
    Vigia v(s);
    s.copiar("primeiro");
    entrada::porClipboard("do controlador");  // written from a controller: not sent back
    {
        std::unique_lock g(s.mu);
        s.cv.wait(g, [&] { return s.lidoAte == s.seq; });
    }
    EXPECT_EQ(s.clip, "do controlador");
    s.copiar("primeiro");
    s.copiar("primeiro");  // the same copy again equals the last text
    s.copiar("");
    s.copiar(std::string(entrada::kMaxClip + 1, 'g'));
    s.copiar(std::string(entrada::kMaxClip, 'p'));
    s.copiar("fim");
    // copiar returns once the watcher has read the text; its hand-over follows a moment later.
    std::vector<std::string> l;
    teste::esperarQue([&] { return (l = v.lista()).size() >= 4; }, 5s, 10ms);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "primeiro");
    EXPECT_EQ(l[1], "primeiro");
    EXPECT_TRUE(l[2] == std::string(entrada::kMaxClip, 'p')) << l[2].size();
    EXPECT_EQ(l[3], "fim");
}

TEST(Clipboard, TextoVazioOuComNulNaoEscreve) {
    SistemaFalso s;
    entrada::porClipboard("");
    entrada::porClipboard(std::string("a\0b", 3));
    EXPECT_EQ(s.escritas, 0);
    entrada::porClipboard("ok");
    EXPECT_EQ(s.escritas, 1);
    EXPECT_EQ(entrada::lerClipboard(), "ok");
}

TEST(Clipboard, VigiaTerminaComOContexto) {
    SistemaFalso s;
    auto ctx = Contexto::raiz();
    ctx->cancelar();
    int chamadas = 0;
    entrada::vigiarClipboard(ctx,
                             [&](const std::string&) { chamadas++; });  // the real 400 ms: returns at once
    EXPECT_EQ(chamadas, 0);
}

// Overlapping sessions: on, on, off, off keeps one task from the first "on" to the last "off".
TEST(TelaLigada, SessoesSobrepostasContadas) {
    SistemaFalso s;
    const auto vivas = [&] {
        std::lock_guard g(s.mu);
        return s.vivas;
    };
    entrada::manterTelaLigada(false);  // never on: nothing
    EXPECT_TRUE(s.lotes.empty());

    entrada::manterTelaLigada(true, 1ms);
    {
        std::unique_lock g(s.mu);
        s.cv.wait(g, [&] { return s.renovacoes >= 3; });  // renewed again and again
    }
    entrada::manterTelaLigada(true, 1ms);
    EXPECT_EQ(vivas(), 1);
    entrada::manterTelaLigada(false);
    EXPECT_EQ(vivas(), 1);  // the other session is still connected
    entrada::manterTelaLigada(false);
    EXPECT_EQ(vivas(), 0);  // the last "off" returned after the task ended
    entrada::manterTelaLigada(false);

    entradaWin ida;
    ida.tipo = plataforma::kMouse;
    ida.flags = plataforma::kMover;
    ida.dx = 1;
    entradaWin volta = ida;
    volta.dx = -1;
    std::lock_guard g(s.mu);
    // One nudge, right and back in one call, per "on".
    EXPECT_EQ(s.lotes, (std::vector<std::vector<entradaWin>>{{ida, volta}, {ida, volta}}));
}

TEST(TelaLigada, LigaDeNovoDepoisDeDesligar) {
    SistemaFalso s;
    for (int i = 0; i < 3; i++) {
        entrada::manterTelaLigada(true, 1h);
        {
            std::unique_lock g(s.mu);
            s.cv.wait(g, [&] { return s.renovacoes == i + 1; });  // renewed once at the start
            EXPECT_EQ(s.vivas, 1);
        }
        entrada::manterTelaLigada(false);  // does not wait the hour
        std::lock_guard g(s.mu);
        EXPECT_EQ(s.vivas, 0);
    }
}

}  // namespace
}  // namespace voq
