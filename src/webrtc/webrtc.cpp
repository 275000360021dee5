#define GST_USE_UNSTABLE_API
#include "webrtc/webrtc.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "comum/log.h"
#include "comum/retorno.h"
#include "webrtc/gst.h"
#include "webrtc/rtp.h"
#include "webrtc/sdp.h"

namespace voq::webrtc {

namespace {

// What the answer says we can receive in one message. It covers a 49152-byte piece, and also a
// listing piece (49152 bytes in base64 is 65536 characters, plus its JSON wrapping). It stays under
// 66304 bytes: GStreamer 1.22's SCTP hands larger messages over cut in pieces of that size, as if
// they were separate messages, so a peer allowed to send more would have its data silently
// corrupted; this way the peer's own send fails instead. Without the attribute a browser stops at
// 65536, below a listing piece.
constexpr uint64_t tamanhoMaximoMensagem = 65536 + 512;
// Unread RTCP packets kept per sender, and messages kept for a channel that has no handler yet.
constexpr size_t rtcpGuardados = 32;
constexpr size_t mensagensGuardadas = 4096;

// Depth of our own GStreamer handlers on this thread: fechar() called from inside one must not
// stop the pipeline there.
thread_local int emCallback = 0;
struct DentroDeCallback {
    DentroDeCallback() { ++emCallback; }
    ~DentroDeCallback() { --emCallback; }
};

// The data of every signal handler and probe: a weak reference, so a handler that runs while (or
// after) its object goes away finds nothing. GLib frees it when the handler is disconnected or its
// instance finalised, after any emission in flight has returned.
template <class T>
struct Caixa {
    std::weak_ptr<T> alvo;
};
template <class T>
void soltarCaixa(gpointer d, GClosure*) {
    delete static_cast<Caixa<T>*>(d);
}
template <class T>
void soltarCaixaSimples(gpointer d) {
    delete static_cast<Caixa<T>*>(d);
}
template <class T>
std::shared_ptr<T> alvoDe(gpointer d) {
    return static_cast<Caixa<T>*>(d)->alvo.lock();
}
template <class T>
gulong ligar(gpointer objeto, const char* sinal, GCallback f, const std::shared_ptr<T>& alvo) {
    return g_signal_connect_data(objeto, sinal, f, new Caixa<T>{alvo}, soltarCaixa<T>, GConnectFlags(0));
}

int64_t agoraNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t ssrcAleatorio() {
    thread_local std::mt19937 gerador{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(1, UINT32_MAX)(gerador);
}

std::string textoDe(GError* e) {
    std::string t = e && e->message ? e->message : "erro desconhecido";
    if (e) g_error_free(e);
    return t;
}

// Waits for a webrtcbin promise; the error, if any, prefixed with what was being done.
Erro esperar(GstPromise* p, const std::string& oque) {
    GstPromiseResult r = gst_promise_wait(p);
    if (r != GST_PROMISE_RESULT_REPLIED) return Erro(oque + ": sem resposta do webrtcbin");
    const GstStructure* st = gst_promise_get_reply(p);
    if (st && gst_structure_has_field(st, "error")) {
        GError* e = nullptr;
        gst_structure_get(st, "error", G_TYPE_ERROR, &e, nullptr);
        return Erro(oque + ": " + textoDe(e));
    }
    return Erro();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Setup shared with the tests' offering peer.

bool iniciarGst(std::string& erro) {
    static std::once_flag uma;
    static std::string falha;
    std::call_once(uma, [] {
        GError* e = nullptr;
        if (!gst_init_check(nullptr, nullptr, &e)) {
            falha = "GStreamer não iniciou: " + textoDe(e);
            return;
        }
        for (const char* nome :
             {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "rtpbin"}) {
            GstElementFactory* f = gst_element_factory_find(nome);
            if (!f) {
                falha = std::string("falta o elemento GStreamer ") + nome;
                return;
            }
            gst_object_unref(f);
        }
    });
    erro = falha;
    return falha.empty();
}

std::string urlStunGst(const std::string& url) {
    if (url.starts_with("stun://")) return url;
    if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    return {};
}

void configurarGelo(GstElement* webrtcbin, bool teste, const std::string& stunGst) {
    g_object_set(webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stunGst.empty()) g_object_set(webrtcbin, "stun-server", stunGst.c_str(), nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) return;
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (teste) {
        NiceAgent* agente = nullptr;
        g_object_get(ice, "agent", &agente, nullptr);
        if (agente) {
            // Adding any address turns libnice's own detection off, so the interface addresses go
            // in too; in a namespace with only lo up that leaves 127.0.0.1 alone.
            auto adicionar = [agente](const char* ip) {
                NiceAddress a;
                nice_address_init(&a);
                if (nice_address_set_from_string(&a, ip)) nice_agent_add_local_address(agente, &a);
            };
            adicionar("127.0.0.1");
            GList* ips = nice_interfaces_get_local_ips(FALSE);
            for (GList* i = ips; i; i = i->next)
                adicionar(static_cast<const char*>(i->data));
            g_list_free_full(ips, g_free);
            g_object_unref(agente);
        }
    }
    gst_object_unref(ice);
}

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

// ---------------------------------------------------------------------------------------------
// Tracks and senders.

struct Trilha::Impl {
    TipoTrilha tipo;
    std::string codec, formato, id, fluxo = "pc";
    uint32_t relogio = 0;
    int canais = 0;

    mutable std::mutex mu;  // guards everything below
    bool adicionada = false;
    bool encerrada = false;        // its connection closed: writes fail
    GstElement* appsrc = nullptr;  // our reference, while bound and negotiated
    uint8_t payload = 0;
    uint32_t ssrc = 0;
    int idTwcc = 0;
    int idAtraso = 0;  // the playout-delay extension's id (video, when offered), 0 without it
    std::shared_ptr<std::atomic<uint16_t>> seqTwcc;  // one counter per connection
};

std::shared_ptr<Trilha> Trilha::nova(TipoTrilha tipo) {
    auto i = std::make_shared<Impl>();
    i->tipo = tipo;
    if (tipo == TipoTrilha::video) {
        i->codec = "video/H264";
        i->relogio = 90000;
        i->formato = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
        i->id = "video";
    } else {
        i->codec = "audio/opus";
        i->relogio = 48000;
        i->canais = 2;
        i->id = "audio";
    }
    return std::make_shared<Trilha>(std::move(i));
}

Trilha::Trilha(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TipoTrilha Trilha::tipo() const {
    return impl_->tipo;
}
const std::string& Trilha::codec() const {
    return impl_->codec;
}
uint32_t Trilha::relogio() const {
    return impl_->relogio;
}
int Trilha::canais() const {
    return impl_->canais;
}
const std::string& Trilha::formato() const {
    return impl_->formato;
}
const std::string& Trilha::id() const {
    return impl_->id;
}
const std::string& Trilha::fluxo() const {
    return impl_->fluxo;
}

int Trilha::payload() const {
    std::lock_guard lk(impl_->mu);
    return impl_->payload;
}

uint32_t Trilha::ssrc() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ssrc;
}

Erro Trilha::escrever(std::span<const uint8_t> pacote) {
    // The lock is held across the push so that the connection's teardown, which takes it to
    // unbind the track, never frees the appsrc under a write in flight. The push never blocks
    // (leaky appsrc).
    std::lock_guard lk(impl_->mu);
    if (impl_->encerrada) return Erro("trilha fechada");
    if (!impl_->appsrc) return Erro();
    GstBuffer* b = gst_buffer_new_allocate(nullptr, pacote.size() + folgaCarimbo, nullptr);
    GstMapInfo m;
    if (!gst_buffer_map(b, &m, GST_MAP_WRITE)) {
        gst_buffer_unref(b);
        return Erro("trilha: sem memória");
    }
    uint16_t seq = impl_->idTwcc ? impl_->seqTwcc->fetch_add(1) : 0;
    size_t t = carimbarRtp(pacote, {m.data, m.size}, impl_->payload, impl_->ssrc, impl_->idTwcc, seq,
                           impl_->idAtraso);
    gst_buffer_unmap(b, &m);
    if (t == 0) {
        gst_buffer_unref(b);
        return Erro("pacote RTP inválido");
    }
    gst_buffer_set_size(b, static_cast<gssize>(t));
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), b);
    if (r != GST_FLOW_OK) return Erro(std::string("trilha: ") + gst_flow_get_name(r));
    return Erro();
}

struct Remetente::Impl {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> fila;
    bool fechado = false;

    void guardar(std::vector<uint8_t> p) {
        {
            std::lock_guard lk(mu);
            if (fechado) return;
            if (fila.size() >= rtcpGuardados) fila.pop_front();
            fila.push_back(std::move(p));
        }
        cv.notify_one();
    }
    void fechar() {
        {
            std::lock_guard lk(mu);
            fechado = true;
            fila.clear();
        }
        cv.notify_all();
    }
};

Remetente::Remetente(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resultado<size_t> Remetente::lerRtcp(std::span<uint8_t> buf) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->fechado || !impl_->fila.empty(); });
    if (impl_->fechado) return Erro("conexão fechada");
    std::vector<uint8_t> p = std::move(impl_->fila.front());
    impl_->fila.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
}

// ---------------------------------------------------------------------------------------------
// Data channels.

struct Canal::Impl {
    std::string rotulo;

    mutable std::mutex mu;               // guards everything below
    GstWebRTCDataChannel* dc = nullptr;  // our reference; null once the connection has ended
    std::vector<gulong> sinais;
    bool aberto = false;
    bool fechado = false;  // the close was reported: nothing more happens
    // Set under mu (with the check of `fechado`); called outside it.
    Retorno<void()> fAbrir, fFechar, fBaixo;
    std::deque<Mensagem> pendentes;  // arrived before fMensagem was set

    // Held while a message is handed to fMensagem and whenever fMensagem is set, so that
    // messages kept back and new ones are delivered in order. Recursive: a message handler may
    // replace the handler.
    std::recursive_mutex muEntrega;
    Retorno<void(const Mensagem&)> fMensagem;

    ~Impl() { soltarGst(); }

    void soltarGst() {
        GstWebRTCDataChannel* d = nullptr;
        std::vector<gulong> s;
        {
            std::lock_guard lk(mu);
            std::swap(d, dc);
            std::swap(s, sinais);
        }
        if (!d) return;
        for (gulong id : s)
            g_signal_handler_disconnect(d, id);
        g_object_unref(d);
    }

    // A reference for one call outside the lock, or null when the channel cannot be used.
    GstWebRTCDataChannel* usar() const {
        std::lock_guard lk(mu);
        if (!dc || fechado) return nullptr;
        return GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc));
    }

    // Reports the close once and drops the callbacks (they may hold the channel itself).
    void encerrar() {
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

    void entregar(Mensagem m) {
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
};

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
    GstWebRTCDataChannel* dc = impl_->usar();
    if (!dc) return Erro("canal fechado");
    std::string t(texto);
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(dc, t.c_str(), &e);
    g_object_unref(dc);
    return ok ? Erro() : Erro(textoDe(e));
}

Erro Canal::mandarBinario(std::span<const uint8_t> dados) {
    GstWebRTCDataChannel* dc = impl_->usar();
    if (!dc) return Erro("canal fechado");
    GBytes* b = g_bytes_new(dados.data(), dados.size());
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(dc, b, &e);
    g_bytes_unref(b);
    g_object_unref(dc);
    return ok ? Erro() : Erro(textoDe(e));
}

uint64_t Canal::quantidadeBufferizada() const {
    GstWebRTCDataChannel* dc = impl_->usar();
    if (!dc) return 0;
    guint64 v = 0;
    g_object_get(dc, "buffered-amount", &v, nullptr);
    g_object_unref(dc);
    return v;
}

void Canal::definirLimiarBaixo(uint64_t bytes) {
    GstWebRTCDataChannel* dc = impl_->usar();
    if (!dc) return;
    g_object_set(dc, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
    g_object_unref(dc);
}

void Canal::fechar() {
    // webrtcbin queues the closing procedure on its own thread, so this is safe from a callback.
    GstWebRTCDataChannel* dc = impl_->usar();
    if (!dc) return;
    gst_webrtc_data_channel_close(dc);
    g_object_unref(dc);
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

// ---------------------------------------------------------------------------------------------
// The peer connection.

struct ConexaoPar::Impl {
    AjustesWebrtc ajustes;

    // Set up before the pipeline starts, released by desmontar() only.
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* rtpbin = nullptr;
    std::vector<gulong> sinaisWebrtc, sinaisRtpbin, sinaisPipeline;

    std::atomic<bool> fechando{false};
    // Time of the last packet from the peer, written by the probe on the ICE source.
    std::shared_ptr<std::atomic<int64_t>> ultimoPacote = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<std::atomic<uint16_t>> seqTwcc = std::make_shared<std::atomic<uint16_t>>(1);

    Retorno<void(const CandidatoGelo&)> fCandidato;
    Retorno<void(EstadoConexao)> fEstado;
    Retorno<void(std::shared_ptr<Canal>)> fCanal;

    mutable std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::vector<std::shared_ptr<Trilha::Impl>> trilhas;
    std::vector<std::shared_ptr<Remetente::Impl>> remetentes;
    std::vector<std::shared_ptr<Canal::Impl>> canais;  // open channels, kept alive here
    GObject* sctp = nullptr;                           // webrtcbin's SCTP transport, once known
    gulong sinalSctp = 0;
    std::vector<std::string> midsLocais, midsRemotos;
    bool respondido = false;
    bool anunciado = false;                         // the answer is out: candidates may follow
    std::vector<CandidatoGelo> retidos;             // gathered before that
    EstadoConexao base = EstadoConexao::nova;       // what webrtcbin says
    EstadoConexao reportado = EstadoConexao::nova;  // what we told aoEstado
    int64_t conectadaEm = 0;
    bool falhouPorSilencio = false;  // failed by the liveness rule: stays failed
    // Whether silence means trouble: media flows (RTCP comes back several times a second), or
    // the SCTP association is gone (the peer closed). An idle data-only connection carries no
    // packets we can see (libnice keeps the STUN checks to itself), so there it is not used.
    bool vigiarSilencio = false;
    bool associada = false;
    std::deque<std::function<void()>> eventos;  // run in order by the event thread
    bool parar = false;                         // the event thread ends once `eventos` is empty

    std::thread laco;
    std::thread::id idLaco;
    std::mutex muJuntar;

    std::mutex muFim;  // guards fase and desmontador
    std::condition_variable cvFim;
    int fase = 0;  // 0 open, 1 tearing down, 2 torn down
    std::thread::id desmontador;

    ~Impl() {
        if (laco.joinable()) {
            if (std::this_thread::get_id() == laco.get_id())
                laco.detach();  // the last reference went away on the loop itself, which is returning
            else
                laco.join();
        }
        if (pipeline) gst_object_unref(pipeline);
    }

    std::chrono::milliseconds passo() const {
        auto p = std::min(ajustes.desconectado, ajustes.falhou) / 10;
        return std::clamp(p, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
    }

    void postar(std::function<void()> f) {
        {
            std::lock_guard lk(mu);
            if (parar) return;
            eventos.push_back(std::move(f));
        }
        cv.notify_one();
    }

    void rodarLaco() {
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

    // The state the liveness rule gives now. Under mu.
    EstadoConexao calcular(int64_t agora) {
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

    // On the event thread only, so reports never overtake each other.
    void reavaliar() {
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

    void reportarFechada() {
        {
            std::lock_guard lk(mu);
            if (reportado == EstadoConexao::fechada) return;
            reportado = EstadoConexao::fechada;
        }
        fEstado.chamar(EstadoConexao::fechada);
    }

    void entregarCandidato(const CandidatoGelo& c) {
        if (!fechando) fCandidato.chamar(c);
    }

    void fechar() {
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

    void desmontar();
    Erro ligarTrilha(const std::shared_ptr<Trilha::Impl>& t, const std::vector<SecaoSdp>& secoes);
};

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
        g_signal_handler_disconnect(webrtc, id);
    for (gulong id : sinaisRtpbin)
        g_signal_handler_disconnect(rtpbin, id);
    for (gulong id : sinaisPipeline)
        g_signal_handler_disconnect(pipeline, id);
    std::vector<std::shared_ptr<Trilha::Impl>> ts;
    std::vector<std::shared_ptr<Remetente::Impl>> rs;
    std::vector<std::shared_ptr<Canal::Impl>> cs;
    GObject* s = nullptr;
    gulong sinal = 0;
    {
        std::lock_guard lk(mu);
        std::swap(ts, trilhas);
        std::swap(rs, remetentes);
        std::swap(cs, canais);
        std::swap(s, sctp);
        std::swap(sinal, sinalSctp);
    }
    if (s) {
        if (sinal) g_signal_handler_disconnect(s, sinal);
        g_object_unref(s);
    }

    // 2. Tracks stop taking packets (waiting for a write in flight), RTCP readers wake up.
    for (auto& t : ts) {
        std::lock_guard lk(t->mu);
        t->encerrada = true;
        if (t->appsrc) gst_object_unref(t->appsrc);
        t->appsrc = nullptr;
    }
    for (auto& r : rs)
        r->fechar();

    // 3. Stop the pipeline, from this (non-GStreamer) thread.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);

    // 4. Channels still open report their close and let go of webrtcbin's objects.
    for (auto& c : cs) {
        c->encerrar();
        c->soltarGst();
    }
    if (rtpbin) gst_object_unref(rtpbin);
    rtpbin = nullptr;
    gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = nullptr;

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

namespace {

using Conexao = ConexaoPar::Impl;

void candidatoLocal(GstElement*, guint mline, gchar* candidato, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando || !candidato || !*candidato) return;  // "" ends the gathering
    CandidatoGelo c;
    c.candidato = candidato;
    if (g_str_has_prefix(candidato, "a=")) c.candidato.erase(0, 2);
    c.sdpMLineIndex = static_cast<int>(mline);
    {
        std::lock_guard lk(s->mu);
        if (mline < s->midsLocais.size()) c.sdpMid = s->midsLocais[mline];
        if (!s->anunciado) {
            s->retidos.push_back(std::move(c));
            return;
        }
    }
    s->postar([s, c] { s->entregarCandidato(c); });
}

EstadoConexao deGst(GstWebRTCPeerConnectionState e) {
    switch (e) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return EstadoConexao::nova;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return EstadoConexao::conectando;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return EstadoConexao::conectada;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return EstadoConexao::desconectada;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return EstadoConexao::falhou;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return EstadoConexao::fechada;
    }
    return EstadoConexao::nova;
}

void estadoMudou(GstElement* webrtc, GParamSpec*, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    GstWebRTCPeerConnectionState g;
    g_object_get(webrtc, "connection-state", &g, nullptr);
    EstadoConexao e = deGst(g);
    int64_t quando = agoraNs();
    s->postar([s, e, quando] {
        {
            std::lock_guard lk(s->mu);
            if (e == EstadoConexao::conectada && s->base != EstadoConexao::conectada) s->conectadaEm = quando;
            s->base = e;
        }
        s->reavaliar();
    });
}

void sctpMudou(GObject* sctp, GParamSpec*, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    GstWebRTCSCTPTransportState e;
    g_object_get(sctp, "state", &e, nullptr);
    std::lock_guard lk(s->mu);
    if (e == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) s->associada = true;
    // The association does not come back: from here on the liveness rule decides.
    if (e == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED && s->associada) s->vigiarSilencio = true;
}

// webrtcbin makes its SCTP transport while applying the descriptions and never notifies the
// property, so it is looked for after that and again when a channel arrives.
void vigiarSctp(const std::shared_ptr<Conexao>& s) {
    if (s->fechando) return;
    GObject* sctp = nullptr;
    g_object_get(s->webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    std::lock_guard lk(s->mu);
    if (s->sctp || s->fechando) {
        g_object_unref(sctp);
        return;
    }
    s->sctp = sctp;
    s->sinalSctp = ligar(sctp, "notify::state", G_CALLBACK(sctpMudou), s);
    GstWebRTCSCTPTransportState e;
    g_object_get(sctp, "state", &e, nullptr);
    if (e == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) s->associada = true;
}

void canalNovo(GstElement*, GstWebRTCDataChannel* dc, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    auto c = std::make_shared<Canal::Impl>();
    gchar* rotulo = nullptr;
    GstWebRTCDataChannelState estado;
    g_object_get(dc, "label", &rotulo, "ready-state", &estado, nullptr);
    c->rotulo = rotulo ? rotulo : "";
    g_free(rotulo);
    {
        std::lock_guard lk(c->mu);
        c->dc = GST_WEBRTC_DATA_CHANNEL(g_object_ref(dc));
        c->aberto = estado == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        c->sinais = {
            ligar(dc, "on-open", G_CALLBACK(canalAbriu), c),
            ligar(dc, "on-close", G_CALLBACK(canalFechou), c),
            ligar(dc, "on-message-string", G_CALLBACK(canalTexto), c),
            ligar(dc, "on-message-data", G_CALLBACK(canalDados), c),
            ligar(dc, "on-buffered-amount-low", G_CALLBACK(canalBaixo), c),
        };
    }
    {
        std::lock_guard lk(s->mu);
        // Closed channels are dropped from the list lazily, here and at teardown.
        std::erase_if(s->canais, [](const std::shared_ptr<Canal::Impl>& x) {
            std::lock_guard l(x->mu);
            return x->fechado;
        });
        s->canais.push_back(c);
    }
    // Not here: reading webrtcbin's properties from its own callback deadlocks.
    s->postar([s] { vigiarSctp(s); });
    s->fCanal.chamar(std::make_shared<Canal>(c));
}

// Any packet from the peer (RTP, RTCP, DTLS, SCTP) keeps the connection alive. STUN checks are
// consumed inside libnice and never show up here.
// The probe owns a reference to the time alone (it never reaches the connection's state).
using Relogio = std::shared_ptr<std::atomic<int64_t>>;
GstPadProbeReturn pacoteEntrou(GstPad*, GstPadProbeInfo*, gpointer d) {
    (*static_cast<Relogio*>(d))->store(agoraNs());
    return GST_PAD_PROBE_OK;
}
void soltarRelogio(gpointer d) {
    delete static_cast<Relogio*>(d);
}

void elementoNovo(GstBin*, GstBin*, GstElement* e, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    GstElementFactory* f = gst_element_get_factory(e);
    if (!f || g_strcmp0(GST_OBJECT_NAME(f), "nicesrc") != 0) return;
    GstPad* pad = gst_element_get_static_pad(e, "src");
    if (!pad) return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      pacoteEntrou, new Relogio(s->ultimoPacote), soltarRelogio);
    gst_object_unref(pad);
}

void copiarRtcp(Conexao& s, GstBuffer* b) {
    std::vector<uint8_t> p(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, p.data(), p.size());
    std::lock_guard lk(s.mu);
    for (auto& r : s.remetentes)
        r->guardar(p);
}

GstPadProbeReturn rtcpEntrou(GstPad*, GstPadProbeInfo* info, gpointer d) {
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return GST_PAD_PROBE_OK;
    {
        std::lock_guard lk(s->mu);
        if (s->remetentes.empty()) return GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        copiarRtcp(*s, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(l); ++i)
            copiarRtcp(*s, gst_buffer_list_get(l, i));
    }
    return GST_PAD_PROBE_OK;
}

void padRtpbin(GstElement*, GstPad* pad, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando || !g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink_")) return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      rtcpEntrou, new Caixa<Conexao>{s}, soltarCaixaSimples<Conexao>);
}

// Runs on the posting thread; every message is dropped here, so none piles up on the bus.
GstBusSyncReply mensagemBus(GstBus*, GstMessage* m, gpointer d) {
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return GST_BUS_DROP;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return GST_BUS_DROP;
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::string t = textoDe(e);
    if (t.find("SCTP association") != std::string::npos) {
        // Appears whenever the peer goes away; not fatal by itself.
        std::lock_guard lk(s->mu);
        if (s->associada) s->vigiarSilencio = true;
    } else {
        logar("webrtc: " + t);
    }
    return GST_BUS_DROP;
}

}  // namespace

Erro ConexaoPar::Impl::ligarTrilha(const std::shared_ptr<Trilha::Impl>& t,
                                   const std::vector<SecaoSdp>& secoes) {
    const bool video = t->tipo == TipoTrilha::video;
    const SecaoSdp* secao = nullptr;
    std::optional<int> pt;
    for (const auto& s : secoes) {
        if (s.midia != (video ? "video" : "audio")) continue;
        pt = video ? payloadH264(s) : payloadOpus(s);
        if (pt) {
            secao = &s;
            break;
        }
    }
    if (!secao)
        return Erro(video ? "a oferta não recebe H.264 (packetization-mode=1, profile-level-id=42e01f)"
                          : "a oferta não recebe Opus 48000/2");
    const int twcc = idExtensao(*secao, uriTwcc);
    // The screen is shown as soon as a frame is decoded: a playout delay of min = max = 0 on every
    // video packet, when the controller offers the extension.
    const int atraso = video ? idExtensao(*secao, uriAtraso) : 0;
    const uint32_t ssrc = ssrcAleatorio();

    // The caps carry payload, SSRC and the one extension we fill in: the answer takes its codec,
    // its a=ssrc and RTX lines and its extensions from them.
    GstCaps* caps =
        video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                    G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                    G_TYPE_INT, *pt, "ssrc", G_TYPE_UINT, ssrc, "packetization-mode",
                                    G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                                    "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr)
              : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                    G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                                    G_TYPE_STRING, "2", "payload", G_TYPE_INT, *pt, "ssrc", G_TYPE_UINT, ssrc,
                                    nullptr);
    if (twcc > 0) {
        std::string campo = "extmap-" + std::to_string(twcc);
        gst_caps_set_simple(caps, campo.c_str(), G_TYPE_STRING, std::string(uriTwcc).c_str(), nullptr);
    }
    if (atraso > 0) {
        std::string campo = "extmap-" + std::to_string(atraso);
        gst_caps_set_simple(caps, campo.c_str(), G_TYPE_STRING, std::string(uriAtraso).c_str(), nullptr);
    }

    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    if (!appsrc) {
        gst_caps_unref(caps);
        return Erro("não consegui criar a trilha");
    }
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", static_cast<guint64>(video ? 4 << 20 : 256 << 10), "leaky-type",
                 GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_bin_add(GST_BIN(pipeline), appsrc);

    // The pad request makes the transceiver; add-transceiver first would make a second one.
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* src = gst_element_get_static_pad(appsrc, "src");
    bool ligado = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (src) gst_object_unref(src);
    if (ligado) {
        g_object_set(sink, "msid", t->fluxo.c_str(), nullptr);
        GstWebRTCRTPTransceiver* tr = nullptr;
        g_object_get(sink, "transceiver", &tr, nullptr);
        if (tr) {
            g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            g_object_set(tr, "codec-preferences", caps, nullptr);
            if (video) g_object_set(tr, "do-nack", TRUE, nullptr);
            gst_object_unref(tr);
        } else {
            ligado = false;
        }
    }
    if (sink) gst_object_unref(sink);
    gst_caps_unref(caps);
    if (!ligado) return Erro("não consegui ligar a trilha ao webrtcbin");
    gst_element_sync_state_with_parent(appsrc);

    std::lock_guard lk(t->mu);
    if (t->encerrada) return Erro("conexão fechada");
    t->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
    t->payload = static_cast<uint8_t>(*pt);
    t->ssrc = ssrc;
    t->idTwcc = twcc;
    t->idAtraso = atraso;
    t->seqTwcc = seqTwcc;
    return Erro();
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

Resultado<std::shared_ptr<Remetente>> ConexaoPar::adicionarTrilha(std::shared_ptr<Trilha> trilha) {
    if (!trilha) return Erro("trilha nula");
    auto t = trilha->impl_;
    auto r = std::make_shared<Remetente::Impl>();
    std::lock_guard lk(impl_->mu);
    if (impl_->fechando) return Erro("conexão fechada");
    if (impl_->respondido) return Erro("a trilha chegou depois da resposta");
    {
        std::lock_guard lt(t->mu);
        if (t->adicionada) return Erro("a trilha já está numa conexão");
        t->adicionada = true;
    }
    impl_->trilhas.push_back(t);
    impl_->remetentes.push_back(r);
    impl_->vigiarSilencio = true;
    return std::make_shared<Remetente>(r);
}

Resultado<std::string> ConexaoPar::responder(std::string_view oferta,
                                             std::function<void(const std::string&)> anunciar) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Trilha::Impl>> ts;
    {
        std::lock_guard lk(s.mu);
        if (s.fechando) return Erro("conexão fechada");
        if (s.respondido) return Erro("a conexão já respondeu a uma oferta");
        s.respondido = true;
        ts = s.trilhas;
    }

    // The proof was checked over the offer as it came; webrtcbin gets it with one set of ICE
    // credentials per BUNDLE group, which is what bundling means anyway.
    const std::string texto = comCredenciaisDoGrupo(oferta);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(texto.c_str(), &sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp) gst_sdp_message_free(sdp);
        return Erro("oferta ilegível");
    }
    const auto secoes = analisarSdp(texto);
    {
        std::lock_guard lk(s.mu);
        for (const auto& sec : secoes)
            s.midsRemotos.push_back(sec.mid);
    }
    for (const auto& t : ts) {
        if (Erro e = s.ligarTrilha(t, secoes)) {
            gst_sdp_message_free(sdp);
            return e;
        }
    }

    // 1. The offer as the remote description.
    GstWebRTCSessionDescription* remota = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "set-remote-description", remota, p);
    Erro e = esperar(p, "a oferta não foi aceita");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(remota);
    if (e) return e;

    // 2. The answer.
    p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, p);
    e = esperar(p, "não consegui criar a resposta");
    GstWebRTCSessionDescription* feita = nullptr;
    if (!e) {
        const GstStructure* st = gst_promise_get_reply(p);
        if (st) gst_structure_get(st, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &feita, nullptr);
        if (!feita) e = Erro("não consegui criar a resposta");
    }
    gst_promise_unref(p);
    if (e) return e;
    gchar* bruta = gst_sdp_message_as_text(feita->sdp);
    gst_webrtc_session_description_free(feita);
    std::vector<NomeTrilha> nomes;
    for (const auto& t : ts)
        nomes.push_back({t->tipo == TipoTrilha::video ? "video" : "audio", t->fluxo, t->id});
    std::string resposta = arrumarResposta(comTamanhoMaximo(bruta, tamanhoMaximoMensagem), nomes);
    g_free(bruta);

    // 3. The answer as the local description. Candidates start right away; their sdpMid comes
    //    from the answer's mids.
    GstSDPMessage* sdpResposta = nullptr;
    if (gst_sdp_message_new_from_text(resposta.c_str(), &sdpResposta) != GST_SDP_OK) {
        if (sdpResposta) gst_sdp_message_free(sdpResposta);
        return Erro("não consegui criar a resposta");
    }
    {
        std::lock_guard lk(s.mu);
        for (const auto& sec : analisarSdp(resposta))
            s.midsLocais.push_back(sec.mid);
    }
    GstWebRTCSessionDescription* local =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdpResposta);
    p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "set-local-description", local, p);
    e = esperar(p, "a resposta não foi aceita");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(local);
    if (e) return e;

    vigiarSctp(impl_);

    // 4. Out goes the answer, then the candidates held back meanwhile.
    if (anunciar) anunciar(resposta);
    {
        std::lock_guard lk(s.mu);
        s.anunciado = true;
        for (auto& c : s.retidos) {
            if (s.parar) break;
            s.eventos.push_back([&s, c] { s.entregarCandidato(c); });
        }
        s.retidos.clear();
    }
    s.cv.notify_one();
    return resposta;
}

Erro ConexaoPar::adicionarCandidato(const CandidatoGelo& c) {
    Impl& s = *impl_;
    if (s.fechando) return Erro("conexão fechada");
    std::string_view t = c.candidato;
    if (t.empty()) return Erro();
    if (t.starts_with("a=")) t.remove_prefix(2);
    if (!t.starts_with("candidate:")) return Erro("candidato inválido");
    guint mline = 0;
    {
        std::lock_guard lk(s.mu);
        const auto& mids = s.midsRemotos;
        if (c.sdpMLineIndex && *c.sdpMLineIndex >= 0) {
            mline = static_cast<guint>(*c.sdpMLineIndex);
        } else if (c.sdpMid) {
            auto i = std::find(mids.begin(), mids.end(), *c.sdpMid);
            if (i == mids.end() && !mids.empty()) return Erro("candidato de uma seção que não existe");
            if (i != mids.end()) mline = static_cast<guint>(i - mids.begin());
        }
        if (!mids.empty() && mline >= mids.size()) return Erro("candidato de uma seção que não existe");
    }
    const std::string texto(t);
    g_signal_emit_by_name(s.webrtc, "add-ice-candidate", mline, texto.c_str());
    return Erro();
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
    s->pipeline = gst_pipeline_new(nullptr);
    s->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!s->pipeline || !s->webrtc) {
        if (s->webrtc) gst_object_unref(s->webrtc);
        if (s->pipeline) gst_object_unref(s->pipeline);
        s->pipeline = nullptr;
        return Erro("não consegui criar o webrtcbin");
    }
    // webrtcbin takes one STUN server; the rest of the list (never more than one here) is unused.
    std::string stun;
    for (const auto& url : gelo)
        if (stun = urlStunGst(url); !stun.empty()) break;
    configurarGelo(s->webrtc, ajustes_.teste, stun);
    gst_bin_add(GST_BIN(s->pipeline), s->webrtc);
    s->rtpbin = gst_bin_get_by_name(GST_BIN(s->webrtc), "rtpbin");
    // Sender reports pair an NTP time with the RTP time of the track's last packet, taken at that
    // packet's running time: the appsrc stamps each packet as it is written, so that is when the
    // relay handed it over. rtpsession's default counts the send time instead, the stamp plus the
    // pipeline's latency; but the latency is worked out when the pipeline starts, before any
    // track's path exists, so it stays unknown, every packet goes without a running time, and the
    // reports extrapolate the last RTP time over the connection's whole age. The browser then
    // pairs audio and video on the wrong clocks and holds the video back for lip-sync.
    if (s->rtpbin) g_object_set(s->rtpbin, "rtcp-sync-send-time", FALSE, nullptr);

    s->sinaisWebrtc = {
        ligar(s->webrtc, "on-ice-candidate", G_CALLBACK(candidatoLocal), s),
        ligar(s->webrtc, "notify::connection-state", G_CALLBACK(estadoMudou), s),
        ligar(s->webrtc, "on-data-channel", G_CALLBACK(canalNovo), s),
    };
    if (s->rtpbin) s->sinaisRtpbin = {ligar(s->rtpbin, "pad-added", G_CALLBACK(padRtpbin), s)};
    s->sinaisPipeline = {ligar(s->pipeline, "deep-element-added", G_CALLBACK(elementoNovo), s)};
    GstBus* bus = gst_element_get_bus(s->pipeline);
    gst_bus_set_sync_handler(bus, mensagemBus, new Caixa<ConexaoPar::Impl>{s},
                             soltarCaixaSimples<ConexaoPar::Impl>);
    gst_object_unref(bus);

    s->laco = std::thread([s] { s->rodarLaco(); });
    s->idLaco = s->laco.get_id();
    auto conexao = std::make_unique<ConexaoPar>(s);
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Erro("o webrtcbin não começou");  // the destructor tears it down
    return conexao;
}

}  // namespace voq::webrtc
