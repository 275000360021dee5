// Data channels: opened by the peer, held by the connection while open.

#include "webrtc/interno.h"

namespace voq::webrtc {

namespace {

void canalAbriu(GstWebRTCDataChannel*, gpointer d) {
    DentroDeCallback dentro;
    auto c = alvoDe<Canal::Impl>(d);
    if (!c) return;
    Retorno<void()>::Chamada f;  // the handler of the moment the channel became open
    {
        std::lock_guard lk(c->mu);
        if (c->fechado || c->aberto) return;
        c->aberto = true;
        f = c->fAbrir.pegar();
    }
    f();
}

void canalFechou(GstWebRTCDataChannel*, gpointer d) {
    DentroDeCallback dentro;
    if (auto c = alvoDe<Canal::Impl>(d)) c->encerrar();
}

void canalTexto(GstWebRTCDataChannel*, gchar* texto, gpointer d) {
    DentroDeCallback dentro;
    if (auto c = alvoDe<Canal::Impl>(d)) c->entregar(Mensagem{true, texto ? texto : ""});
}

void canalDados(GstWebRTCDataChannel*, GBytes* dados, gpointer d) {
    DentroDeCallback dentro;
    auto c = alvoDe<Canal::Impl>(d);
    if (!c) return;
    Mensagem m;
    if (dados) {
        gsize n = 0;
        const void* p = g_bytes_get_data(dados, &n);
        m.dados.assign(static_cast<const char*>(p), n);
    }
    c->entregar(std::move(m));
}

void canalBaixo(GstWebRTCDataChannel*, gpointer d) {
    DentroDeCallback dentro;
    // Once the channel is closed fBaixo is empty and stays so.
    if (auto c = alvoDe<Canal::Impl>(d)) c->fBaixo.chamar();
}

// A closing channel must not leave half a message on the association. GStreamer 1.22's sctpenc
// hands a message to SCTP in pieces when SCTP's send buffer is short of room, and a closing channel
// lets go of its stream on sctpenc as soon as the last message of its queue has entered sctpenc,
// not once that message is all in: closed while the queue is full, it leaves the rest of that
// message behind for good. Without I-DATA, SCTP then takes nothing more on any other stream until
// the message is finished: every other channel's next send fails ("Could not write to resource"
// on the bus) and the close never reaches the peer either. So from the moment a channel is closing,
// whatever of its queue still reaches sctpenc is dropped, and the closing waits (on the thread
// that lets the stream go next) until the message already inside sctpenc is all in, which takes
// the peer's next acknowledgements.
constexpr auto kEsperaMensagemInteira = std::chrono::seconds(3);

GstPadProbeReturn sondaEntrada(GstPad*, GstPadProbeInfo*, gpointer d) {
    auto c = alvoDe<Canal::Impl>(d);
    return c && c->descartar ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

struct Ocioso {
    std::mutex mu;
    std::condition_variable cv;
    bool pronto = false;  // guarded by mu: the pad had nothing inside sctpenc
};
using OciosoPtr = std::shared_ptr<Ocioso>;
GstPadProbeReturn padOcioso(GstPad*, GstPadProbeInfo*, gpointer d) {
    const OciosoPtr& o = *static_cast<OciosoPtr*>(d);
    {
        std::lock_guard l(o->mu);
        o->pronto = true;
    }
    o->cv.notify_all();
    return GST_PAD_PROBE_REMOVE;
}
void soltarOcioso(gpointer d) {
    delete static_cast<OciosoPtr*>(d);
}

// webrtcbin tells "closing" from its closing procedure, right before it may let the stream go.
void canalEstado(GstWebRTCDataChannel* dc, GParamSpec*, gpointer d) {
    DentroDeCallback dentro;
    auto c = alvoDe<Canal::Impl>(d);
    if (!c) return;
    GstWebRTCDataChannelState e;
    g_object_get(dc, "ready-state", &e, nullptr);
    if (e != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return;
    c->descartar = true;
    ObjetoGst<GstPad> pad;
    {
        std::lock_guard lk(c->mu);
        if (c->entradaSctp) pad.reset(GST_PAD(gst_object_ref(c->entradaSctp.get())));
    }
    if (!pad) return;
    // The state goes to GStreamer with the probe and comes back through soltarOcioso; an idle
    // probe runs at once when nothing is inside, else when the message inside is done.
    auto o = std::make_shared<Ocioso>();
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_IDLE, padOcioso, new OciosoPtr(o), soltarOcioso);
    std::unique_lock l(o->mu);
    o->cv.wait_for(l, kEsperaMensagemInteira, [&] { return o->pronto; });
}

// The sink pad of the channel's stream on webrtcbin's sctpenc (linked before the channel is
// announced), or null.
ObjetoGst<GstPad> padSctp(GstElement* webrtc, GstWebRTCDataChannel* dc) {
    gint id = -1;
    g_object_get(dc, "id", &id, nullptr);
    if (!webrtc || id < 0) return {};
    Posse<GstIterator, gst_iterator_free> it{
        gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), "sctpenc")};
    ObjetoGst<GstPad> pad;
    GValue v = G_VALUE_INIT;
    if (it && gst_iterator_next(it.get(), &v) == GST_ITERATOR_OK) {
        const std::string nome = "sink_" + std::to_string(id);
        pad.reset(gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&v)), nome.c_str()));
        g_value_unset(&v);
    }
    return pad;
}

}  // namespace

std::shared_ptr<Canal::Impl> Canal::Impl::novo(GstWebRTCDataChannel* dc, GstElement* webrtc) {
    auto c = std::make_shared<Impl>();
    auto rotulo = propriedade<TextoG>(dc, "label");
    GstWebRTCDataChannelState estado;
    g_object_get(dc, "ready-state", &estado, nullptr);
    c->rotulo = rotulo ? rotulo.get() : "";
    std::lock_guard lk(c->mu);
    c->dc.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc)));
    c->aberto = estado == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    c->sinais = {
        ligar(dc, "on-open", G_CALLBACK(canalAbriu), c),
        ligar(dc, "on-close", G_CALLBACK(canalFechou), c),
        ligar(dc, "on-message-string", G_CALLBACK(canalTexto), c),
        ligar(dc, "on-message-data", G_CALLBACK(canalDados), c),
        ligar(dc, "on-buffered-amount-low", G_CALLBACK(canalBaixo), c),
        ligar(dc, "notify::ready-state", G_CALLBACK(canalEstado), c),
    };
    c->entradaSctp = padSctp(webrtc, dc);
    // The box goes to GStreamer with the probe and comes back through soltarCaixaSimples.
    if (c->entradaSctp)
        c->sondaSctp = gst_pad_add_probe(
            c->entradaSctp.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            sondaEntrada, new Caixa<Canal::Impl>{c}, soltarCaixaSimples<Canal::Impl>);
    return c;
}

void Canal::Impl::soltarGst() {
    ObjetoG<GstWebRTCDataChannel> d;  // let go after the handlers, outside the lock
    std::vector<gulong> s;
    ObjetoGst<GstPad> pad;
    gulong sonda = 0;
    {
        std::lock_guard lk(mu);
        std::swap(d, dc);
        std::swap(s, sinais);
        std::swap(pad, entradaSctp);
        std::swap(sonda, sondaSctp);
    }
    if (pad && sonda) gst_pad_remove_probe(pad.get(), sonda);
    if (!d) return;
    for (gulong id : s)
        g_signal_handler_disconnect(d.get(), id);
}

ObjetoG<GstWebRTCDataChannel> Canal::Impl::usar() const {
    std::lock_guard lk(mu);
    if (!dc || fechado) return nullptr;
    return ObjetoG<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc.get())));
}

void Canal::Impl::encerrar() {
    // Taken out under mu, let go (with whatever they captured) after it.
    Retorno<void()>::Chamada f, abrir, baixo;
    {
        std::lock_guard lk(mu);
        if (fechado) return;
        fechado = true;
        aberto = false;
        f = fFechar.tirar();
        abrir = fAbrir.tirar();
        baixo = fBaixo.tirar();
        pendentes.clear();
    }
    {
        std::lock_guard lk(muEntrega);
        fMensagem.limpar();
    }
    f();
}

void Canal::Impl::entregar(Mensagem m) {
    std::lock_guard le(muEntrega);  // fMensagem cannot change under us but from its own call
    {
        std::lock_guard lk(mu);
        if (fechado) return;
        if (!fMensagem) {
            if (pendentes.size() < mensagensGuardadas) pendentes.push_back(std::move(m));
            return;
        }
    }
    fMensagem.chamar(m);
}

Canal::Canal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Canal::~Canal() = default;

const std::string& Canal::rotulo() const {
    return impl_->rotulo;
}

bool Canal::aberto() const {
    std::lock_guard lk(impl_->mu);
    return impl_->aberto && !impl_->fechado;
}

Erro Canal::mandarTexto(std::string_view texto) {
    auto dc = impl_->usar();
    if (!dc) return Erro("canal fechado");
    std::string t(texto);
    ErroG e;
    gboolean ok = gst_webrtc_data_channel_send_string_full(dc.get(), t.c_str(), saida(e));
    return ok ? Erro() : Erro(textoDe(e.get()));
}

Erro Canal::mandarBinario(std::span<const uint8_t> dados) {
    auto dc = impl_->usar();
    if (!dc) return Erro("canal fechado");
    BytesG b{g_bytes_new(dados.data(), dados.size())};  // the channel takes a reference of its own
    ErroG e;
    gboolean ok = gst_webrtc_data_channel_send_data_full(dc.get(), b.get(), saida(e));
    return ok ? Erro() : Erro(textoDe(e.get()));
}

uint64_t Canal::quantidadeBufferizada() const {
    auto dc = impl_->usar();
    if (!dc) return 0;
    guint64 v = 0;
    g_object_get(dc.get(), "buffered-amount", &v, nullptr);
    return v;
}

void Canal::definirLimiarBaixo(uint64_t bytes) {
    if (auto dc = impl_->usar())
        g_object_set(dc.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void Canal::fechar() {
    // webrtcbin queues the closing procedure on its own thread, so this is safe from a callback.
    if (auto dc = impl_->usar()) gst_webrtc_data_channel_close(dc.get());
}

void Canal::aoAbrir(std::function<void()> f) {
    bool ja;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->fechado) return;
        impl_->fAbrir.definir(f);
        ja = impl_->aberto;
    }
    if (ja && f) f();
}

void Canal::aoFechar(std::function<void()> f) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->fechado) impl_->fFechar.definir(std::move(f));
}

void Canal::aoMensagem(std::function<void(const Mensagem&)> f) {
    std::lock_guard le(impl_->muEntrega);
    std::deque<Mensagem> guardadas;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->fechado) return;
        impl_->fMensagem.definir(f);
        if (f) std::swap(guardadas, impl_->pendentes);
    }
    for (const auto& m : guardadas)
        f(m);
}

void Canal::aoBaixo(std::function<void()> f) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->fechado) impl_->fBaixo.definir(std::move(f));
}

}  // namespace voq::webrtc
