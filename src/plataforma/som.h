#pragma once
// System sound: a capture client on the mix of the default playback device, and the child program
// (the Opus encoder) that is fed raw PCM through its standard input.
//
// The capture format is fixed: 48000 Hz, two channels, signed 16-bit little-endian, left then
// right, 4 bytes per frame. Windows records the default render endpoint in loopback mode through
// WASAPI; Linux records the monitor source of PulseAudio's default sink.
//
// A capture client belongs to the thread that opened it: on Windows the COM apartment and every
// interface of the client live on that thread, so every call, the destructor included, must come
// from there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace voq::plataforma {

inline constexpr size_t kBytesPorQuadro = 4;

// One packet handed over by the device: `quadros` frames at `dados`, or silence when `silencioso`
// (the device says the packet is silent and its bytes must not be read; `dados` may be null then).
// `quadros` is 0 when nothing more is ready.
struct Bloco {
    const uint8_t* dados = nullptr;
    size_t quadros = 0;
    bool silencioso = false;
};

class Captura {
  public:
    virtual ~Captura() = default;

    // The identifier of the endpoint that was opened (WASAPI's device id; PulseAudio's sink name).
    virtual const std::string& id() const = 0;

    // Starts the stream. Until then nothing is captured.
    virtual Erro iniciar() = 0;

    // Stops a started stream; the destructor does it too. The caller stops the stream before it
    // ends the encoder, so that the resources go away in the reverse order of their making.
    virtual void parar() = 0;

    // The next packet ready, without waiting; quadros == 0 when none is. The previous packet is
    // given back to the device first, so its bytes are valid only until this is called again or
    // the client ends.
    virtual Resultado<Bloco> proximo() = 0;

    // Reads the identifier of the current default endpoint again (the device is released at once),
    // so the caller sees when the user switched the default playback device.
    virtual Resultado<std::string> idPadrao() = 0;
};

// Where the capture comes from.
enum class Origem {
    somDoSistema,  // what the default playback device plays (loopback / sink monitor)
    // The default recording device. Only for tests: Wine's WASAPI has no loopback mode, so under
    // Wine this is the one capture path that can run for real.
    gravacaoPadrao,
};

// Opens the default endpoint for capture in the fixed format, started only by iniciar(). On
// Windows this initialises COM (multithreaded) on the calling thread until the client ends. The
// error names the failing call.
Resultado<std::unique_ptr<Captura>> abrirCaptura(Origem origem = Origem::somDoSistema);

// A child program whose standard input is a pipe we write into; its standard output and error go
// to the null device, it has no window and inherits nothing else.
class FilhoComEntrada {
  public:
    virtual ~FilhoComEntrada() = default;

    // Writes all of `dados` into the child's input, blocking while the pipe is full. Fails (and
    // never raises a signal) once the child has ended or was killed.
    virtual Erro escrever(std::span<const uint8_t> dados) = 0;

    // Kills the child without waiting; safe from any thread and any number of times, also from a
    // context's end callback while another thread is blocked in escrever (which then fails).
    virtual void interromper() = 0;

    // Closes the pipe, kills the child and waits for it. Later calls do nothing; the destructor
    // calls it too. Never from the thread that may still be inside escrever.
    virtual void matar() = 0;
};

// Starts `programa` with `argumentos` (the program path is not among them) in the agent's
// environment and session. Returns the first failing call's error and then leaves nothing open.
Resultado<std::unique_ptr<FilhoComEntrada>> abrirComEntrada(const std::string& programa,
                                                            const std::vector<std::string>& argumentos);

}  // namespace voq::plataforma
