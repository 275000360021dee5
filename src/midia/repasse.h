#pragma once
// RTP relay: a loopback UDP port that FFmpeg sends its RTP to, and the copy of every packet into
// one outgoing track, renumbered so that the stream stays continuous when one FFmpeg process is
// replaced by another (new SSRC, new random starting numbers).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "comum/erro.h"

namespace voq::midia {

// Where relayed packets go: the session's outgoing track. It takes whole RTP packets and stamps
// each copy with the payload type and SSRC negotiated for its peer, so the relay never rewrites
// either. Called from the reading task only; the bytes are valid for the call alone.
struct Saida {
    virtual ~Saida() = default;
    virtual Erro escrever(std::span<const uint8_t> rtp) = 0;
};

// The local ports an encoder sends from: FFmpeg's "localrtpport" and "localrtcpport".
struct OrigemRtp {
    int rtp = 0;
    int rtcp = 0;
};

// FFmpeg's output address for a relay on 127.0.0.1:`porta`:
// "rtp://127.0.0.1:%d?pkt_size=1100", with "&localrtpport=%d&localrtcpport=%d" when an origin is
// given, so that the encoder sends from the ports the relay expects. Inline: the argument lists of
// ffmpeg.h use it, and the mingw build has them without the relay itself.
inline std::string destinoRtp(int porta, OrigemRtp origem = {}) {
    std::string d = "rtp://127.0.0.1:" + std::to_string(porta) + "?pkt_size=1100";
    if (origem.rtp > 0)
        d += "&localrtpport=" + std::to_string(origem.rtp) + "&localrtcpport=" + std::to_string(origem.rtcp);
    return d;
}

// The read error of `um` when nothing arrived within its wait.
inline constexpr const char* kTempoEsgotado = "i/o timeout";

// One relay per track and per session. No lock: exactly one task calls `um` and `esvaziar` at a
// time (the video loop; the audio reader task).
class repasse {
  public:
    using Relogio = std::function<std::chrono::steady_clock::time_point()>;

    ~repasse();
    repasse(const repasse&) = delete;
    repasse& operator=(const repasse&) = delete;

    // The local UDP port, for FFmpeg's "rtp://127.0.0.1:%d?pkt_size=1100".
    int porta() const;

    // Picks free local ports for the next encoder to send from and, from then on, relays only
    // datagrams whose sender is 127.0.0.1:rtp; what any other local process sends to the port is
    // dropped without counting as a datagram, so nothing can inject pictures or sound into the
    // session or fake a live encoder. Until the first call nothing is relayed. Safe to call while
    // another task is in `um` (audio restarts its encoder beside the reader task).
    Resultado<OrigemRtp> novaOrigem();

    // Waits at most `espera` (500 ms) for one datagram from the encoder and relays it. Returns the read error
    // when none was read (kTempoEsgotado, or the socket's error once closed), the track's error when the
    // write failed, and no error otherwise, also for datagrams that were dropped (shorter than 12
    // bytes, RTCP, not RTP). `buf` is the caller's reusable buffer (2048 bytes).
    Erro um(std::span<uint8_t> buf);

    // Discards whatever is queued on the socket (the stopped FFmpeg's leftovers). The numbering
    // state stays, so the next stream is joined on when its first packet arrives.
    void esvaziar();

    // Closes the socket; `um` fails at once afterwards. The destructor closes it too.
    void fechar();

    // Tests: the clock behind `quando` (steady; the elapsed time between two streams decides the
    // timestamp jump, and a wall-clock step must not) and the read wait.
    void usarRelogio(Relogio r) { agora_ = std::move(r); }
    void usarEspera(std::chrono::milliseconds e) { espera_ = e; }

  private:
    friend Resultado<std::unique_ptr<repasse>> novoRepasse(std::shared_ptr<Saida> trilha, double relogio);
    struct Socket;
    repasse(std::unique_ptr<Socket> con, std::shared_ptr<Saida> trilha, double relogio);

    // One datagram into buf by `ate`; its size, or the error.
    Erro ler(std::span<uint8_t> buf, std::chrono::steady_clock::time_point ate, size_t& n);

    std::unique_ptr<Socket> con_;
    std::shared_ptr<Saida> trilha_;
    double relogio_;  // RTP clock rate in Hz
    uint16_t seq_ = 0;
    uint32_t ts_ = 0;
    std::optional<std::chrono::steady_clock::time_point> quando_;  // none: nothing written yet
    uint32_t ssrc_ = 0;
    uint16_t dSeq_ = 0;
    uint32_t dTs_ = 0;
    Relogio agora_;
    std::chrono::milliseconds espera_{500};
    std::atomic<int> origem_{0};  // the sender port of the current encoder; 0: none yet
};

// Opens the relay: UDP over IPv4 on 127.0.0.1 at a port the system picks, 4 MiB receive buffer
// (a refused size is ignored). `relogio` is the stream's clock rate (90000 video, 48000 audio).
Resultado<std::unique_ptr<repasse>> novoRepasse(std::shared_ptr<Saida> trilha, double relogio);

// RFC 3550 fixed header with its CSRC list, header extension and padding all within `p`.
bool pareceRtp(std::span<const uint8_t> p);

}  // namespace voq::midia
