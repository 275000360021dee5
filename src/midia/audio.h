#pragma once
// The system sound of a "tela" session: the mix of the default playback device is captured, paced
// into a steady stream of PCM (50 chunks of 20 ms per second of real time, silence filled with
// zeros) and piped into an FFmpeg process that encodes Opus and sends RTP to the session's audio
// relay, which feeds the Opus track. A run ends when the default playback device changes (the next
// one starts at once) or when anything fails (the next one starts 3 s later).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comum/contexto.h"
#include "comum/erro.h"
#include "midia/repasse.h"
#include "plataforma/som.h"

namespace voq::midia {

inline constexpr double kRelogioAudio = 48000;  // the relay's RTP clock rate
// One chunk: 960 frames, 20 ms. (Not kPedaco: file access uses that name for its pieces, and one
// program holds both; two inline variables of one name would be merged into one.)
inline constexpr size_t kPedacoSom = 3840;
inline constexpr size_t kMaxPendente = 19200;    // 100 ms: above this the pending sound is cut...
inline constexpr size_t kManterPendente = 7680;  // ...to its newest 40 ms
inline constexpr int kChecarDispositivo = 100;   // chunks between two reads of the default device

// What goes down the pipe to FFmpeg: a WAV stream of 32-bit float stereo at 48 kHz (the header of
// cabecalhoWav, then every chunk as kPedacoFlutuante bytes). Not raw s16le: FFmpeg's raw PCM
// demuxer cuts its input into packets of 1024 frames whatever arrives, so a 20 ms chunk would wait
// for part of the next one and every sixteenth Opus frame would leave 20 ms late; the receiver's
// jitter buffer then grows to cover that. The WAV demuxer takes its packet size ("-max_size") from
// us: one packet per chunk, one Opus frame per packet, each leaving as soon as its chunk is written.
// Float rather than 16-bit PCM: with a PCM format tag the demuxer first reads 64 KiB (341 ms) to
// look for S/PDIF data, which would hold the first packet back by that much.
inline constexpr size_t kPedacoFlutuante = kPedacoSom * 2;
inline constexpr size_t kCabecalhoWav = 44;

// FFmpeg's 33 arguments (the program path is not among them): the WAV stream above from its
// standard input, no probing, libopus at 128 kbit/s in low-delay mode with 20 ms frames, every
// packet flushed, RTP with payload type 111 to the relay on 127.0.0.1:`porta` (sent from the
// ports of `origem` when given, see destinoRtp).
std::vector<std::string> argsAudio(int porta, OrigemRtp origem = {});

// The WAV header of the pipe: format 3 (IEEE float), 2 channels, 48000 Hz, 32 bits, with the RIFF
// and data lengths at their maximum (the stream has no end; FFmpeg is told to ignore them).
std::array<uint8_t, kCabecalhoWav> cabecalhoWav();

// One chunk of captured sound (s16le, kPedacoSom bytes) as the pipe carries it (f32le,
// kPedacoFlutuante bytes): each sample divided by 32768, which is exact both ways.
void paraFlutuante(std::span<const uint8_t, kPedacoSom> s16, std::span<uint8_t, kPedacoFlutuante> f32);

// What the audio talks to and the time it runs on: the platform's own unless a test replaces them.
struct AmbienteAudio {
    using Relogio = std::function<std::chrono::steady_clock::time_point()>;
    using AbrirCaptura = std::function<Resultado<std::unique_ptr<plataforma::Captura>>()>;
    using AbrirCodificador = std::function<Resultado<std::unique_ptr<plataforma::FilhoComEntrada>>(
        const std::string& programa, const std::vector<std::string>& argumentos)>;

    AbrirCaptura abrirCaptura = [] { return plataforma::abrirCaptura(); };
    AbrirCodificador abrirCodificador = plataforma::abrirComEntrada;
    std::string programa;  // empty: ffmpegExe() at each run

    // Steady time: the chunk count follows real time, and a step of the wall clock must not make
    // a burst of chunks or a long gap.
    Relogio relogio = [] { return std::chrono::steady_clock::now(); };
    // The waits: the 5 ms between two passes and the 3 s after a failed run.
    std::function<bool(const Ctx&, Duracao)> dormir = voq::dormir;
    std::function<void(std::string_view)> logar;  // empty: the process-wide logger

    std::chrono::milliseconds acordar{5};
    std::chrono::milliseconds retentar{3000};
    std::chrono::milliseconds leitura{500};  // the relay's wait per datagram
};

// One capture run on the calling thread, which it keeps for its whole duration (the capture
// client's COM apartment is bound to it). Returns no error when the context ended or the default
// playback device changed, and the first error met otherwise. Everything acquired is released on
// every way out, in the reverse order of acquisition.
Erro umAudio(const Ctx& ctx, repasse& rep, const AmbienteAudio& amb = {});

// The session's sound until ctx ends: opens the relay at 48000 Hz on `trilha`, starts its reader
// task, and runs umAudio again and again (at once after a device change, 3 s after an error, each
// error logged as "som: " + text). Returns once ctx ended and the reader is done; the relay's
// socket is closed then. A relay that cannot be opened is logged and the session goes on mute.
void rodarAudio(const Ctx& ctx, std::shared_ptr<Saida> trilha, const AmbienteAudio& amb = {});

}  // namespace voq::midia
