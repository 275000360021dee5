#pragma once
// The wrapper's private header, shared by its own .cpp files and included nowhere else: the state
// behind each public class, the owners of GStreamer's handles and the glue the files share.
//
//   gst.cpp        GStreamer start-up, ICE settings, webrtcbin's signal handlers, probes and bus
//   conexao.cpp    the peer connection: event thread, liveness, teardown, the API object
//   negociacao.cpp offer and answer (promises, descriptions), remote candidates
//   trilha.cpp     tracks and their binding to webrtcbin, RTCP senders
//   canal.cpp      data channels

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/posse.h"
#include "comum/retorno.h"
#include "webrtc/sdp.h"
#include "webrtc/webrtc.h"

namespace voq::webrtc {

// ---------------------------------------------------------------------------------------------
// Owners of GStreamer and GLib handles. Every reference the wrapper takes lives in one of these;
// the few handed over to GStreamer say so where they are released from the owner.

template <class T>
using ObjetoGst = Posse<T, gst_object_unref>;  // GstObject and everything below it
template <class T>
using ObjetoG = Posse<T, g_object_unref>;  // plain GObjects (data channels, libnice's agent)
using CapsGst = Posse<GstCaps, gst_caps_unref>;
using BufferGst = Posse<GstBuffer, gst_buffer_unref>;
using PromessaGst = Posse<GstPromise, gst_promise_unref>;
using SdpGst = Posse<GstSDPMessage, gst_sdp_message_free>;
using DescricaoGst = Posse<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using ErroG = Posse<GError, g_error_free>;
using TextoG = Posse<char, g_free>;
using BytesG = Posse<GBytes, g_bytes_unref>;

// A new element with its floating reference taken as ours, so that a bin it goes into holds a
// reference of its own and the owner's release is always right.
inline ObjetoGst<GstElement> fazerElemento(GstElement* e) {
    if (e) gst_object_ref_sink(e);
    return ObjetoGst<GstElement>(e);
}
inline ObjetoGst<GstElement> fazerElemento(const char* fabrica) {
    return fazerElemento(gst_element_factory_make(fabrica, nullptr));
}

// A property that hands back a new reference or a copy (objects, strings), owned by the result.
// g_object_get takes varargs, where saida() cannot go.
template <class P>
P propriedade(gpointer objeto, const char* nome) {
    typename P::pointer v = nullptr;
    g_object_get(objeto, nome, &v, nullptr);
    return P(v);
}

// ---------------------------------------------------------------------------------------------
// Shared glue.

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
extern thread_local int emCallback;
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
// The box goes to GLib with the handler and comes back through soltarCaixa.
template <class T>
gulong ligar(gpointer objeto, const char* sinal, GCallback f, const std::shared_ptr<T>& alvo) {
    return g_signal_connect_data(objeto, sinal, f, new Caixa<T>{alvo}, soltarCaixa<T>, GConnectFlags(0));
}

int64_t agoraNs();
std::string textoDe(const GError* e);
// Waits for a webrtcbin promise; the error, if any, prefixed with what was being done.
Erro esperar(GstPromise* p, const std::string& oque);

// ---------------------------------------------------------------------------------------------
// The state behind the public classes.

struct Trilha::Impl {
    TipoTrilha tipo;
    std::string codec, formato, id, fluxo = "pc";
    uint32_t relogio = 0;
    int canais = 0;

    mutable std::mutex mu;  // guards everything below
    bool adicionada = false;
    bool encerrada = false;        // its connection closed: writes fail
    ObjetoGst<GstElement> appsrc;  // while bound and negotiated
    uint8_t payload = 0;
    uint32_t ssrc = 0;
    int idTwcc = 0;
    int idAtraso = 0;  // the playout-delay extension's id (video, when offered), 0 without it
    std::shared_ptr<std::atomic<uint16_t>> seqTwcc;  // one counter per connection
};

struct Remetente::Impl {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> fila;
    bool fechado = false;

    void guardar(std::vector<uint8_t> p);
    void fechar();
};

struct Canal::Impl {
    std::string rotulo;

    mutable std::mutex mu;             // guards everything below
    ObjetoG<GstWebRTCDataChannel> dc;  // null once the connection has ended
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

    // The channel's stream on webrtcbin's sctpenc, with our probe on it; and whether what still
    // reaches it is dropped (once the channel is closing; see canal.cpp).
    ObjetoGst<GstPad> entradaSctp;
    gulong sondaSctp = 0;
    std::atomic<bool> descartar{false};

    ~Impl() { soltarGst(); }

    // webrtcbin's channel as it arrived: our reference, its label and state, our handlers.
    // `webrtc` is the webrtcbin it belongs to.
    static std::shared_ptr<Impl> novo(GstWebRTCDataChannel* dc, GstElement* webrtc);
    void soltarGst();
    // A reference for one call outside the lock, or null when the channel cannot be used.
    ObjetoG<GstWebRTCDataChannel> usar() const;
    // Reports the close once and drops the callbacks (they may hold the channel itself).
    void encerrar();
    void entregar(Mensagem m);
};

struct ConexaoPar::Impl {
    AjustesWebrtc ajustes;

    // Set up before the pipeline starts, cleared by desmontar() under mu (or, if it never ran,
    // released here). In this order, so the pipeline goes last. Only the constructing thread and
    // desmontar() read them bare; any other call takes a reference of its own under mu (usar()).
    ObjetoGst<GstElement> pipeline, webrtc, rtpbin;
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
    ObjetoG<GObject> sctp;                             // webrtcbin's SCTP transport, once known
    gulong sinalSctp = 0;
    // The promises responder waits on. webrtcbin drops the tasks still queued when it stops
    // without answering them, so the teardown interrupts these.
    std::vector<GstPromise*> promessas;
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

    ~Impl();

    // A reference to one of the elements above for a call outside the lock, or null once the
    // connection is closing. The element may still be stopped under the call.
    ObjetoGst<GstElement> usar(const ObjetoGst<GstElement>& e) const;
    std::chrono::milliseconds passo() const;
    void postar(std::function<void()> f);
    void rodarLaco();
    // The state the liveness rule gives now. Under mu.
    EstadoConexao calcular(int64_t agora);
    // On the event thread only, so reports never overtake each other.
    void reavaliar();
    void reportarFechada();
    void entregarCandidato(const CandidatoGelo& c);
    void fechar();
    void desmontar();
    // With the caller's own references to the pipeline and webrtcbin (usar()).
    Erro ligarTrilha(const std::shared_ptr<Trilha::Impl>& t, const std::vector<SecaoSdp>& secoes,
                     GstElement* pipelineProprio, GstElement* webrtcProprio);
};

// webrtcbin's handlers on a new connection: candidates, state, channels, RTCP, liveness, bus.
void ligarSinais(const std::shared_ptr<ConexaoPar::Impl>& s);
// Looks for webrtcbin's SCTP transport and watches its state (see gst.cpp).
void vigiarSctp(const std::shared_ptr<ConexaoPar::Impl>& s);

}  // namespace voq::webrtc
