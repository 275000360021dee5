// The stop request on Linux: SIGTERM and SIGINT sent to the test's own process reach `parar`
// once, on the watcher's thread, whichever thread the kernel picks; the watcher's end joins that
// thread and gives back the signals' mask and dispositions. A child process shows the same from
// outside: asked to stop by another process, and ended by the default action once its watcher is
// gone.

#include "plataforma/parada.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apoio/esperar.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

template <class F>
bool ate(F f, std::chrono::milliseconds limite = 5s) {
    return teste::esperarQue(f, limite, 1ms);
}

bool bloqueado(int sinal) {
    sigset_t atual;
    pthread_sigmask(SIG_BLOCK, nullptr, &atual);
    return sigismember(&atual, sinal) == 1;
}

bool padrao(int sinal) {
    struct sigaction a {};
    sigaction(sinal, nullptr, &a);
    return a.sa_handler == SIG_DFL;
}

struct Contagem {
    std::atomic<int> vezes = 0;
    std::atomic<bool> acabou = false;  // the last call has returned
    std::thread::id fio;
};

TEST(VigiaParada, UmPedidoChamaPararUmaVezNoFioDaVigia) {
    const struct {
        int primeiro, segundo;
    } kCasos[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGTERM}};
    for (const auto& c : kCasos) {
        SCOPED_TRACE(std::string(strsignal(c.primeiro)) + " e depois " + strsignal(c.segundo));
        ASSERT_FALSE(bloqueado(SIGTERM) || bloqueado(SIGINT));
        Contagem n;
        auto vigia = vigiarParada([&] {
            n.fio = std::this_thread::get_id();
            // Slow on purpose: the watcher's end below must wait for this call to return.
            std::this_thread::sleep_for(150ms);
            ++n.vezes;
            n.acabou = true;
        });
        ASSERT_TRUE(vigia);
        EXPECT_TRUE(bloqueado(SIGTERM) && bloqueado(SIGINT));
        EXPECT_FALSE(padrao(SIGTERM) || padrao(SIGINT));

        kill(getpid(), c.primeiro);
        ASSERT_TRUE(ate([&] { return n.acabou.load(); }));
        EXPECT_NE(n.fio, std::this_thread::get_id());
        // A second request is taken and ignored.
        kill(getpid(), c.segundo);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(n.vezes, 1);

        // A request arriving as the watcher ends is not left pending for the default action
        // (which would end this process once the mask is given back).
        kill(getpid(), c.segundo);
        vigia.reset();
        EXPECT_EQ(n.vezes, 1);
        EXPECT_FALSE(bloqueado(SIGTERM) || bloqueado(SIGINT));
        EXPECT_TRUE(padrao(SIGTERM) && padrao(SIGINT));
    }
}

TEST(VigiaParada, FimDaVigiaEsperaPararQueJaComecou) {
    std::atomic<bool> comecou = false, acabou = false;
    auto vigia = vigiarParada([&] {
        comecou = true;
        std::this_thread::sleep_for(300ms);
        acabou = true;
    });
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(ate([&] { return comecou.load(); }));
    vigia.reset();
    EXPECT_TRUE(acabou) << "o fim da vigia não esperou o fio que chamava parar";
}

TEST(VigiaParada, SemPedidoPararNaoRodaEUmFioAntigoNaoMorreDoSinal) {
    // A thread started before the watcher keeps the signals unblocked; one sent to it is the
    // request all the same, rather than the default action ending the process.
    std::atomic<bool> sair = false;
    std::thread antigo([&] {
        while (!sair)
            std::this_thread::sleep_for(1ms);
    });
    std::atomic<int> vezes = 0;
    {
        auto vigia = vigiarParada([&] { ++vezes; });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(vezes, 0);
        pthread_kill(antigo.native_handle(), SIGTERM);
        EXPECT_TRUE(ate([&] { return vezes.load() == 1; }));
    }
    sair = true;
    antigo.join();

    // Made and ended without a request: `parar` never runs.
    std::atomic<int> nenhuma = 0;
    vigiarParada([&] { ++nenhuma; }).reset();
    EXPECT_EQ(nenhuma, 0);
}

TEST(VigiaParada, UmaVigiaPorVez) {
    // The signals are the process's: a second watcher while one lives takes nothing from it.
    std::atomic<int> primeira = 0, segunda = 0;
    auto a = vigiarParada([&] { ++primeira; });
    auto b = vigiarParada([&] { ++segunda; });
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(ate([&] { return primeira.load() == 1; }));
    b.reset();
    a.reset();
    EXPECT_EQ(segunda, 0);
    // With the first gone, a new one watches again.
    auto c = vigiarParada([&] { ++segunda; });
    kill(getpid(), SIGINT);
    EXPECT_TRUE(ate([&] { return segunda.load() == 1; }));
}

TEST(VigiaParada, OutroProcessoPedeEDepoisDoFimOSinalVoltaAMatar) {
    // The child reports on a pipe: 'v' watching, 'p' `parar` ran, 'f' the watcher is gone. Its
    // exit codes name what went wrong; the expected end is death by the second SIGTERM.
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    const pid_t filho = fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        close(tubo[0]);
        std::atomic<bool> parou = false;
        auto vigia = vigiarParada([&] {
            (void)!write(tubo[1], "p", 1);
            parou = true;
        });
        (void)!write(tubo[1], "v", 1);
        if (!ate([&] { return parou.load(); }, 10s)) _exit(2);
        vigia.reset();
        (void)!write(tubo[1], "f", 1);
        std::this_thread::sleep_for(10s);
        _exit(3);  // the second request was lost
    }
    close(tubo[1]);
    const auto ler = [&] {
        char c = 0;
        return read(tubo[0], &c, 1) == 1 ? c : '?';
    };
    EXPECT_EQ(ler(), 'v');
    kill(filho, SIGTERM);
    EXPECT_EQ(ler(), 'p');
    EXPECT_EQ(ler(), 'f');
    kill(filho, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(filho, &st, 0), filho);
    close(tubo[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "saída " << WEXITSTATUS(st);
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

}  // namespace
}  // namespace voq::plataforma
