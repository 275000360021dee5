// The stop request on Windows: the stop event the service made for this agent, and the console's
// Ctrl-C, Ctrl-Break and close.

#include "plataforma/parada.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "comum/log.h"
#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"

namespace voq::plataforma {

namespace {

// The console handler runs on a thread the system starts, maybe while a watcher is being
// destroyed: what it touches lives as long as the process. `avisoDoConsole` (auto-reset) wakes
// the watcher; `vigiaAcabou` (manual-reset) is set while no watcher lives.
std::atomic<bool> vigiando{false};
HANDLE avisoDoConsole = nullptr;
HANDLE vigiaAcabou = nullptr;
std::once_flag eventosFeitos;

BOOL WINAPI aoControle(DWORD tipo) {
    if (tipo != CTRL_C_EVENT && tipo != CTRL_BREAK_EVENT && tipo != CTRL_CLOSE_EVENT) return FALSE;
    if (!vigiando) return FALSE;  // the default handler: the process ends
    SetEvent(avisoDoConsole);
    // After a close the system ends the process as soon as the handler returns (and after 5 s in
    // any case): the handler holds on while the orderly stop runs.
    if (tipo == CTRL_CLOSE_EVENT) WaitForSingleObject(vigiaAcabou, 4500);
    return TRUE;
}

class VigiaWindows : public VigiaParada {
  public:
    VigiaWindows(std::function<void()> parar, Handle evento)
        : parar_(std::move(parar)), evento_(std::move(evento)) {}

    bool iniciar() {
        fim_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!fim_) {
            logar("parada: " + erroDoSistema("CreateEvent").texto());
            return false;
        }
        ResetEvent(avisoDoConsole);
        ResetEvent(vigiaAcabou);
        if (!SetConsoleCtrlHandler(aoControle, TRUE))
            logar("parada: " + erroDoSistema("SetConsoleCtrlHandler").texto());
        fio_ = std::thread([this] { vigiar(); });
        return true;
    }

    ~VigiaWindows() override {
        if (fio_.joinable()) {
            SetEvent(fim_.get());
            fio_.join();
            SetConsoleCtrlHandler(aoControle, FALSE);
        }
        fim_.reset();
        evento_.reset();
        vigiando = false;
        SetEvent(vigiaAcabou);
    }

  private:
    void vigiar() {
        HANDLE espera[3] = {fim_.get(), avisoDoConsole, evento_.get()};
        const DWORD n = evento_ ? 3 : 2;
        const DWORD r = WaitForMultipleObjects(n, espera, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2) {
            protegido("parada", parar_);
        } else if (r != WAIT_OBJECT_0) {
            logar("parada: " + erroDoSistema("WaitForMultipleObjects").texto());
        }
        // Later requests change nothing (the service's event stays set): only the end is awaited.
        WaitForSingleObject(fim_.get(), INFINITE);
    }

    std::function<void()> parar_;
    Handle evento_;  // the stop event (the service's or our own), or none
    Handle fim_;
    std::thread fio_;
};

// Stands for a watcher that could not be made: the console keeps its default handler.
class VigiaInerte : public VigiaParada {};

}  // namespace

std::unique_ptr<VigiaParada> vigiarParada(std::function<void()> parar) {
    std::call_once(eventosFeitos, [] {
        avisoDoConsole = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        vigiaAcabou = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    });
    if (!avisoDoConsole || !vigiaAcabou) {
        logar("parada: " + erroDoSistema("CreateEvent").texto());
        return std::make_unique<VigiaInerte>();
    }
    if (vigiando.exchange(true)) {
        logar("parada: o pedido de parada já é vigiado neste processo");
        return std::make_unique<VigiaInerte>();
    }
    // The service made the event before this process ran, open to SYSTEM alone: SYNCHRONIZE is
    // all the agent may ask of it. Run outside the service there is none, and the watcher makes
    // one (manual-reset, this user's default security), through which the stop can be asked for
    // in the same way.
    const std::wstring nome = nomeEventoParada(GetCurrentProcessId());
    Handle evento{OpenEventW(SYNCHRONIZE, FALSE, nome.c_str())};
    if (!evento && GetLastError() == ERROR_FILE_NOT_FOUND) {
        evento.reset(CreateEventW(nullptr, TRUE, FALSE, nome.c_str()));
        if (!evento) logar("parada: " + erroDoSistema("CreateEvent").texto());
    } else if (!evento) {
        logar("parada: " + erroDoSistema("OpenEvent").texto());
    }
    auto v = std::make_unique<VigiaWindows>(std::move(parar), std::move(evento));
    if (v->iniciar()) return v;
    return std::make_unique<VigiaInerte>();  // `v` closed what it held
}

std::wstring nomeEventoParada(unsigned long pid) {
    return L"Global\\VOQPelumo-parar-" + std::to_wstring(pid);
}

}  // namespace voq::plataforma
