// The peer connection: its event thread (candidates and state reports, the liveness rule), its
// teardown, and the API object that makes it.

#include <algorithm>

#include "webrtc/gst.h"
#include "webrtc/interno.h"

namespace voq::webrtc {

const char* nomeEstado(EstadoConexao e) {
    switch (e) {
        case EstadoConexao::nova:
            return "new";
        case EstadoConexao::conectando:
            return "connecting";
        case EstadoConexao::conectada:
            return "connected";
        case EstadoConexao::desconectada:
            return "disconnected";
        case EstadoConexao::falhou:
            return "failed";
        case EstadoConexao::fechada:
            return "closed";
    }
    return "?";
}

ConexaoPar::Impl::~Impl() {
    if (laco.joinable()) {
        if (std::this_thread::get_id() == laco.get_id())
            laco.detach();  // the last reference went away on the loop itself, which is returning
        else
            laco.join();
    }
}

ObjetoGst<GstElement> ConexaoPar::Impl::usar(const ObjetoGst<GstElement>& e) const {
    std::lock_guard lk(mu);
    if (fechando || !e) return nullptr;
    return ObjetoGst<GstElement>(GST_ELEMENT(gst_object_ref(e.get())));
}

std::chrono::milliseconds ConexaoPar::Impl::passo() const {
    auto p = std::min(ajustes.desconectado, ajustes.falhou) / 10;
    return std::clamp(p, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
}

void ConexaoPar::Impl::postar(std::function<void()> f) {
    {
        std::lock_guard lk(mu);
        if (parar) return;
        eventos.push_back(std::move(f));
    }
    cv.notify_one();
}

void ConexaoPar::Impl::rodarLaco() {
    std::unique_lock lk(mu);
    for (;;) {
        if (!eventos.empty()) {
            auto f = std::move(eventos.front());
            eventos.pop_front();
            lk.unlock();
            f();
            lk.lock();
            continue;
        }
        if (parar) break;
        cv.wait_for(lk, passo());
        if (eventos.empty() && !parar) {
            lk.unlock();
            reavaliar();
            lk.lock();
        }
    }
    lk.unlock();
    fCandidato.limpar();
    fEstado.limpar();
    fCanal.limpar();
}

EstadoConexao ConexaoPar::Impl::calcular(int64_t agora) {
    if (falhouPorSilencio) return EstadoConexao::falhou;
    if (base != EstadoConexao::conectada || !vigiarSilencio) return base;
    int64_t silencio = agora - std::max(ultimoPacote->load(), conectadaEm);
    auto ns = [](std::chrono::milliseconds d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    if (silencio >= ns(ajustes.falhou)) {
        falhouPorSilencio = true;
        return EstadoConexao::falhou;
    }
    if (silencio >= ns(ajustes.desconectado)) return EstadoConexao::desconectada;
    return EstadoConexao::conectada;
}

void ConexaoPar::Impl::reavaliar() {
    if (fechando) return;
    EstadoConexao e;
    {
        std::lock_guard lk(mu);
        e = calcular(agoraNs());
        if (e == reportado) return;
        reportado = e;
    }
    fEstado.chamar(e);
}

void ConexaoPar::Impl::reportarFechada() {
    {
        std::lock_guard lk(mu);
        if (reportado == EstadoConexao::fechada) return;
        reportado = EstadoConexao::fechada;
    }
    fEstado.chamar(EstadoConexao::fechada);
}

void ConexaoPar::Impl::entregarCandidato(const CandidatoGelo& c) {
    if (!fechando) fCandidato.chamar(c);
}

void ConexaoPar::Impl::fechar() {
    if (emCallback > 0 && std::this_thread::get_id() != idLaco) {
        // On one of webrtcbin's threads: stopping the pipeline here would deadlock, so the
        // event thread does it. The owner's own fechar() (or destructor) waits for it.
        postar([this] { desmontar(); });
        return;
    }
    desmontar();
    if (std::this_thread::get_id() == idLaco) return;  // the loop ends by itself
    std::lock_guard lk(muJuntar);
    if (laco.joinable()) laco.join();
}

void ConexaoPar::Impl::desmontar() {
    {
        std::unique_lock lk(muFim);
        if (fase == 2) return;
        if (fase == 1) {
            // Called again from a callback fired by the teardown itself: nothing to wait for.
            if (desmontador == std::this_thread::get_id()) return;
            cvFim.wait(lk, [&] { return fase == 2; });
            return;
        }
        fase = 1;
        desmontador = std::this_thread::get_id();
    }
    fechando = true;

    // 1. No more handlers from webrtcbin. One may still be running; it sees `fechando`.
    for (gulong id : sinaisWebrtc)
        g_signal_handler_disconnect(webrtc.get(), id);
    for (gulong id : sinaisRtpbin)
        g_signal_handler_disconnect(rtpbin.get(), id);
    for (gulong id : sinaisPipeline)
        g_signal_handler_disconnect(pipeline.get(), id);
    std::vector<std::shared_ptr<Trilha::Impl>> ts;
    std::vector<std::shared_ptr<Remetente::Impl>> rs;
    std::vector<std::shared_ptr<Canal::Impl>> cs;
    ObjetoG<GObject> transporte;
    gulong sinal = 0;
    {
        std::lock_guard lk(mu);
        std::swap(ts, trilhas);
        std::swap(rs, remetentes);
        std::swap(cs, canais);
        std::swap(transporte, sctp);
        std::swap(sinal, sinalSctp);
        // Under mu: each is released by its waiter once it is out of the list.
        for (GstPromise* p : promessas)
            gst_promise_interrupt(p);
        promessas.clear();
    }
    if (transporte && sinal) g_signal_handler_disconnect(transporte.get(), sinal);
    transporte.reset();

    // 2. Tracks stop taking packets (waiting for a write in flight), RTCP readers wake up.
    for (auto& t : ts) {
        std::lock_guard lk(t->mu);
        t->encerrada = true;
        t->appsrc.reset();
    }
    for (auto& r : rs)
        r->fechar();

    // 3. Stop the pipeline, from this (non-GStreamer) thread. Replacing the bus handler lets go
    //    of its box.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    gst_bus_set_sync_handler(ObjetoGst<GstBus>(gst_element_get_bus(pipeline.get())).get(), nullptr, nullptr,
                             nullptr);

    // 4. Channels still open report their close and let go of webrtcbin's objects. The elements
    //    are taken out under mu, where other threads take their references (usar()), and let go
    //    outside it; a call still holding one finds webrtcbin stopped.
    for (auto& c : cs) {
        c->encerrar();
        c->soltarGst();
    }
    ObjetoGst<GstElement> p, w, r;
    {
        std::lock_guard lk(mu);
        std::swap(p, pipeline);
        std::swap(w, webrtc);
        std::swap(r, rtpbin);
    }
    r.reset();
    w.reset();
    p.reset();

    // 5. The last report, then the event thread ends.
    {
        std::lock_guard lk(mu);
        eventos.clear();
        eventos.push_back([this] { reportarFechada(); });
        parar = true;
    }
    cv.notify_one();
    {
        std::lock_guard lk(muFim);
        fase = 2;
    }
    cvFim.notify_all();
}

ConexaoPar::ConexaoPar(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConexaoPar::~ConexaoPar() {
    fechar();
}

void ConexaoPar::aoCandidato(std::function<void(const CandidatoGelo&)> f) {
    impl_->fCandidato.definir(std::move(f));
}

void ConexaoPar::aoEstado(std::function<void(EstadoConexao)> f) {
    impl_->fEstado.definir(std::move(f));
}

void ConexaoPar::aoCanal(std::function<void(std::shared_ptr<Canal>)> f) {
    impl_->fCanal.definir(std::move(f));
}

EstadoConexao ConexaoPar::estado() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reportado;
}

void ConexaoPar::fechar() {
    impl_->fechar();
}

// ---------------------------------------------------------------------------------------------
// The API object.

Resultado<ApiWebrtc> novaApiWebrtc(AjustesWebrtc ajustes) {
    std::string erro;
    if (!iniciarGst(erro)) return Erro(erro);
    return ApiWebrtc(std::move(ajustes));
}

std::vector<std::string> ApiWebrtc::gelo() const {
    if (ajustes_.teste) return {};
    return {"stun:" + ajustes_.hostStun + ":3478"};
}

Resultado<std::unique_ptr<ConexaoPar>> ApiWebrtc::novaConexao(const std::vector<std::string>& gelo) const {
    auto s = std::make_shared<ConexaoPar::Impl>();
    s->ajustes = ajustes_;
    s->pipeline = fazerElemento(gst_pipeline_new(nullptr));
    s->webrtc = fazerElemento("webrtcbin");
    if (!s->pipeline || !s->webrtc) return Erro("não consegui criar o webrtcbin");
    // webrtcbin takes one STUN server; the rest of the list (never more than one here) is unused.
    std::string stun;
    for (const auto& url : gelo)
        if (stun = urlStunGst(url); !stun.empty()) break;
    configurarGelo(s->webrtc.get(), ajustes_.teste, stun);
    gst_bin_add(GST_BIN(s->pipeline.get()), s->webrtc.get());
    s->rtpbin.reset(gst_bin_get_by_name(GST_BIN(s->webrtc.get()), "rtpbin"));
    // Sender reports pair an NTP time with the RTP time of the track's last packet, taken at that
    // packet's running time: the appsrc stamps each packet as it is written, so that is when the
    // relay handed it over. rtpsession's default counts the send time instead, the stamp plus the
    // pipeline's latency; but the latency is worked out when the pipeline starts, before any
    // track's path exists, so it stays unknown, every packet goes without a running time, and the
    // reports extrapolate the last RTP time over the connection's whole age. The browser then
    // pairs audio and video on the wrong clocks and holds the video back for lip-sync.
    if (s->rtpbin) g_object_set(s->rtpbin.get(), "rtcp-sync-send-time", FALSE, nullptr);
    ligarSinais(s);

    s->laco = std::thread([s] { s->rodarLaco(); });
    s->idLaco = s->laco.get_id();
    auto conexao = std::make_unique<ConexaoPar>(s);
    if (gst_element_set_state(s->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Erro("o webrtcbin não começou");  // the destructor tears it down
    return conexao;
}

}  // namespace voq::webrtc
