// Child programs on Linux: error output into the sink, null standard streams, nothing else
// inherited, killing, and a child that prints far more than the sink keeps.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "apoio/pasta_temp.h"
#include "midia/video.h"
#include "plataforma/processo.h"
#include "plataforma/som.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using plataforma::abrirNaMesa;

// Collects the sink's pieces; safe to read once fim() is raised.
struct Coletor {
    std::mutex mu;
    std::string texto;
    plataforma::SaidaDeErro saida() {
        return [this](std::string_view p) {
            std::lock_guard l(mu);
            texto.append(p);
        };
    }
};

TEST(AbrirNaMesa, ErroNaSaidaEFluxosNulos) {
    Coletor c;
    // stdin reads as empty (null device), stdout goes nowhere, stderr reaches the sink.
    auto p = abrirNaMesa(
        "Winlogon", "/bin/sh",
        {"-c", "if read x; then echo leu >&2; else echo vazio >&2; fi; echo fora; echo 'a b' >&2"},
        c.saida());
    ASSERT_TRUE(p) << p.erro().texto();
    ASSERT_TRUE(p->fim().esperarPor(60s));
    p->matar();
    EXPECT_EQ(c.texto, "vazio\na b\n");
}

TEST(AbrirNaMesa, NadaMaisEHerdadoEDisplayPassa) {
    // A descriptor the agent left inheritable must not reach the child.
    const int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 201), 201);
    const char* antes = std::getenv("DISPLAY");
    const std::string guardado = antes ? antes : "";
    setenv("DISPLAY", ":77", 1);
    Coletor c;
    auto p = abrirNaMesa("", "sh", {"-c", "echo \"$DISPLAY\" >&2; ls /proc/self/fd >&2"}, c.saida());
    if (antes)
        setenv("DISPLAY", guardado.c_str(), 1);
    else
        unsetenv("DISPLAY");
    close(201);
    close(fd);
    ASSERT_TRUE(p) << p.erro().texto();
    ASSERT_TRUE(p->fim().esperarPor(60s));
    p->matar();
    EXPECT_EQ(c.texto.substr(0, 4), ":77\n");
    EXPECT_EQ(c.texto.find("201"), std::string::npos) << c.texto;
}

TEST(AbrirNaMesa, MaisErroDoQueOLimitadoGuardaAindaRodaAteOFim) {
    const teste::PastaTemp pasta{"voq-midia"};
    const std::string marca = pasta / "filho-fim";
    auto lim = std::make_shared<midia::limitado>();
    // 1 MB on stderr: far beyond a pipe's buffer and the sink's 4096 bytes.
    auto p =
        abrirNaMesa("", "/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo fim > " + marca},
                    [lim](std::string_view b) { EXPECT_EQ(lim->escrever(b), b.size()); });
    ASSERT_TRUE(p) << p.erro().texto();
    ASSERT_TRUE(p->fim().esperarPor(60s));
    p->matar();
    EXPECT_EQ(lim->texto(), std::string(4096, 'x'));
    std::ifstream f(marca);
    std::string linha;
    std::getline(f, linha);
    EXPECT_EQ(linha, "fim");
}

TEST(AbrirNaMesa, MatarTerminaOFilhoEOsDele) {
    Coletor c;
    // The shell's own child holds the pipe too; killing the group ends both.
    auto p = abrirNaMesa("", "/bin/sh", {"-c", "echo vivo >&2; sleep 300; echo nunca >&2"}, c.saida());
    ASSERT_TRUE(p) << p.erro().texto();
    EXPECT_FALSE(p->fim().esperarPor(200ms));
    p->matar();
    EXPECT_TRUE(p->fim().levantado());
    p->matar();  // a second call does nothing
    EXPECT_EQ(c.texto, "vivo\n");
}

TEST(AbrirNaMesa, ProgramaInexistenteOuNaoExecutavel) {
    const teste::PastaTemp pasta{"voq-midia"};
    const std::string semExec = pasta / "nao-executavel";
    std::ofstream(semExec) << "#!/bin/sh\n";
    struct Caso {
        std::string programa, erro;
    } casos[] = {
        {"/nao/existe/ffmpeg", "fork/exec /nao/existe/ffmpeg: No such file or directory"},
        {"voq-nao-existe-no-path", "fork/exec voq-nao-existe-no-path: No such file or directory"},
        {semExec, "fork/exec " + semExec + ": Permission denied"},  // found, but the exec refuses it
    };
    for (const Caso& c : casos) {
        auto p = abrirNaMesa("", c.programa, {}, nullptr);
        ASSERT_FALSE(p) << c.programa;
        EXPECT_EQ(p.erro().texto(), c.erro);
    }
}

// The agent killed with SIGKILL (nothing of it runs to clean up): its screen and sound encoders
// end with it. The agent here is a forked copy of the test that starts both kinds of child and
// is then killed; this test process adopts the orphans (child subreaper) to see how they ended.
TEST(FilhosDoAgente, MorremComEleMesmoNoKill9) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const teste::PastaTemp pasta{"voq-midia"};
    const std::string arquivoSom = pasta / "pid-som";
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    const pid_t agente = fork();
    ASSERT_GE(agente, 0);
    if (agente == 0) {
        close(tubo[0]);
        const int fd = tubo[1];
        auto video = abrirNaMesa("", "/bin/sh", {"-c", "echo $$ >&2; exec sleep 300"},
                                 [fd](std::string_view p) { (void)!write(fd, p.data(), p.size()); });
        auto som =
            plataforma::abrirComEntrada("/bin/sh", {"-c", "echo $$ >" + arquivoSom + "; exec sleep 300"});
        if (!video || !som) _exit(3);
        for (;;)
            pause();
    }
    close(tubo[1]);
    char buf[32] = {};
    ASSERT_GT(read(tubo[0], buf, sizeof buf - 1), 0);
    close(tubo[0]);
    const pid_t pidVideo = std::atoi(buf);
    pid_t pidSom = 0;
    for (int i = 0; i < 500 && pidSom <= 0; ++i) {
        std::ifstream(arquivoSom) >> pidSom;
        if (pidSom <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pidVideo, 0);
    ASSERT_GT(pidSom, 0);

    ASSERT_EQ(kill(agente, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(waitpid(agente, &st, 0), agente);
    for (pid_t filho : {pidVideo, pidSom}) {
        // Adopted by this process once the agent is gone; a survivor would sleep for 300 s.
        pid_t r = 0;
        for (int i = 0; i < 500 && r == 0; ++i) {
            r = waitpid(filho, &st, WNOHANG);
            if (r == 0) std::this_thread::sleep_for(10ms);
        }
        if (r == 0) kill(filho, SIGKILL);
        ASSERT_EQ(r, filho) << "o filho " << filho << " sobreviveu ao agente";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
}

TEST(AbrirNaMesa, DestrutorMata) {
    Coletor c;
    {
        auto p = abrirNaMesa("", "/bin/sh", {"-c", "echo $$ >&2; exec sleep 300"}, c.saida());
        ASSERT_TRUE(p);
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard l(c.mu);
                if (c.texto.find('\n') != std::string::npos) break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Dropped without matar: the child was killed and reaped, its pid is gone.
    const pid_t pid = std::atoi(c.texto.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Limitado, GuardaAte4096EAceitaTudo) {
    midia::limitado l;
    EXPECT_EQ(l.escrever(std::string(4000, 'a')), 4000u);
    EXPECT_EQ(l.escrever(std::string(200, 'b')), 200u);
    EXPECT_EQ(l.escrever("c"), 1u);
    EXPECT_EQ(l.texto(), std::string(4000, 'a') + std::string(96, 'b'));
}

TEST(Plataforma, MesaEPrograma) {
    EXPECT_EQ(plataforma::mesaAtual(), "Default");
    EXPECT_EQ(plataforma::acharNoCaminho("sh").substr(0, 1), "/");
    EXPECT_EQ(plataforma::acharNoCaminho("voq-nao-existe-no-path"), "");
    EXPECT_EQ(plataforma::acharNoCaminho("bin/sh"), "");
}

}  // namespace
}  // namespace voq
