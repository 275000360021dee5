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

}  // namespace

std::shared_ptr<Canal::Impl> Canal::Impl::novo(GstWebRTCDataChannel* dc) {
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
    };
    return c;
}

void Canal::Impl::soltarGst() {
    ObjetoG<GstWebRTCDataChannel> d;  // let go after the handlers, outside the lock
    std::vector<gulong> s;
    {
        std::lock_guard lk(mu);
        std::swap(d, dc);
        std::swap(s, sinais);
    }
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
