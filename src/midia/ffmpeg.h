#pragma once
// FFmpeg command lines of the screen video: the encoder table and the argument list.
//
// Header-only on purpose, with nothing but the standard library: the Windows backend's tests run
// this very list through CreateProcessW under Wine, in a build that has no third-party libraries.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "midia/repasse.h"

namespace voq::midia {

// One H.264 encoder: FFmpeg's name for it and its own options, in order.
struct Codificador {
    std::string_view nome;
    std::vector<std::string_view> opcoes;
};

// The encoders in the order in which they are tried (index = `codificadorAtual`). Hardware first;
// libx264 last, the one that always exists.
inline const std::array<Codificador, 4>& codificadores() {
    static const std::array<Codificador, 4> tabela = {{
        {"h264_amf", {"-usage", "ultralowlatency", "-profile:v", "constrained_baseline", "-rc", "cbr"}},
        {"h264_nvenc",
         {"-preset", "p2", "-tune", "ull", "-profile:v", "baseline", "-rc", "cbr", "-zerolatency", "1"}},
        {"h264_qsv", {"-preset", "veryfast", "-profile:v", "baseline", "-async_depth", "1"}},
        {"libx264", {"-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline"}},
    }};
    return tabela;
}

namespace ffmpeg_detalhe {
inline std::string kbit(int v) {
    return std::to_string(v) + "k";
}
// ",scale=...,format=..." or ",format=...": what follows the capture source in the filter chain.
inline std::string escalaEFormato(int alt, const Codificador& c) {
    std::string f;
    if (alt >= 1) f += ",scale=-2:" + std::to_string(alt) + ":flags=bilinear";
    f += ",format=";
    f += c.nome == "libx264" ? "yuv420p" : "nv12";
    return f;
}
}  // namespace ffmpeg_detalhe

// Positions of the capture input in the list of argsVideo: "-f" "lavfi" "-i" <filter>.
inline constexpr size_t kPosicaoEntrada = 6;
inline constexpr size_t kTamanhoEntrada = 4;

// FFmpeg's arguments (the program path is not among them) for one encoder run: Desktop
// Duplication of output `tela` at `fps`, optionally scaled to `alt` lines, encoded by
// codificadores()[cod] at `kbps` (maximum rate the same, a quarter-second rate buffer), one key
// frame per second with the parameter sets before each, RTP of at most 1100 bytes to the relay on
// 127.0.0.1:`porta`. An index outside the table counts as the last encoder.
inline std::vector<std::string> argsVideo(int kbps, int alt, int fps, int tela, int cod, int porta,
                                          OrigemRtp origem = {}) {
    const auto& tabela = codificadores();
    const Codificador& c =
        tabela[cod >= 0 && cod < static_cast<int>(tabela.size()) ? cod : tabela.size() - 1];
    std::string filtro = "ddagrab=output_idx=" + std::to_string(tela) + ":framerate=" + std::to_string(fps) +
                         ":draw_mouse=1,hwdownload,format=bgra" + ffmpeg_detalhe::escalaEFormato(alt, c);
    std::vector<std::string> a = {
        "-hide_banner", "-nostdin", "-loglevel",       "error", "-fflags", "nobuffer",         "-f",
        "lavfi",        "-i",       std::move(filtro), "-an",   "-c:v",    std::string(c.nome)};
    for (std::string_view o : c.opcoes)
        a.emplace_back(o);
    const std::string taxa = ffmpeg_detalhe::kbit(kbps);
    a.insert(a.end(), {"-b:v", taxa, "-maxrate", taxa, "-bufsize", ffmpeg_detalhe::kbit(kbps / 4), "-g",
                       std::to_string(fps), "-bf", "0", "-bsf:v", "dump_extra=freq=keyframe",
                       "-flush_packets", "1", "-payload_type", "96", "-f", "rtp", destinoRtp(porta, origem)});
    return a;
}

// Where the screen is an X display (Linux), the capture input differs; everything else of the
// list stays as argsVideo made it.
struct CapturaX11 {
    std::string tela;  // the X display, e.g. ":0"
    // The monitor's rectangle in root-window pixels; L or A of 0 means the whole root window.
    int32_t X = 0, Y = 0, L = 0, A = 0;
    int fios = 0;  // encoder threads ("-threads"); 0 leaves FFmpeg's choice (one per core)
};

// argsVideo's list with the X11 form of the capture input, a small substitution:
//   "-f" "lavfi" "-i" "ddagrab=...,hwdownload,format=bgra[,scale=...],format=F"
// becomes
//   "-f" "x11grab" "-framerate" <fps> "-draw_mouse" "1" ["-video_size" "LxA"] "-i" "<tela>+X,Y"
//   "-vf" "[scale=...,]format=F"
// and, when `fios` is set, "-threads" <fios> is added right after the encoder options. The filter
// chain keeps the same scale and pixel format; only the grabber in front of it changes.
inline std::vector<std::string> argsVideoX11(int kbps, int alt, int fps, int cod, int porta,
                                             const CapturaX11& x, OrigemRtp origem = {}) {
    const auto& tabela = codificadores();
    const int i =
        cod >= 0 && cod < static_cast<int>(tabela.size()) ? cod : static_cast<int>(tabela.size()) - 1;
    const Codificador& c = tabela[i];
    std::vector<std::string> a = argsVideo(kbps, alt, fps, 0, i, porta, origem);
    std::vector<std::string> entrada = {"-f",          "x11grab", "-framerate", std::to_string(fps),
                                        "-draw_mouse", "1"};
    if (x.L > 0 && x.A > 0) {
        entrada.push_back("-video_size");
        entrada.push_back(std::to_string(x.L) + "x" + std::to_string(x.A));
    }
    entrada.push_back("-i");
    entrada.push_back(x.tela + "+" + std::to_string(x.X) + "," + std::to_string(x.Y));
    a.erase(a.begin() + kPosicaoEntrada, a.begin() + kPosicaoEntrada + kTamanhoEntrada);
    a.insert(a.begin() + kPosicaoEntrada, entrada.begin(), entrada.end());
    // "-an" sits right after the input; the filter chain goes after it (an output option).
    const size_t posAn = kPosicaoEntrada + entrada.size();
    a.insert(a.begin() + posAn + 1, {"-vf", ffmpeg_detalhe::escalaEFormato(alt, c).substr(1)});
    if (x.fios > 0) {
        const size_t posOpcoes = posAn + 1 + 2 + 2 + c.opcoes.size();  // -an, -vf F, -c:v N, options
        a.insert(a.begin() + posOpcoes, {"-threads", std::to_string(x.fios)});
    }
    return a;
}

// The path of the FFmpeg program: "ffmpeg" + the executable suffix in the folder of the running
// program if such a file exists; else "ffmpeg" as the executable search path finds it; else the
// bare file name.
std::string ffmpegExe();

}  // namespace voq::midia
