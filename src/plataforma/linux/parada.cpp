// The stop request on Linux: SIGTERM and SIGINT, taken by the watcher's thread from a signalfd.

#include "plataforma/parada.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "comum/log.h"

namespace voq::plataforma {

namespace {

constexpr int kSinais[] = {SIGTERM, SIGINT};

// Whether a watcher lives: the signals' dispositions and the handler's pipe are the process's, so
// there is one watcher at a time.
std::atomic<bool> vigiando{false};

// The write end of the watchers' pipe, for the handler below; -1 until the first watcher. The pipe
// is the process's and never closed: a handler still running on another thread after its watcher
// ended writes into this pipe, never into a descriptor number that was closed and reused since.
std::atomic<int> tuboDoSinal{-1};
int tubo[2] = {-1, -1};  // made by the first watcher, under `vigiando`

// The signals are blocked in the thread that makes the watcher and so in every thread it starts
// later; they then wait in the process until the signalfd is read. A thread started before that
// may still have them unblocked, and the kernel may pick it: it runs this handler instead of
// dying of the default action, and the byte wakes the watcher.
void aoSinal(int) {
    const int salvo = errno;
    if (const int fd = tuboDoSinal.load(); fd >= 0) (void)!write(fd, "s", 1);
    errno = salvo;
}

class VigiaLinux : public VigiaParada {
  public:
    explicit VigiaLinux(std::function<void()> parar) : parar_(std::move(parar)) {}

    // Blocks the signals, opens the descriptors, takes the signals' dispositions and starts the
    // thread; false (with everything given back) when a call fails.
    bool iniciar() {
        sigemptyset(&conjunto_);
        for (int s : kSinais)
            sigaddset(&conjunto_, s);
        pthread_sigmask(SIG_BLOCK, &conjunto_, &mascaraAntes_);
        criador_ = pthread_self();
        mascaraMudada_ = true;
        fdSinal_ = signalfd(-1, &conjunto_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fdSinal_ < 0) return falhou("signalfd");
        if (tubo[0] < 0) {
            if (pipe2(tubo, O_CLOEXEC | O_NONBLOCK) != 0) return falhou("pipe");
            tuboDoSinal = tubo[1];
        }
        char resto[64];  // what came after the previous watcher ended
        while (read(tubo[0], resto, sizeof resto) > 0) {
        }
        struct sigaction acao {};
        acao.sa_handler = aoSinal;
        acao.sa_mask = conjunto_;
        acao.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kSinais); ++i)
            sigaction(kSinais[i], &acao, &acoesAntes_[i]);
        acoesMudadas_ = true;
        fio_ = std::thread([this] { vigiar(); });
        return true;
    }

    ~VigiaLinux() override {
        if (fio_.joinable()) {
            (void)!write(tubo[1], "f", 1);
            fio_.join();
        }
        // A request that came while we watched is not left pending, to be taken by the default
        // action once the signals are unblocked.
        if (fdSinal_ >= 0) {
            signalfd_siginfo info{};
            while (read(fdSinal_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
        }
        if (acoesMudadas_)
            for (size_t i = 0; i < std::size(kSinais); ++i)
                sigaction(kSinais[i], &acoesAntes_[i], nullptr);
        if (fdSinal_ >= 0) close(fdSinal_);
        // The mask is a thread's own: given back when destroyed on the thread that made it, and
        // then only the two signals that were not blocked before.
        if (mascaraMudada_ && pthread_equal(criador_, pthread_self())) {
            sigset_t desbloquear;
            sigemptyset(&desbloquear);
            for (int s : kSinais)
                if (!sigismember(&mascaraAntes_, s)) sigaddset(&desbloquear, s);
            pthread_sigmask(SIG_UNBLOCK, &desbloquear, nullptr);
        }
        vigiando = false;
    }

  private:
    bool falhou(const char* chamada) {
        logar(std::string("parada: ") + chamada + ": " + std::strerror(errno));
        return false;
    }

    void vigiar() {
        bool feito = false;
        for (;;) {
            pollfd fds[2] = {{tubo[0], POLLIN, 0}, {fdSinal_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                logar(std::string("parada: poll: ") + std::strerror(errno));
                return;
            }
            bool pedido = false;
            char c[16];
            for (ssize_t n; (n = read(tubo[0], c, sizeof c)) > 0;)
                for (ssize_t i = 0; i < n; ++i) {
                    if (c[i] == 'f') return;
                    pedido = true;
                }
            signalfd_siginfo info{};
            while (read(fdSinal_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                pedido = true;
            if (pedido && !feito) {
                feito = true;
                protegido("parada", parar_);
            }
        }
    }

    std::function<void()> parar_;
    sigset_t conjunto_{};
    sigset_t mascaraAntes_{};
    pthread_t criador_{};
    bool mascaraMudada_ = false;
    struct sigaction acoesAntes_[std::size(kSinais)] = {};
    bool acoesMudadas_ = false;
    int fdSinal_ = -1;
    std::thread fio_;
};

// Stands for a watcher that could not be made: the signals keep the system's default action.
class VigiaInerte : public VigiaParada {};

}  // namespace

std::unique_ptr<VigiaParada> vigiarParada(std::function<void()> parar) {
    if (vigiando.exchange(true)) {
        logar("parada: o pedido de parada já é vigiado neste processo");
        return std::make_unique<VigiaInerte>();
    }
    auto v = std::make_unique<VigiaLinux>(std::move(parar));
    if (v->iniciar()) return v;
    return std::make_unique<VigiaInerte>();  // `v` gave back what it had changed
}

std::wstring nomeEventoParada(unsigned long pid) {
    return L"Global\\VOQPelumo-parar-" + std::to_wstring(pid);
}

}  // namespace voq::plataforma
