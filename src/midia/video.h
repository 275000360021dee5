#pragma once
// The screen video of a "tela" session: one FFmpeg process at a time captures a monitor, encodes
// H.264 and sends RTP to the session's relay, which feeds the video track. The controller picks
// bitrate, height, frame rate and monitor; in automatic mode the bitrate follows its network
// reports. The process is replaced when a setting changes, the input desktop changes, the stream
// stalls or the process ends; an encoder that fails at once gives way to the next one of
// `codificadores` for the rest of the agent's life.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/fila.h"
#include "midia/ffmpeg.h"
#include "midia/repasse.h"
#include "plataforma/processo.h"

namespace voq::midia {

// The video settings. `automatico` is the automatic-bitrate switch ("auto" is a C++ keyword).
struct ajuste {
    int kbps = 6000;  // target bitrate, kbit/s
    int alt = 0;      // output height; 0 keeps the monitor's own size
    int fps = 60;
    int tela = 0;  // monitor index (Desktop Duplication output index)
    bool automatico = true;
    friend bool operator==(const ajuste&, const ajuste&) = default;
};

// The bitrate ladder of automatic mode, kbit/s.
inline constexpr std::array<int, 6> degraus = {800, 1500, 3000, 6000, 10000, 16000};

// The encoder every video loop of this process starts with next (index into codificadores());
// starts at 0, under a lock of its own.
int codificadorAtual();
void escolherCodificador(int i);

// Sink for FFmpeg's error output: keeps the first 4096 bytes, drops the rest, and always takes the
// whole write, so the pipe is drained to its end whatever the child prints.
class limitado {
  public:
    static constexpr size_t kLimite = 4096;
    size_t escrever(std::string_view p) {
        if (b_.size() < kLimite) b_.append(p.substr(0, kLimite - b_.size()));
        return p.size();
    }
    const std::string& texto() const { return b_; }

  private:
    std::string b_;
};

// A monitor rectangle in virtual-screen pixels (the monitor list's `Tela`), used where the capture
// needs it (x11grab on Linux).
struct RetanguloTela {
    int32_t X = 0, Y = 0, L = 0, A = 0;
};

class Video {
  public:
    using Mudanca = std::function<void(ajuste&)>;
    using Relogio = std::function<std::chrono::steady_clock::time_point()>;
    using Abrir = std::function<Resultado<plataforma::naMesa>(
        const std::string& mesa, const std::string& programa, const std::vector<std::string>& argumentos,
        plataforma::SaidaDeErro saida)>;

    // The time limits of the loop; fixed in the product, short in tests.
    struct Tempos {
        std::chrono::milliseconds silencio{4000};           // no packet for this long: replace FFmpeg
        std::chrono::milliseconds checarMesa{300};          // input desktop read this often
        std::chrono::milliseconds reabrir{2000};            // after FFmpeg could not be started
        std::chrono::milliseconds semImagem{300};           // after a run that produced nothing
        std::chrono::milliseconds trocaCodificador{10000};  // a run this short may blame the encoder
        std::chrono::milliseconds segurar{4000};            // network reports ignored after a change
        std::chrono::milliseconds leitura{500};             // the relay's wait per datagram
    };

    // What `rodar` talks to; the platform's own facilities unless a test replaces them.
    struct Ambiente {
        std::function<std::string()> mesaAtual = plataforma::mesaAtual;
        Abrir abrirNaMesa = plataforma::abrirNaMesa;
        std::string programa;  // empty: ffmpegExe() at each start
        // X display to capture from; empty means Desktop Duplication ("ddagrab", Windows).
        std::string telaX = plataforma::telaX();
        // The monitor list, for the rectangle x11grab needs; unset or an index outside it captures
        // the whole X screen.
        std::function<std::vector<RetanguloTela>()> telas;
        int fios = fiosPadrao();  // x11grab runs only: encoder threads
        static int fiosPadrao();
    };

    // A session's video with the initial settings: 6000 kbit/s, own height, 60 fps, monitor 0,
    // automatic; espera 10; no hold until the first change.
    explicit Video(std::shared_ptr<Saida> trilha);
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    // The only way settings change: applies f under mu and starts a new hold for `rede`; a change
    // of anything but `automatico` asks `rodar` for a new FFmpeg (several merge into one).
    void mexer(const Mudanca& f);

    // The controller's quality command: q kbit/s (0: automatic, bitrate kept), picture height, fps.
    void qualidade(int q, int alt, int fps);
    // The controller's monitor command; the caller has checked 0 <= n < number of monitors.
    void tela(int n);
    // One network report: loss fraction 0..1 and round-trip time in seconds.
    void rede(double perda, double rtt);

    // Runs the pipeline until ctx ends; at once when the relay cannot be opened.
    void rodar(const Ctx& ctx);

    // The current settings (a copy under mu).
    ajuste atual() const;
    int esperaAtual() const;

    // The FFmpeg arguments of one run on this platform (Desktop Duplication, or x11grab when
    // ambiente.telaX is set).
    std::vector<std::string> argumentos(const ajuste& a, int cod, int porta, OrigemRtp origem = {}) const;

    // Set before rodar; not changed while it runs.
    std::shared_ptr<Saida> trilha;
    Ambiente ambiente;
    Tempos tempos;
    Relogio relogio = [] { return std::chrono::steady_clock::now(); };

    // A pending message: the settings changed and FFmpeg must be replaced. Capacity 1.
    struct Vazio {};
    Fila<Vazio> mudou{1};

  private:
    mutable std::mutex mu_;
    ajuste a_;         // guarded by mu_
    int ruins_ = 0;    // guarded by mu_: consecutive bad reports
    int bons_ = 0;     // guarded by mu_: consecutive good reports
    int espera_ = 10;  // guarded by mu_: good reports needed before a step up
    // guarded by mu_: last change through mexer; none until the first one. Steady time: a hold of
    // 4 s must not last an hour because the wall clock was set back.
    std::optional<std::chrono::steady_clock::time_point> trocado_;
};

}  // namespace voq::midia

namespace voq::midia {

// FFmpeg's arguments for the probe of codificadores()[cod]: two frames of a black 640x360 test
// picture in the pixel format the screen runs give that encoder, encoded with its own options and
// thrown away ("-f null"). No capture: the probe asks only whether the encoder opens here.
std::vector<std::string> argsSonda(int cod);

// What the probe talks to; the platform's own unless a test replaces them.
struct AmbienteSonda {
    Video::Abrir abrirNaMesa = plataforma::abrirNaMesa;
    std::string programa;                    // empty: ffmpegExe()
    std::chrono::milliseconds limite{5000};  // one encoder's probe; a longer one decides nothing
};

// Finds, at the agent's start, the encoder the screen runs will use, so that the first session
// does not spend seconds walking the table through missing hardware encoders. From
// codificadorAtual() on, in the table's order, each hardware encoder is tried once: one whose
// probe ends within the limit with nothing on its error output is kept and the walk stops; one
// whose error output names it gives way to the next, exactly as a failed screen run would (the
// last, libx264, is where the walk ends without a probe). Anything else (FFmpeg missing, a probe
// that hangs, an error that names something else) stops the walk and leaves the choice to the
// screen runs' own rule. The choice is made once and then holds for the life of the agent, as
// before: the screen runs move on from it only by that same rule. Video loops that start while
// the probe runs wait for its end before they read codificadorAtual().
void sondarCodificadores(const Ctx& ctx, const AmbienteSonda& amb = {});

}  // namespace voq::midia
