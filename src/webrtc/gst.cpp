// GStreamer glue: start-up, ICE settings, and webrtcbin's signal handlers, probes and bus handler
// for a connection. Every handler holds a weak reference (Caixa) and finds the connection gone
// or closing when it runs late.

#include "webrtc/gst.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include "comum/log.h"
#include "webrtc/interno.h"

namespace voq::webrtc {

thread_local int emCallback = 0;

int64_t agoraNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string textoDe(const GError* e) {
    return e && e->message ? e->message : "erro desconhecido";
}

Erro esperar(GstPromise* p, const std::string& oque) {
    GstPromiseResult r = gst_promise_wait(p);
    if (r != GST_PROMISE_RESULT_REPLIED) return Erro(oque + ": sem resposta do webrtcbin");
    const GstStructure* st = gst_promise_get_reply(p);
    if (st && gst_structure_has_field(st, "error")) {
        ErroG e;
        gst_structure_get(st, "error", G_TYPE_ERROR, static_cast<GError**>(saida(e)), nullptr);
        return Erro(oque + ": " + textoDe(e.get()));
    }
    return Erro();
}

// ---------------------------------------------------------------------------------------------
// Setup shared with the tests' offering peer.

bool iniciarGst(std::string& erro) {
    static std::once_flag uma;
    static std::string falha;
    std::call_once(uma, [] {
        ErroG e;
        if (!gst_init_check(nullptr, nullptr, saida(e))) {
            falha = "GStreamer não iniciou: " + textoDe(e.get());
            return;
        }
        for (const char* nome :
             {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "rtpbin"}) {
            if (!ObjetoGst<GstElementFactory>(gst_element_factory_find(nome))) {
                falha = std::string("falta o elemento GStreamer ") + nome;
                return;
            }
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

namespace {
void soltarTextos(GList* l) {
    g_list_free_full(l, g_free);
}
}  // namespace

void configurarGelo(GstElement* webrtcbin, bool teste, const std::string& stunGst) {
    g_object_set(webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stunGst.empty()) g_object_set(webrtcbin, "stun-server", stunGst.c_str(), nullptr);
    auto ice = propriedade<ObjetoGst<GstWebRTCICE>>(webrtcbin, "ice-agent");
    if (!ice) return;
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    if (!teste) return;
    auto agente = propriedade<ObjetoG<NiceAgent>>(ice.get(), "agent");
    if (!agente) return;
    // Adding any address turns libnice's own detection off, so the interface addresses go in
    // too; in a namespace with only lo up that leaves 127.0.0.1 alone.
    auto adicionar = [&agente](const char* ip) {
        NiceAddress a;
        nice_address_init(&a);
        if (nice_address_set_from_string(&a, ip)) nice_agent_add_local_address(agente.get(), &a);
    };
    adicionar("127.0.0.1");
    Posse<GList, soltarTextos> ips{nice_interfaces_get_local_ips(FALSE)};
    for (GList* i = ips.get(); i; i = i->next)
        adicionar(static_cast<const char*>(i->data));
}

// ---------------------------------------------------------------------------------------------
// webrtcbin's handlers for a connection.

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

void canalNovo(GstElement* webrtc, GstWebRTCDataChannel* dc, gpointer d) {
    DentroDeCallback dentro;
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    auto c = Canal::Impl::novo(dc, webrtc);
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
    GstElementFactory* f = gst_element_get_factory(e);  // not a new reference
    if (!f || g_strcmp0(GST_OBJECT_NAME(f), "nicesrc") != 0) return;
    ObjetoGst<GstPad> pad{gst_element_get_static_pad(e, "src")};
    if (!pad) return;
    // The probe's time goes to GStreamer, which lets it go through soltarRelogio.
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      pacoteEntrou, new Relogio(s->ultimoPacote), soltarRelogio);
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

// An error on the bus: one about the SCTP association means the peer went away, the rest is logged.
void erroNoBus(GstMessage* m, gpointer d) {
    auto s = alvoDe<Conexao>(d);
    if (!s || s->fechando) return;
    ErroG e;
    gst_message_parse_error(m, saida(e), nullptr);
    std::string t = textoDe(e.get());
    if (t.find("SCTP association") != std::string::npos) {
        // Appears whenever the peer goes away; not fatal by itself.
        std::lock_guard lk(s->mu);
        if (s->associada) s->vigiarSilencio = true;
    } else {
        logar("webrtc: " + t);
    }
}

// Runs on the posting thread; every message is dropped here, so none piles up on the bus. A sync
// handler that drops a message owns it and must let it go: every message holds its source element,
// so one kept would keep the whole pipeline alive (its threads, sockets and SCTP buffers).
GstBusSyncReply mensagemBus(GstBus*, GstMessage* m, gpointer d) {
    const Posse<GstMessage, gst_message_unref> dona{m};
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) erroNoBus(m, d);
    return GST_BUS_DROP;
}

}  // namespace

// webrtcbin makes its SCTP transport while applying the descriptions and never notifies the
// property, so it is looked for after that and again when a channel arrives.
void vigiarSctp(const std::shared_ptr<Conexao>& s) {
    auto webrtc = s->usar(s->webrtc);
    if (!webrtc) return;
    auto sctp = propriedade<ObjetoG<GObject>>(webrtc.get(), "sctp-transport");
    if (!sctp) return;
    std::lock_guard lk(s->mu);
    if (s->sctp || s->fechando) return;
    s->sinalSctp = ligar(sctp.get(), "notify::state", G_CALLBACK(sctpMudou), s);
    GstWebRTCSCTPTransportState e;
    g_object_get(sctp.get(), "state", &e, nullptr);
    if (e == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) s->associada = true;
    s->sctp = std::move(sctp);
}

void ligarSinais(const std::shared_ptr<Conexao>& s) {
    s->sinaisWebrtc = {
        ligar(s->webrtc.get(), "on-ice-candidate", G_CALLBACK(candidatoLocal), s),
        ligar(s->webrtc.get(), "notify::connection-state", G_CALLBACK(estadoMudou), s),
        ligar(s->webrtc.get(), "on-data-channel", G_CALLBACK(canalNovo), s),
    };
    if (s->rtpbin) s->sinaisRtpbin = {ligar(s->rtpbin.get(), "pad-added", G_CALLBACK(padRtpbin), s)};
    s->sinaisPipeline = {ligar(s->pipeline.get(), "deep-element-added", G_CALLBACK(elementoNovo), s)};
    ObjetoGst<GstBus> bus{gst_element_get_bus(s->pipeline.get())};
    // The box goes to the bus, which lets it go through soltarCaixaSimples when the handler is
    // replaced (desmontar) or the bus finalised.
    gst_bus_set_sync_handler(bus.get(), mensagemBus, new Caixa<Conexao>{s}, soltarCaixaSimples<Conexao>);
}

}  // namespace voq::webrtc
