// PulseAudio backend of the capture client (the monitor source of the default sink, through the
// asynchronous API on a threaded main loop) and the child program fed through its standard input.

#include "plataforma/som.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "comum/posse.h"
#include "plataforma/linux/filho.h"

namespace voq::plataforma {

namespace {

// --- capture ----------------------------------------------------------------------------------

// What WASAPI is given on Windows: 200 ms of buffer. Fragments of 5 ms match the capture loop's
// wake-up, so a pass rarely finds less than what has been played meanwhile.
constexpr uint32_t kBufferBytes = 38400;
constexpr uint32_t kFragmentoBytes = 960;

class CapturaPulse final : public Captura {
  public:
    explicit CapturaPulse(Origem origem) : origem_(origem) {}
    ~CapturaPulse() override { fechar(); }

    Erro abrir() {
        laco_.reset(pa_threaded_mainloop_new());
        if (!laco_) return Erro("pa_threaded_mainloop_new: sem memória");
        pa_threaded_mainloop* laco = laco_.get();
        ctx_.reset(pa_context_new(pa_threaded_mainloop_get_api(laco), "VOQ Pelumo"));
        if (!ctx_) return Erro("pa_context_new: sem memória");
        pa_context* ctx = ctx_.get();
        pa_context_set_state_callback(ctx, &CapturaPulse::sinalizar, laco);
        // No autospawn: the agent must not start a sound server of its own.
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return erroPulse("pa_context_connect");
        if (pa_threaded_mainloop_start(laco) < 0) return Erro("pa_threaded_mainloop_start: falhou");
        iniciado_ = true;

        Trava t(laco);
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return erroPulse("pa_context_connect");
            pa_threaded_mainloop_wait(laco);
        }

        auto padrao = lerPadrao();
        if (!padrao) return padrao.erro();
        id_ = *padrao;
        std::string fonte = id_;
        if (origem_ == Origem::somDoSistema) {
            auto monitor = monitorDe(id_);
            if (!monitor) return monitor.erro();
            fonte = *monitor;
        }

        const pa_sample_spec formato{PA_SAMPLE_S16LE, 48000, 2};
        fluxo_.reset(pa_stream_new(ctx, "som do sistema", &formato, nullptr));
        if (!fluxo_) return erroPulse("pa_stream_new");
        pa_stream* fluxo = fluxo_.get();
        pa_stream_set_state_callback(fluxo, &CapturaPulse::sinalizarFluxo, laco);
        pa_buffer_attr attr{};
        attr.maxlength = kBufferBytes;
        attr.fragsize = kFragmentoBytes;
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // Corked until iniciar; never moved to another device behind our back: a change of the
        // default device is noticed by idPadrao and ends the run.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(fluxo, fonte.c_str(), &attr, flags) < 0)
            return erroPulse("pa_stream_connect_record");
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(fluxo);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return erroPulse("pa_stream_connect_record " + fonte);
            pa_threaded_mainloop_wait(laco);
        }
        return {};
    }

    const std::string& id() const override { return id_; }

    Erro iniciar() override {
        Trava t(laco_.get());
        if (Erro e = tampar(false)) return e;
        rodando_ = true;
        return {};
    }

    void parar() override {
        if (!rodando_) return;
        Trava t(laco_.get());
        devolver();
        // Stopping cannot fail: a stream left flowing only fills the server's buffer until the
        // next iniciar or fechar.
        (void)tampar(true);
        rodando_ = false;
    }

    Resultado<Bloco> proximo() override {
        Trava t(laco_.get());
        devolver();
        if (pa_stream_get_state(fluxo_.get()) != PA_STREAM_READY) return erroPulse("pa_stream_peek");
        const void* dados = nullptr;
        size_t n = 0;
        if (pa_stream_peek(fluxo_.get(), &dados, &n) < 0) return erroPulse("pa_stream_peek");
        if (n == 0) return Bloco{};
        emMaos_ = true;
        // The client's record queue is kept in whole frames, so n is a multiple of 4.
        // A hole in the stream (no data, only a length) is silence, as WASAPI's silent flag.
        return Bloco{static_cast<const uint8_t*>(dados), n / kBytesPorQuadro, dados == nullptr};
    }

    Resultado<std::string> idPadrao() override {
        Trava t(laco_.get());
        return lerPadrao();
    }

  private:
    // The main loop's lock, held for every call into the context or the stream.
    struct Trava {
        explicit Trava(pa_threaded_mainloop* m) : m(m) { pa_threaded_mainloop_lock(m); }
        ~Trava() { pa_threaded_mainloop_unlock(m); }
        pa_threaded_mainloop* m;
    };

    static void sinalizar(pa_context*, void* laco) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(laco), 0);
    }
    static void sinalizarFluxo(pa_stream*, void* laco) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(laco), 0);
    }

    Erro erroPulse(const std::string& chamada) const {
        return Erro(chamada + ": " + pa_strerror(ctx_ ? pa_context_errno(ctx_.get()) : PA_ERR_UNKNOWN));
    }

    // Waits (lock held) until the operation is done; false when the context failed meanwhile.
    bool esperar(pa_operation* novo) {
        const Posse<pa_operation, pa_operation_unref> op{novo};
        if (!op) return false;
        while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()))) break;
            pa_threaded_mainloop_wait(laco_.get());
        }
        return pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
    }

    struct Pedido {
        pa_threaded_mainloop* laco;
        std::string valor;
        bool achou = false;
        bool sumidouro = true;  // default sink, else default source
    };

    // The default sink's name (the default source's for the recording device).
    Resultado<std::string> lerPadrao() {
        Pedido p{laco_.get(), {}, false, origem_ == Origem::somDoSistema};
        auto cb = [](pa_context*, const pa_server_info* i, void* u) {
            auto* p = static_cast<Pedido*>(u);
            const char* nome = i ? (p->sumidouro ? i->default_sink_name : i->default_source_name) : nullptr;
            if (nome) {
                p->valor = nome;
                p->achou = true;
            }
            pa_threaded_mainloop_signal(p->laco, 0);
        };
        if (!esperar(pa_context_get_server_info(ctx_.get(), cb, &p)))
            return erroPulse("pa_context_get_server_info");
        if (!p.achou || p.valor.empty())
            return Erro(p.sumidouro ? "nenhum dispositivo de reprodução padrão"
                                    : "nenhum dispositivo de gravação padrão");
        return p.valor;
    }

    Resultado<std::string> monitorDe(const std::string& sink) {
        Pedido p{laco_.get(), {}, false, true};
        auto cb = [](pa_context*, const pa_sink_info* i, int fim, void* u) {
            auto* p = static_cast<Pedido*>(u);
            if (!fim && i && i->monitor_source_name) {
                p->valor = i->monitor_source_name;
                p->achou = true;
            }
            if (fim) pa_threaded_mainloop_signal(p->laco, 0);
        };
        if (!esperar(pa_context_get_sink_info_by_name(ctx_.get(), sink.c_str(), cb, &p)) || !p.achou)
            return erroPulse("pa_context_get_sink_info_by_name " + sink);
        return p.valor;
    }

    Erro tampar(bool cortar) {
        auto cb = [](pa_stream*, int, void* laco) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(laco), 0);
        };
        if (!esperar(pa_stream_cork(fluxo_.get(), cortar ? 1 : 0, cb, laco_.get())))
            return erroPulse("pa_stream_cork");
        return {};
    }

    // Gives the packet of the last proximo back (lock held).
    void devolver() {
        if (emMaos_) {
            pa_stream_drop(fluxo_.get());
            emMaos_ = false;
        }
    }

    void fechar() {
        // The stream exists only once the loop thread runs; the context may exist without it.
        if (iniciado_) {
            {
                Trava t(laco_.get());
                if (fluxo_) {
                    devolver();
                    pa_stream_disconnect(fluxo_.get());
                    fluxo_.reset();
                }
                pa_context_disconnect(ctx_.get());
            }
            pa_threaded_mainloop_stop(laco_.get());
        } else if (ctx_) {
            pa_context_disconnect(ctx_.get());
        }
        // The context before its loop.
        ctx_.reset();
        laco_.reset();
    }

    const Origem origem_;
    Posse<pa_threaded_mainloop, pa_threaded_mainloop_free> laco_;
    Posse<pa_context, pa_context_unref> ctx_;
    Posse<pa_stream, pa_stream_unref> fluxo_;  // released under the loop's lock, by fechar
    bool iniciado_ = false;                    // the loop thread runs
    bool rodando_ = false;                     // uncorked
    bool emMaos_ = false;                      // a peeked packet not yet dropped
    std::string id_;
};

// --- child with a writable standard input --------------------------------------------------------

class FilhoLinux final : public FilhoComEntrada {
  public:
    FilhoLinux(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~FilhoLinux() override { matar(); }

    Erro escrever(std::span<const uint8_t> dados) override {
        size_t feito = 0;
        while (feito < dados.size()) {
            // A socket rather than a pipe: MSG_NOSIGNAL turns a dead reader into EPIPE instead of a
            // SIGPIPE that would end the whole agent.
            const ssize_t n = send(fd_, dados.data() + feito, dados.size() - feito, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return erroDoSistema("write", errno);
            }
            feito += static_cast<size_t>(n);
        }
        return {};
    }

    void interromper() override {
        std::lock_guard l(mu_);
        // Until reaped, the pid (and its group) is still our child's, even as a zombie.
        if (!colhido_) kill(-pid_, SIGKILL);
    }

    void matar() override {
        {
            std::lock_guard l(mu_);
            if (morto_) return;
            morto_ = true;
        }
        close(fd_);
        fd_ = -1;
        interromper();
        colherFilho(pid_, mu_, colhido_);
    }

  private:
    const pid_t pid_;
    int fd_;
    std::mutex mu_;
    bool colhido_ = false;  // guarded by mu_
    bool morto_ = false;    // guarded by mu_
};

}  // namespace

Resultado<std::unique_ptr<Captura>> abrirCaptura(Origem origem) {
    auto c = std::make_unique<CapturaPulse>(origem);
    if (Erro e = c->abrir()) return e;
    return std::unique_ptr<Captura>(std::move(c));
}

Resultado<std::unique_ptr<FilhoComEntrada>> abrirComEntrada(const std::string& programa,
                                                            const std::vector<std::string>& argumentos) {
    int par[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0)
        return erroDoSistema("socketpair", errno);
    // About what a pipe holds (64 KiB, a third of a second of sound): a stalled encoder blocks the
    // writer soon instead of letting seconds of sound pile up in the kernel.
    const int tam = 65536;
    setsockopt(par[0], SOL_SOCKET, SO_SNDBUF, &tam, sizeof tam);
    shutdown(par[0], SHUT_RD);

    // Standard input on the socket, output and error on the null device.
    auto pid = lancarFilho(programa, argumentos, 0, par[1]);
    if (!pid) {
        close(par[0]);
        return pid.erro();
    }
    return std::unique_ptr<FilhoComEntrada>(std::make_unique<FilhoLinux>(*pid, par[0]));
}

}  // namespace voq::plataforma
