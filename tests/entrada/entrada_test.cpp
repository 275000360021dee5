#include "entrada/entrada.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>

#include "comum/log.h"
#include "entrada/mesa.h"
#include "falso.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using plataforma::entradaWin;
using teste::SistemaFalso;

entradaWin mouse(int32_t dx, int32_t dy, uint32_t flags, int32_t dados = 0) {
    entradaWin r;
    r.tipo = plataforma::kMouse;
    r.dx = dx;
    r.dy = dy;
    r.mouseData = dados;
    r.flags = flags;
    return r;
}
entradaWin teclado(uint16_t scan, uint32_t flags) {
    entradaWin r;
    r.tipo = plataforma::kTeclado;
    r.wScan = scan;
    r.flags = flags;
    return r;
}

entrada::comando cmd(const std::string& json) {
    auto c = entrada::lerComando(json);
    EXPECT_TRUE(c) << json;
    return c.value_or(entrada::comando{});
}

using Lotes = std::vector<std::vector<entradaWin>>;

// Runs the commands through a fresh Entrada on monitor t of virtual screen v and gives every
// SendInput batch, in order.
Lotes rodar(const std::vector<std::string>& comandos, plataforma::Tela t = {0, 0, 1920, 1080},
            plataforma::TelaVirtual v = {0, 0, 1920, 1080}) {
    SistemaFalso s;
    s.virtual_ = v;
    {
        entrada::Entrada e(t, {});
        for (const auto& c : comandos)
            EXPECT_TRUE(e.mandar(cmd(c)));
        e.fechar();
    }
    return s.lotes;
}

constexpr uint32_t kMove = 0xC001;

TEST(Entrada, RegistrosDeCadaComando) {
    const plataforma::TelaVirtual duas{0, 0, 3200, 1080};
    const plataforma::Tela segunda{1920, 0, 1280, 1024};
    struct caso {
        const char* nome;
        std::vector<std::string> comandos;
        Lotes esperado;
        plataforma::Tela t = {0, 0, 1920, 1080};
        plataforma::TelaVirtual v = {0, 0, 1920, 1080};
    };
    const caso casos[] = {
        {"canto inferior direito", {R"({"t":"m","x":1,"y":1})"}, {{mouse(65535, 65535, kMove)}}},
        {"canto superior esquerdo", {R"({"t":"m","x":0,"y":0})"}, {{mouse(0, 0, kMove)}}},
        {"centro: 959.5 e 539.5 arredondam para 32768",
         {R"({"t":"m","x":0.5,"y":0.5})"},
         {{mouse(32768, 32768, kMove)}}},
        {"fora da faixa vira (0, 1)", {R"({"t":"m","x":-3,"y":7})"}, {{mouse(0, 65535, kMove)}}},
        {"segundo monitor a 1920", {R"({"t":"m","x":0,"y":0})"}, {{mouse(39333, 0, kMove)}}, segunda, duas},
        {"segundo monitor, último pixel",
         {R"({"t":"m","x":1,"y":1})"},
         {{mouse(65535, 62134, kMove)}},
         segunda,
         duas},
        {"botão direito em (0, 0) só aperta; o fim da tarefa solta",
         {R"({"t":"b","b":2,"d":true})"},
         {{mouse(0, 0, 0x0008)}, {mouse(0, 0, 0x0010)}}},
        {"botão 3 e -1 ignorados", {R"({"t":"b","b":3,"d":true})", R"({"t":"b","b":-1,"d":true})"}, {}},
        {"botão com posição move antes",
         {R"({"t":"b","b":0,"d":true,"x":0.5,"y":0.5})", R"({"t":"b","b":0,"d":false,"x":0.5,"y":0.5})",
          R"({"t":"b","b":1,"d":true})", R"({"t":"b","b":1,"d":false})"},
         {{mouse(32768, 32768, kMove)},
          {mouse(0, 0, 0x0002)},
          {mouse(32768, 32768, kMove)},
          {mouse(0, 0, 0x0004)},
          {mouse(0, 0, 0x0020)},
          {mouse(0, 0, 0x0040)}}},
        {"seta para cima estendida",
         {R"({"t":"k","k":"ArrowUp","d":true})", R"({"t":"k","k":"ArrowUp","d":false})"},
         {{teclado(0x48, 0x0009)}, {teclado(0x48, 0x000B)}}},
        {"tecla simples",
         {R"({"t":"k","k":"KeyA","d":true})", R"({"t":"k","k":"KeyA"})"},
         {{teclado(0x1E, 0x0008)}, {teclado(0x1E, 0x000A)}}},
        {"nome fora da tabela",
         {R"({"t":"k","k":"Pause","d":true})", R"({"t":"k","k":"keya","d":true})"},
         {}},
        {"a CR LF b: seis registros numa chamada",
         {R"({"t":"u","texto":"a\r\nb"})"},
         {{teclado('a', 0x0004), teclado('a', 0x0006), teclado(0x1C, 0x0008), teclado(0x1C, 0x000A),
           teclado('b', 0x0004), teclado('b', 0x0006)}}},
        {"tab, fora do plano básico, byte inválido",
         {R"({"t":"u","texto":"\t😀ç"})", "{\"t\":\"u\",\"texto\":\"x\"}"},
         {{teclado(0x0F, 0x0008), teclado(0x0F, 0x000A), teclado(0xD83D, 0x0004), teclado(0xD83D, 0x0006),
           teclado(0xDE00, 0x0004), teclado(0xDE00, 0x0006), teclado(0xE7, 0x0004), teclado(0xE7, 0x0006)},
          {teclado('x', 0x0004), teclado('x', 0x0006)}}},
        {"texto vazio ou só CR não chama", {R"({"t":"u","texto":""})", R"({"t":"u","texto":"\r"})"}, {}},
        {"roda 120", {R"({"t":"w","y":120,"x":0})"}, {{mouse(0, 0, 0x0800, 120)}}},
        {"roda limitada, vertical e depois horizontal, cada uma na sua chamada",
         {R"({"t":"w","y":5000,"x":-5000})"},
         {{mouse(0, 0, 0x0800, 2400)}, {mouse(0, 0, 0x1000, -2400)}}},
        {"roda abaixo de 1 corta para zero",
         {R"({"t":"w","y":0.9,"x":-0.9})", R"({"t":"w","y":-1.7})"},
         {{mouse(0, 0, 0x0800, -1)}}},
        {"tipos desconhecidos e de vídeo ignorados",
         {R"({"t":"q","q":100})", R"({"t":"zz"})", R"({"t":""})"},
         {}},
    };
    for (const caso& c : casos)
        EXPECT_EQ(rodar(c.comandos, c.t, c.v), c.esperado) << c.nome;
}

TEST(Entrada, TextoComByteInvalidoViraFFFD) {
    SistemaFalso s;
    {
        entrada::Entrada e({0, 0, 1920, 1080}, {});
        entrada::comando c;
        c.T = "u";
        c.Texto =
            "\xff"
            "a\xe2\x9c";  // a lone byte, then a truncated sequence
        e.mandar(c);
        e.fechar();
    }
    ASSERT_EQ(s.lotes.size(), 1u);
    std::vector<uint16_t> unidades;
    for (auto& r : s.lotes[0])
        if (!(r.flags & plataforma::kSolta)) unidades.push_back(r.wScan);
    EXPECT_EQ(unidades, (std::vector<uint16_t>{0xFFFD, 'a', 0xFFFD, 0xFFFD}));
}

TEST(Entrada, SoltarLiberaTeclasEBotoesPresosUmaVez) {
    const Lotes l =
        rodar({R"({"t":"k","k":"ShiftLeft","d":true})", R"({"t":"b","b":2,"d":true})",
               R"({"t":"k","k":"KeyQ","d":true})", R"({"t":"k","k":"KeyQ","d":false})", R"({"t":"soltar"})",
               R"({"t":"soltar"})", R"({"t":"k","k":"ControlLeft","d":true})"});
    const Lotes esperado = {{teclado(0x2A, 0x0008)},
                            {mouse(0, 0, 0x0008)},
                            {teclado(0x10, 0x0008)},
                            {teclado(0x10, 0x000A)},
                            // the first "soltar"; the second finds nothing held
                            {teclado(0x2A, 0x000A)},
                            {mouse(0, 0, 0x0010)},
                            // Control pressed, then released by the end of the task
                            {teclado(0x1D, 0x0008)},
                            {teclado(0x1D, 0x000A)}};
    EXPECT_EQ(l, esperado);
}

TEST(Entrada, FimDoControladorEncerraAEntrada) {
    SistemaFalso s;
    entrada::Entrada e({0, 0, 1920, 1080}, {});
    ASSERT_TRUE(e.mandar(cmd(R"({"t":"k","k":"AltLeft","d":true})")));
    ASSERT_TRUE(e.mandar(cmd(R"({"t":"FIM"})")));  // kinds are exact: this one is ignored
    ASSERT_TRUE(e.mandar(cmd(R"({"t":"fim"})")));
    e.mandar(cmd(R"({"t":"k","k":"KeyZ","d":true})"));  // may still be queued, never carried out
    ASSERT_TRUE(e.fim.esperarPor(30s));
    EXPECT_FALSE(e.mandar(cmd(R"({"t":"k","k":"KeyX","d":true})")));
    EXPECT_FALSE(e.mandar(cmd(R"({"t":"m","x":0.5,"y":0.5})")));
    e.fechar();  // after the end: returns at once
    std::lock_guard g(s.mu);
    EXPECT_EQ(s.lotes, (Lotes{{teclado(0x38, 0x0008)}, {teclado(0x38, 0x000A)}}));
}

TEST(Entrada, FilaCheiaDescartaMovimentoNaHoraEOutrosDepoisDaEspera) {
    SistemaFalso s;
    std::latch preso(1), livre(1);
    std::atomic<bool> primeiro{true};
    s.aoMandar = [&] {
        if (primeiro.exchange(false)) {
            preso.count_down();
            livre.wait();
        }
    };
    entrada::Entrada e({0, 0, 1920, 1080}, {});
    ASSERT_TRUE(e.mandar(cmd(R"({"t":"m","x":0,"y":0})")));
    preso.wait();  // the task is inside SendInput; the queue is empty
    for (size_t i = 0; i < entrada::kCapacidadeFilaEntrada; i++)
        ASSERT_TRUE(e.mandar(cmd(R"({"t":"m","x":1,"y":1})"))) << i;
    EXPECT_FALSE(e.mandar(cmd(R"({"t":"m","x":0.5,"y":0.5})")));
    EXPECT_FALSE(e.mandar(cmd(R"({"t":"k","k":"KeyA","d":true})")));  // after waiting its second
    livre.count_down();
    e.fechar();
    std::lock_guard g(s.mu);
    EXPECT_EQ(s.lotes.size(), 1 + entrada::kCapacidadeFilaEntrada);
    for (auto& l : s.lotes)
        EXPECT_NE(l[0].dx, 32768);
}

TEST(Entrada, PosicaoEmFracoesDoMonitor) {
    SistemaFalso s;
    entrada::Entrada e({0, 0, 0, 0}, {});
    EXPECT_EQ(e.posicao(), std::make_pair(0.5, 0.5));  // no monitor known yet
    e.tela(1920, 0, 1280, 1024);
    const std::pair<plataforma::Ponto, std::pair<double, double>> casos[] = {
        {{2560, 512}, {0.5, 0.5}}, {{1920, 0}, {0, 0}}, {{100, 2000}, {0, 1}}, {{3200, 1024}, {1, 1}}};
    for (auto [p, esperado] : casos) {
        {
            std::lock_guard g(s.mu);
            s.cursor_ = p;
        }
        EXPECT_EQ(e.posicao(), esperado) << p.x << "," << p.y;
    }
    e.fechar();
}

TEST(Entrada, SegueAMesaDeEntradaNoMaximoACada200ms) {
    SistemaFalso s;
    std::atomic<int64_t> ms{0};
    const Prazo zero{};
    {
        entrada::Entrada e({0, 0, 1920, 1080}, [&] { return zero + std::chrono::milliseconds(ms.load()); });
        const auto passo = [&](int64_t agora, const char* nome, bool aceita) {
            {
                std::lock_guard g(s.mu);
                s.nomeMesa = nome;
                s.aceitarMesa = aceita;
            }
            ms = agora;
            const size_t antes = [&] {
                std::lock_guard g(s.mu);
                return s.lotes.size();
            }();
            e.mandar(cmd(R"({"t":"w","y":120})"));
            // Wait for this command's batch: the check happens before it.
            for (;;) {
                std::lock_guard g(s.mu);
                if (s.lotes.size() > antes) break;
            }
            std::lock_guard g(s.mu);
            return std::make_tuple(s.aberturas, s.mesaEmUso, s.abertas.size());
        };
        EXPECT_EQ(passo(0, "Default", true), std::make_tuple(1, 100, size_t(1)));      // first: attach
        EXPECT_EQ(passo(200, "Winlogon", true), std::make_tuple(1, 100, size_t(1)));   // within 200 ms
        EXPECT_EQ(passo(201, "Default", true), std::make_tuple(2, 100, size_t(1)));    // same name: closed
        EXPECT_EQ(passo(500, "Winlogon", false), std::make_tuple(3, 100, size_t(1)));  // refused: closed
        EXPECT_EQ(passo(800, "Winlogon", true), std::make_tuple(4, 103, size_t(1)));   // switch, old closed
        EXPECT_EQ(passo(1100, "", true), std::make_tuple(5, 103, size_t(1)));          // no input desktop
        e.fechar();
    }
    std::lock_guard g(s.mu);
    EXPECT_TRUE(s.abertas.empty());  // the last one is closed at the end
    EXPECT_EQ(s.mesaEmUso, 1u);      // after going back to the thread's own desktop
}

TEST(Entrada, NovaEntradaComecaNoPrimeiroMonitor) {
    SistemaFalso s;
    EXPECT_EQ(entrada::novaEntrada()->telaAtual(), (plataforma::Tela{0, 0, 0, 0}));
    s.telas_ = {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}};
    auto e = entrada::novaEntrada();
    EXPECT_EQ(e->telaAtual(), (plataforma::Tela{-1280, 0, 1280, 1024}));
    e->tela(0, 0, 1920, 1080);
    EXPECT_EQ(e->telaAtual(), (plataforma::Tela{0, 0, 1920, 1080}));
}

TEST(Entrada, MesaAtualFechaOQueAbriu) {
    SistemaFalso s;
    EXPECT_EQ(entrada::mesaAtual(), "Default");
    s.nomeMesa = "";
    EXPECT_EQ(entrada::mesaAtual(), "");
    EXPECT_TRUE(s.abertas.empty());
}

TEST(Entrada, ClipEBloquearPelaTarefa) {
    std::FILE* log = std::tmpfile();
    ASSERT_TRUE(log);
    redirecionarLog(log);
    SistemaFalso s;
    s.bloqueioAceito = false;
    {
        entrada::Entrada e({0, 0, 1920, 1080}, {});
        e.mandar(cmd(R"({"t":"clip","texto":""})"));
        e.mandar(cmd(R"({"t":"clip","texto":"olá"})"));
        e.mandar(cmd(R"({"t":"k","k":"MetaLeft","d":true})"));
        e.mandar(cmd(R"({"t":"bloquear"})"));
        e.fechar();
    }
    EXPECT_EQ(s.escritas, 1);
    EXPECT_EQ(s.clip, "olá");
    EXPECT_EQ(s.bloqueios, 1);
    // Meta is released before the lock, not left for the end.
    EXPECT_EQ(s.lotes, (Lotes{{teclado(0x5B, 0x0009)}, {teclado(0x5B, 0x000B)}}));
    std::fflush(log);
    std::rewind(log);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    const std::string linha(buf, n);
    EXPECT_NE(linha.find(" bloquear: o Windows recusou\n"), std::string::npos) << linha;
}

}  // namespace
}  // namespace voq
