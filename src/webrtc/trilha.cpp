// Tracks: made per session, bound to one connection's webrtcbin when it answers; their senders
// hand back the RTCP that comes from the peer.

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <random>

#include "webrtc/interno.h"
#include "webrtc/rtp.h"

namespace voq::webrtc {

namespace {
// One generator per thread, seeded on first use, so no lock is needed. The range starts at 1,
// which keeps 0 for a track that is not bound yet.
uint32_t ssrcAleatorio() {
    thread_local std::mt19937 gerador{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(1, UINT32_MAX)(gerador);
}
}  // namespace

std::shared_ptr<Trilha> Trilha::nova(TipoTrilha tipo) {
    auto i = std::make_shared<Impl>();
    i->tipo = tipo;
    if (tipo == TipoTrilha::video) {
        i->codec = "video/H264";
        i->relogio = 90000;
        // Has to agree with what payloadH264 looks for and with the caps built in ligarTrilha, or
        // the track would announce a format other than the one negotiated.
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
// The accessors from here to fluxo take no lock: their fields are set before the track is handed
// out and do not change afterwards. The returned references last as long as the track.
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

// Locked, since ligarTrilha writes the value while answering, possibly on another thread. It is 0
// until then.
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
    // The order matters: teardown sets encerrada and also clears appsrc, so testing appsrc first
    // would report success on a closed track.
    if (impl_->encerrada) return Erro("trilha fechada");
    // Before the track is bound, packets are dropped and the write still succeeds.
    if (!impl_->appsrc) return Erro();
    // Allocated at the largest possible size and cut to the real one after stamping: a 1200-byte
    // packet gets 1212 bytes and shrinks to 1208 if only one extension element was added.
    BufferGst b{gst_buffer_new_allocate(nullptr, pacote.size() + folgaCarimbo, nullptr)};
    GstMapInfo m;
    if (!gst_buffer_map(b.get(), &m, GST_MAP_WRITE)) return Erro("trilha: sem memória");
    // The counter is shared by the connection's tracks and wraps from 65535 to 0. It is set
    // together with appsrc, so it exists by this point.
    uint16_t seq = impl_->idTwcc ? impl_->seqTwcc->fetch_add(1) : 0;
    size_t t = carimbarRtp(pacote, {m.data, m.size}, impl_->payload, impl_->ssrc, impl_->idTwcc, seq,
                           impl_->idAtraso);
    gst_buffer_unmap(b.get(), &m);
    if (t == 0) return Erro("pacote RTP inválido");
    gst_buffer_set_size(b.get(), static_cast<gssize>(t));
    // The appsrc takes the buffer over, whatever the push returns.
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc.get()), b.release());
    if (r != GST_FLOW_OK) return Erro(std::string("trilha: ") + gst_flow_get_name(r));
    return Erro();
}

// When the queue is full the oldest packet gives way, so a track whose RTCP nobody reads holds at
// most rtcpGuardados packets and never stalls the thread that delivers them.
void Remetente::Impl::guardar(std::vector<uint8_t> p) {
    {
        std::lock_guard lk(mu);
        if (fechado) return;
        if (fila.size() >= rtcpGuardados) fila.pop_front();
        fila.push_back(std::move(p));
    }
    // Notified after the lock is released, so that the woken reader does not block on it at once.
    cv.notify_one();
}

void Remetente::Impl::fechar() {
    {
        std::lock_guard lk(mu);
        fechado = true;
        fila.clear();
    }
    // Every blocked reader has to return, not just one as when a packet arrives.
    cv.notify_all();
}

Remetente::Remetente(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until a packet arrives or the connection closes. Each packet goes to a single reader, and
// whatever does not fit in buf is lost with it.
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

// Takes the connection's lock first and the track's inside it; other code that needs both must
// keep that order to avoid a deadlock.
Resultado<std::shared_ptr<Remetente>> ConexaoPar::adicionarTrilha(std::shared_ptr<Trilha> trilha) {
    if (!trilha) return Erro("trilha nula");
    auto t = trilha->impl_;
    auto r = std::make_shared<Remetente::Impl>();
    std::lock_guard lk(impl_->mu);
    if (impl_->fechando) return Erro("conexão fechada");
    // responder copies the track list when it sets this flag, so a later track would never be
    // linked.
    if (impl_->respondido) return Erro("a trilha chegou depois da resposta");
    {
        std::lock_guard lt(t->mu);
        if (t->adicionada) return Erro("a trilha já está numa conexão");
        // Nothing clears this flag, so a track serves one connection for its whole life, even
        // after that connection closes.
        t->adicionada = true;
    }
    impl_->trilhas.push_back(t);
    impl_->remetentes.push_back(r);
    impl_->vigiarSilencio = true;
    return std::make_shared<Remetente>(r);
}

Erro ConexaoPar::Impl::ligarTrilha(const std::shared_ptr<Trilha::Impl>& t,
                                   const std::vector<SecaoSdp>& secoes, GstElement* pipelineProprio,
                                   GstElement* webrtcProprio) {
    const bool video = t->tipo == TipoTrilha::video;
    const SecaoSdp* secao = nullptr;
    std::optional<int> pt;
    // A section of the right kind without a usable codec is skipped and the next one tried, so pt
    // holds a value exactly when secao is set.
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
    CapsGst caps{video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                             "encoding-name", G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT,
                                             90000, "payload", G_TYPE_INT, *pt, "ssrc", G_TYPE_UINT, ssrc,
                                             "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                                             G_TYPE_STRING, "42e01f", "level-asymmetry-allowed",
                                             G_TYPE_STRING, "1", nullptr)
                       : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                             "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT,
                                             48000, "encoding-params", G_TYPE_STRING, "2", "payload",
                                             G_TYPE_INT, *pt, "ssrc", G_TYPE_UINT, ssrc, nullptr)};
    if (twcc > 0) {
        // For id 3 the caps field is "extmap-3" and its value the URI.
        std::string campo = "extmap-" + std::to_string(twcc);
        gst_caps_set_simple(caps.get(), campo.c_str(), G_TYPE_STRING, std::string(uriTwcc).c_str(), nullptr);
    }
    if (atraso > 0) {
        std::string campo = "extmap-" + std::to_string(atraso);
        gst_caps_set_simple(caps.get(), campo.c_str(), G_TYPE_STRING, std::string(uriAtraso).c_str(),
                            nullptr);
    }

    auto appsrc = fazerElemento("appsrc");
    if (!appsrc) return Erro("não consegui criar a trilha");
    // The queue holds 4 << 20 = 4194304 bytes for video and 256 << 10 = 262144 for audio; beyond
    // that the oldest buffers are dropped instead of blocking the writer. The cast is required:
    // g_object_set is variadic and reads a 64-bit argument for max-bytes.
    g_object_set(appsrc.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp",
                 TRUE, "block", FALSE, "max-bytes", static_cast<guint64>(video ? 4 << 20 : 256 << 10),
                 "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_bin_add(GST_BIN(pipelineProprio), appsrc.get());

    // The pad request makes the transceiver; add-transceiver first would make a second one.
    ObjetoGst<GstPad> sink{gst_element_request_pad_simple(webrtcProprio, "sink_%u")};
    ObjetoGst<GstPad> src{gst_element_get_static_pad(appsrc.get(), "src")};
    // The link is tried only when both pads exist.
    bool ligado = sink && src && gst_pad_link(src.get(), sink.get()) == GST_PAD_LINK_OK;
    if (ligado) {
        g_object_set(sink.get(), "msid", t->fluxo.c_str(), nullptr);
        auto tr = propriedade<ObjetoGst<GstWebRTCRTPTransceiver>>(sink.get(), "transceiver");
        if (tr) {
            g_object_set(tr.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            g_object_set(tr.get(), "codec-preferences", caps.get(), nullptr);
            if (video) g_object_set(tr.get(), "do-nack", TRUE, nullptr);
        } else {
            ligado = false;
        }
    }
    if (!ligado) return Erro("não consegui ligar a trilha ao webrtcbin");
    // The pipeline is already playing when tracks are linked, and an element added then stays in
    // its initial state until it is synchronised.
    gst_element_sync_state_with_parent(appsrc.get());

    std::lock_guard lk(t->mu);
    // Teardown may have run while the elements were being linked. It marks the track under this
    // same lock, so checking here keeps an appsrc from being attached after the close.
    if (t->encerrada) return Erro("conexão fechada");
    // From here escrever starts pushing. The appsrc and the stamping values change under one lock,
    // so a writer sees either none or all of them.
    t->appsrc = std::move(appsrc);
    t->payload = static_cast<uint8_t>(*pt);
    t->ssrc = ssrc;
    t->idTwcc = twcc;
    t->idAtraso = atraso;
    // Sharing the connection's counter, rather than one per track, makes the numbers
    // transport-wide.
    t->seqTwcc = seqTwcc;
    return Erro();
}

}  // namespace voq::webrtc
