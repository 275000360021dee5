// The stop request on Windows: the stop event named for this process (made here as the service
// makes it, manual-reset) reaches `parar` once, on the watcher's thread; the watcher's end joins
// that thread; without the event (run outside the service) the watcher makes it.

#include "plataforma/parada.h"

#include <windows.h>

#include <gtest/gtest.h>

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

TEST(VigiaParada, NomeDoEvento) {
    EXPECT_EQ(nomeEventoParada(4242), L"Global\\VOQPelumo-parar-4242");
}

TEST(VigiaParada, EventoDoServicoChamaPararUmaVez) {
    HANDLE evento = CreateEventW(nullptr, TRUE, FALSE, nomeEventoParada(GetCurrentProcessId()).c_str());
    ASSERT_NE(evento, nullptr) << GetLastError();
    std::atomic<int> vezes = 0;
    std::atomic<bool> acabou = false;
    std::thread::id fio;
    auto vigia = vigiarParada([&] {
        fio = std::this_thread::get_id();
        std::this_thread::sleep_for(150ms);  // the watcher's end must wait for this call
        ++vezes;
        acabou = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vezes, 0) << "parar sem pedido";
    ASSERT_TRUE(SetEvent(evento));
    ASSERT_TRUE(ate([&] { return acabou.load(); }));
    EXPECT_NE(fio, std::this_thread::get_id());
    // The event stays set (manual-reset), and setting it again is no new request.
    SetEvent(evento);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(vezes, 1);
    vigia.reset();
    EXPECT_EQ(vezes, 1);
    CloseHandle(evento);

    // A watcher made with a request already waiting takes it; its end joins a call in progress.
    evento = CreateEventW(nullptr, TRUE, TRUE, nomeEventoParada(GetCurrentProcessId()).c_str());
    ASSERT_NE(evento, nullptr) << GetLastError();
    std::atomic<bool> comecou = false, terminou = false;
    vigia = vigiarParada([&] {
        comecou = true;
        std::this_thread::sleep_for(300ms);
        terminou = true;
    });
    ASSERT_TRUE(ate([&] { return comecou.load(); }));
    vigia.reset();
    EXPECT_TRUE(terminou) << "o fim da vigia não esperou o fio que chamava parar";
    CloseHandle(evento);
}

TEST(VigiaParada, ForaDoServicoAVigiaFazOEvento) {
    // No service made an event for this process (the agent run by hand): the watcher makes it,
    // and setting it is the request as before; with the watcher gone the name is gone too.
    const std::wstring nome = nomeEventoParada(GetCurrentProcessId());
    ASSERT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nome.c_str()), nullptr);
    std::atomic<int> vezes = 0;
    auto vigia = vigiarParada([&] { ++vezes; });
    ASSERT_TRUE(vigia);
    HANDLE evento = OpenEventW(EVENT_MODIFY_STATE, FALSE, nome.c_str());
    ASSERT_NE(evento, nullptr) << GetLastError();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vezes, 0) << "parar sem pedido";
    ASSERT_TRUE(SetEvent(evento));
    EXPECT_TRUE(ate([&] { return vezes.load() == 1; }));
    CloseHandle(evento);
    vigia.reset();
    EXPECT_EQ(vezes, 1);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nome.c_str()), nullptr);

    // Made and ended without a request: `parar` never runs.
    std::atomic<int> nenhuma = 0;
    vigiarParada([&] { ++nenhuma; }).reset();
    EXPECT_EQ(nenhuma, 0);
}

}  // namespace
}  // namespace voq::plataforma
