#pragma once
// WebRTC for the sessions: a thin wrapper over GStreamer's webrtcbin and libnice. The PC is always
// the answering side; the controller makes the offer and opens every data channel.
//
// Threads. Three kinds of thread call into user code:
//   - the caller's own thread (responder's `anunciar`, Canal::aoAbrir when already open, the
//     callbacks fired while fechar() tears things down);
//   - the connection's event thread: aoCandidato and aoEstado. It is ours, so a callback there may
//     wait a little (send over the rendezvous link) without stalling the media;
//   - webrtcbin's own threads: aoCanal and every Canal callback (open, message, low,
//     close). These must do short work only (start a task, queue, send, write a piece of a
//     file): they hold up the data channel's stream while they run.
// fechar() may be called from any of them: from a webrtcbin thread the teardown is handed to the
// event thread (setting a pipeline to NULL from its own thread deadlocks); from anywhere else it
// happens at once and returns when it is complete.
//
// Races, and how they are settled:
//   - A GStreamer callback may be running when the connection is closed: every handler holds only a
//     weak reference to the connection's state and finds it gone or closing, so it does nothing.
//   - A track may be written while the connection closes: the write and the unbinding take the
//     track's lock, so a write either reaches the pipeline before it stops or fails.
//   - A channel may be used after its connection closed: its sends fail, its callbacks are dropped.
//   - responder or adicionarCandidato may run while another thread closes the connection: each
//     holds webrtcbin by a reference of its own, and the teardown gives up the replies responder
//     waits for (webrtcbin drops its queued work unanswered), so the call returns, failing or not.
//   - Local candidates may be gathered before the answer has gone out: they are held back until
//     `anunciar` (or responder itself) has returned, so "c" never overtakes the answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"

namespace voq::webrtc {

// Settings shared by every peer connection of the process.
struct AjustesWebrtc {
    // Test mode: loopback (and every interface address) among the local candidates, no STUN.
    bool teste = false;
    // Normal mode: the one public STUN server, reached on UDP port 3478.
    std::string hostStun = "stun.cloudflare.com";
    // Liveness: a connected peer counts as disconnected after this long without an inbound
    // packet, and as failed after `falhou` (libnice itself only notices after ~50 s). The rule
    // holds for a connection that carries a track (RTCP comes back several times a second) and
    // for any connection once its SCTP association has ended (the peer closed). An idle
    // data-only connection shows no packets at all (ICE checks stay inside libnice), so silence
    // alone does not end it. Keep-alives are libnice's own, at its fixed interval.
    std::chrono::milliseconds desconectado{6000};
    std::chrono::milliseconds falhou{15000};
};

enum class EstadoConexao { nova, conectando, conectada, desconectada, falhou, fechada };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* nomeEstado(EstadoConexao e);

// An ICE candidate in the JSON form of the browsers: "candidate" is "candidate:" followed by the
// SDP attribute value; an empty text means the end of the candidates.
struct CandidatoGelo {
    std::string candidato;
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct Mensagem {
    bool texto = false;  // a text message (UTF-8) rather than a binary one
    std::string dados;
};

// A data channel opened by the peer. Held by shared_ptr; the connection keeps it alive while it is
// open. Once closed (by either side or by the connection's end) sends fail and every callback is
// dropped, which also breaks reference cycles through captured pointers.
class Canal {
  public:
    struct Impl;
    explicit Canal(std::shared_ptr<Impl> impl);
    ~Canal();

    const std::string& rotulo() const;
    bool aberto() const;

    Erro mandarTexto(std::string_view texto);
    Erro mandarBinario(std::span<const uint8_t> dados);
    // Bytes queued in webrtcbin's own queue for this channel, not yet handed to SCTP.
    uint64_t quantidadeBufferizada() const;
    // aoBaixo fires whenever the buffered amount falls to this many bytes or below.
    void definirLimiarBaixo(uint64_t bytes);
    // Starts the closing handshake; aoFechar follows. What is still queued is dropped (as it is
    // when the peer closes).
    void fechar();

    // Called at once (on the caller's thread) when the channel is already open.
    void aoAbrir(std::function<void()> f);
    void aoFechar(std::function<void()> f);
    // Messages that arrived before a handler was set are delivered, in order, when it is set.
    void aoMensagem(std::function<void(const Mensagem&)> f);
    void aoBaixo(std::function<void()> f);

  private:
    std::shared_ptr<Impl> impl_;
};

enum class TipoTrilha { video, audio };

// A local track that takes whole RTP packets. Made per session; bound to one connection by
// ConexaoPar::adicionarTrilha and negotiated by responder. Writing stamps the payload type and SSRC
// negotiated for the peer on every packet (webrtcbin never rewrites either) and gives each packet
// the transport-wide sequence number extension when the peer asked for it.
class Trilha {
  public:
    struct Impl;
    static std::shared_ptr<Trilha> nova(TipoTrilha tipo);
    explicit Trilha(std::shared_ptr<Impl> impl);

    TipoTrilha tipo() const;
    const std::string& codec() const;    // "video/H264", "audio/opus"
    uint32_t relogio() const;            // 90000, 48000
    int canais() const;                  // 0 for video, 2 for audio
    const std::string& formato() const;  // the fmtp line; empty for audio
    const std::string& id() const;       // "video", "audio"
    const std::string& fluxo() const;    // "pc"

    // Negotiated payload type and SSRC; 0 until the answer is made.
    int payload() const;
    uint32_t ssrc() const;

    // One RTP packet. Before negotiation the packet is dropped without error; after the connection
    // closed the write fails. A packet that does not parse as RTP fails.
    Erro escrever(std::span<const uint8_t> pacote);

  private:
    friend class ConexaoPar;
    std::shared_ptr<Impl> impl_;
};

// The sending side of a track added to a connection: the RTCP that comes back from the peer.
class Remetente {
  public:
    struct Impl;
    explicit Remetente(std::shared_ptr<Impl> impl);
    // Waits for the next incoming RTCP compound packet and copies it into `buf` (cut to its size).
    // Fails once the connection is closed. Nobody has to read: receiver reports, NACKs and
    // congestion feedback are handled inside webrtcbin, and unread packets are dropped.
    Resultado<size_t> lerRtcp(std::span<uint8_t> buf);

  private:
    std::shared_ptr<Impl> impl_;
};

// One peer connection, answering side. Set the callbacks before responder(). The destructor closes.
class ConexaoPar {
  public:
    struct Impl;
    explicit ConexaoPar(std::shared_ptr<Impl> impl);
    ~ConexaoPar();
    ConexaoPar(const ConexaoPar&) = delete;
    ConexaoPar& operator=(const ConexaoPar&) = delete;

    void aoCandidato(std::function<void(const CandidatoGelo&)> f);
    void aoEstado(std::function<void(EstadoConexao)> f);
    void aoCanal(std::function<void(std::shared_ptr<Canal>)> f);

    // Adds a track (only before responder). Its codec must be in the offer, or responder fails.
    Resultado<std::shared_ptr<Remetente>> adicionarTrilha(std::shared_ptr<Trilha> trilha);

    // Applies the offer, creates the answer and applies it. `anunciar`, when given, is called
    // with the answer on the caller's thread before any local candidate is handed to aoCandidato.
    // Returns the answer's SDP text.
    Resultado<std::string> responder(std::string_view oferta,
                                     std::function<void(const std::string&)> anunciar = {});

    // A remote candidate (trickle). Early ones are queued by webrtcbin until the offer is applied.
    Erro adicionarCandidato(const CandidatoGelo& c);

    EstadoConexao estado() const;
    void fechar();

  private:
    std::shared_ptr<Impl> impl_;
};

// The API object: holds the settings; made once per process (initialises GStreamer once).
class ApiWebrtc {
  public:
    const AjustesWebrtc& ajustes() const { return ajustes_; }
    // The ICE servers for every connection: none in test mode, "stun:" + host + ":3478" otherwise.
    std::vector<std::string> gelo() const;
    Resultado<std::unique_ptr<ConexaoPar>> novaConexao(const std::vector<std::string>& gelo) const;

  private:
    friend Resultado<ApiWebrtc> novaApiWebrtc(AjustesWebrtc ajustes);
    explicit ApiWebrtc(AjustesWebrtc a) : ajustes_(std::move(a)) {}
    AjustesWebrtc ajustes_;
};

Resultado<ApiWebrtc> novaApiWebrtc(AjustesWebrtc ajustes);

}  // namespace voq::webrtc
