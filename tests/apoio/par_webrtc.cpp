#define GST_USE_UNSTABLE_API
#include "apoio/par_webrtc.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

#include "webrtc/gst.h"
#include "webrtc/sdp.h"

namespace voq::teste {

namespace {

constexpr const char* twcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

using Caps = Posse<GstCaps, gst_caps_unref>;
using Promessa = Posse<GstPromise, gst_promise_unref>;
using Estrutura = Posse<GstStructure, gst_structure_free>;
using Descricao = Posse<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using Transceptor = Posse<GstWebRTCRTPTransceiver, gst_object_unref>;

Estrutura esperarPromessa(GstPromise* p) {
    gst_promise_wait(p);
    const GstStructure* r = gst_promise_get_reply(p);
    return Estrutura(r ? gst_structure_copy(r) : nullptr);
}

void candidato(GstElement*, guint mline, gchar* c, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    if (p->aoCandidato && c && *c) p->aoCandidato(static_cast<int>(mline), c);
}

void estado(GstElement* w, GParamSpec*, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    GstWebRTCPeerConnectionState e;
    g_object_get(w, "connection-state", &e, nullptr);
    p->registrar([&] { p->conectado = e == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; });
}

void abriu(GstWebRTCDataChannel* dc, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    int i = p->indice(dc);
    p->registrar([&] { p->abertos[i] = true; });
}

void fechou(GstWebRTCDataChannel* dc, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    int i = p->indice(dc);
    p->registrar([&] { p->fechados[i] = true; });
}

void texto(GstWebRTCDataChannel* dc, gchar* t, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    int i = p->indice(dc);
    p->registrar([&] { p->mensagens.push_back({i, true, t ? t : ""}); });
}

void dados(GstWebRTCDataChannel* dc, GBytes* b, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    int i = p->indice(dc);
    gsize n = 0;
    const char* x = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
    std::string s(x ? x : "", n);
    p->registrar([&] { p->mensagens.push_back({i, false, std::move(s)}); });
}

void buffer(GstElement*, GstBuffer* b, GstPad* pad, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return;
    RtpRecebido r{gst_rtp_buffer_get_payload_type(&rtp), gst_rtp_buffer_get_ssrc(&rtp), ""};
    gst_rtp_buffer_unmap(&rtp);
    if (Caps caps{gst_pad_get_current_caps(pad)}) {
        const gchar* m = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media");
        r.midia = m ? m : "";
    }
    p->registrar([&] { p->rtp.push_back(r); });
}

void padNovo(GstElement*, GstPad* pad, gpointer d) {
    auto* p = static_cast<ParTeste*>(d);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* s = gst_element_factory_make("fakesink", nullptr);
    g_object_set(s, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(s, "handoff", G_CALLBACK(buffer), p);
    gst_bin_add(GST_BIN(p->pipeline.get()), s);
    gst_element_sync_state_with_parent(s);
    Posse<GstPad, gst_object_unref> sink{gst_element_get_static_pad(s, "sink")};
    gst_pad_link(pad, sink.get());
}

}  // namespace

ParTeste::ParTeste(Opcoes o) {
    std::string erro;
    if (!webrtc::iniciarGst(erro)) throw std::runtime_error(erro);
    pipeline.reset(gst_pipeline_new(nullptr));
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    webrtc::configurarGelo(webrtc, true, "");
    gst_bin_add(GST_BIN(pipeline.get()), webrtc);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(candidato), this);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(estado), this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(padNovo), this);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    // Like Chromium: two H.264 profiles, so the answer must pick the 42e01f one (108).
    if (o.video) {
        std::string c =
            std::string(
                "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                "packetization-mode=(string)1,profile-level-id=(string)42001f,"
                "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,extmap-4=(string)") +
            twcc +
            ";application/x-rtp,media=video,encoding-name=H264,payload=108,clock-rate=90000,"
            "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
            "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,extmap-4=(string)" +
            twcc;
        Caps caps{gst_caps_from_string(c.c_str())};
        Transceptor t;
        g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                              caps.get(), static_cast<GstWebRTCRTPTransceiver**>(saida(t)));
        if (t) g_object_set(t.get(), "do-nack", TRUE, nullptr);
    }
    if (o.audio) {
        std::string c = std::string(
                            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                            "encoding-params=(string)2,extmap-4=(string)") +
                        twcc;
        Caps caps{gst_caps_from_string(c.c_str())};
        Transceptor t;
        g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                              caps.get(), static_cast<GstWebRTCRTPTransceiver**>(saida(t)));
    }
    for (const auto& rotulo : o.canais) {
        Posse<GstWebRTCDataChannel, g_object_unref> canal;
        g_signal_emit_by_name(webrtc, "create-data-channel", rotulo.c_str(), nullptr,
                              static_cast<GstWebRTCDataChannel**>(saida(canal)));
        if (!canal) throw std::runtime_error("create-data-channel falhou");
        GstWebRTCDataChannel* dc = canal.get();
        canais_.push_back(std::move(canal));
        abertos.push_back(false);
        fechados.push_back(false);
        g_signal_connect(dc, "on-open", G_CALLBACK(abriu), this);
        g_signal_connect(dc, "on-close", G_CALLBACK(fechou), this);
        g_signal_connect(dc, "on-message-string", G_CALLBACK(texto), this);
        g_signal_connect(dc, "on-message-data", G_CALLBACK(dados), this);
    }
}

ParTeste::~ParTeste() {
    parar();
    canais_.clear();  // before the pipeline they belong to
    pipeline.reset();
}

void ParTeste::parar() {
    if (parado_) return;
    parado_ = true;
    g_signal_handlers_disconnect_by_data(webrtc, this);
    for (const auto& dc : canais_)
        g_signal_handlers_disconnect_by_data(dc.get(), this);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

std::string ParTeste::oferta() {
    Estrutura r;
    {
        Promessa p{gst_promise_new()};
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, p.get());
        r = esperarPromessa(p.get());
    }
    Descricao o;
    if (r)
        gst_structure_get(r.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          static_cast<GstWebRTCSessionDescription**>(saida(o)), nullptr);
    if (!o) throw std::runtime_error("create-offer falhou");
    // Like Chromium, offer to take messages of up to 256 KiB (webrtcbin alone would say nothing,
    // which means 64 KiB).
    Posse<gchar, g_free> t{gst_sdp_message_as_text(o->sdp)};
    std::string texto = webrtc::comTamanhoMaximo(t.get(), 262144);
    // The description takes the SDP message over.
    GstSDPMessage* m = nullptr;
    gst_sdp_message_new_from_text(texto.c_str(), &m);
    o.reset(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, m));
    Promessa p{gst_promise_new()};
    g_signal_emit_by_name(webrtc, "set-local-description", o.get(), p.get());
    gst_promise_wait(p.get());
    return texto;
}

void ParTeste::aplicarResposta(const std::string& sdp) {
    // The description takes the SDP message over.
    GstSDPMessage* m = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &m);
    Descricao d{gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, m)};
    Promessa p{gst_promise_new()};
    g_signal_emit_by_name(webrtc, "set-remote-description", d.get(), p.get());
    gst_promise_wait(p.get());
}

void ParTeste::adicionarCandidato(int mline, const std::string& c) {
    g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline), c.c_str());
}

void ParTeste::mandarTexto(int canal, const std::string& t) {
    gst_webrtc_data_channel_send_string_full(canais_.at(canal).get(), t.c_str(), nullptr);
}

void ParTeste::mandarBinario(int canal, const std::vector<uint8_t>& d) {
    Posse<GBytes, g_bytes_unref> b{g_bytes_new(d.data(), d.size())};
    Posse<GError, g_error_free> e;
    if (!gst_webrtc_data_channel_send_data_full(canais_.at(canal).get(), b.get(), saida(e)))
        fprintf(stderr, "send: %s\n", e ? e->message : "?");
}

void ParTeste::fecharCanal(int canal) {
    gst_webrtc_data_channel_close(canais_.at(canal).get());
}

bool ParTeste::esperar(const std::function<bool()>& pronto, std::chrono::milliseconds ate) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, ate, pronto);
}

void ParTeste::registrar(const std::function<void()>& f) {
    {
        std::lock_guard lk(mu);
        f();
    }
    cv.notify_all();
}

int ParTeste::indice(GstWebRTCDataChannel* dc) {
    for (size_t i = 0; i < canais_.size(); ++i)
        if (canais_[i].get() == dc) return static_cast<int>(i);
    return -1;
}

}  // namespace voq::teste
