// FFmpeg's command lines as exact lists: what reaches FFmpeg is the contract with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midia/ffmpeg.h"
#include "midia/video.h"

namespace voq {
namespace {

using Lista = std::vector<std::string>;

// The fixed tail after the encoder options, for a given rate, buffer, fps and port.
Lista cauda(const std::string& taxa, const std::string& buffer, const std::string& fps, int porta) {
    // The rate fills both -b:v and -maxrate, so the peak is capped at the target. -g takes the fps
    // value, which puts a keyframe about once a second, and dump_extra repeats the codec headers
    // at each keyframe, so a receiver that joins late can start decoding there. The address must
    // stay last: the tests in video_rodar_test.cpp read the output from the final argument.
    return {"-b:v",
            taxa,
            "-maxrate",
            taxa,
            "-bufsize",
            buffer,
            "-g",
            fps,
            "-bf",
            "0",
            "-bsf:v",
            "dump_extra=freq=keyframe",
            "-flush_packets",
            "1",
            "-payload_type",
            "96",
            "-f",
            "rtp",
            "rtp://127.0.0.1:" + std::to_string(porta) + "?pkt_size=1100"};
}

// Joins the pieces in the order given. That order matters because FFmpeg applies options to the
// input or output named after them, so input options, encoder options and tail cannot be swapped.
Lista juntar(std::initializer_list<Lista> partes) {
    Lista r;
    for (const Lista& p : partes)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Ends in -i, so the next element joined on must be the lavfi graph itself. The X11 test cannot
// reuse this list, since its input format is x11grab and more options come before -i.
const Lista kComeco = {"-hide_banner", "-nostdin", "-loglevel", "error", "-fflags",
                       "nobuffer",     "-f",       "lavfi",     "-i"};

TEST(ArgsVideo, ListasExatas) {
    // The six integers stand in the parameter order of argsVideo. All are plain int, so a swapped
    // pair would still compile.
    struct Caso {
        const char* nome;
        int kbps, alt, fps, tela, cod, porta;
        Lista esperado;
    };
    // An alt of 0 leaves the scale filter out, while any other height adds scale=-2:alt, where -2
    // keeps the aspect ratio with an even width. The buffer is a quarter of the rate in whole
    // kilobits: 6000 gives 1500k, and 1501 gives 375k because the remainder is dropped. cod picks
    // the encoder, and only 3 (libx264) takes yuv420p instead of nv12.
    const Caso casos[] = {
        {"inicial h264_amf", 6000, 0, 60, 0, 0, 50000,
         juntar({kComeco,
                 {"ddagrab=output_idx=0:framerate=60:draw_mouse=1,hwdownload,format=bgra,format=nv12", "-an",
                  "-c:v", "h264_amf", "-usage", "ultralowlatency", "-profile:v", "constrained_baseline",
                  "-rc", "cbr"},
                 cauda("6000k", "1500k", "60", 50000)})},
        {"inicial h264_nvenc", 6000, 0, 60, 0, 1, 50000,
         juntar({kComeco,
                 {"ddagrab=output_idx=0:framerate=60:draw_mouse=1,hwdownload,format=bgra,format=nv12", "-an",
                  "-c:v", "h264_nvenc", "-preset", "p2", "-tune", "ull", "-profile:v", "baseline", "-rc",
                  "cbr", "-zerolatency", "1"},
                 cauda("6000k", "1500k", "60", 50000)})},
        {"inicial h264_qsv", 6000, 0, 60, 0, 2, 50000,
         juntar({kComeco,
                 {"ddagrab=output_idx=0:framerate=60:draw_mouse=1,hwdownload,format=bgra,format=nv12", "-an",
                  "-c:v", "h264_qsv", "-preset", "veryfast", "-profile:v", "baseline", "-async_depth", "1"},
                 cauda("6000k", "1500k", "60", 50000)})},
        {"inicial libx264: yuv420p", 6000, 0, 60, 0, 3, 50000,
         juntar(
             {kComeco,
              {"ddagrab=output_idx=0:framerate=60:draw_mouse=1,hwdownload,format=bgra,format=yuv420p", "-an",
               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline"},
              cauda("6000k", "1500k", "60", 50000)})},
        {"altura, outra tela, outro fps, buffer com divisão inteira", 1501, 720, 30, 1, 0, 61234,
         juntar({kComeco,
                 {"ddagrab=output_idx=1:framerate=30:draw_mouse=1,hwdownload,format=bgra,"
                  "scale=-2:720:flags=bilinear,format=nv12",
                  "-an", "-c:v", "h264_amf", "-usage", "ultralowlatency", "-profile:v",
                  "constrained_baseline", "-rc", "cbr"},
                 cauda("1501k", "375k", "30", 61234)})},
        {"libx264 escalado", 800, 360, 10, 2, 3, 1,
         juntar({kComeco,
                 {"ddagrab=output_idx=2:framerate=10:draw_mouse=1,hwdownload,format=bgra,"
                  "scale=-2:360:flags=bilinear,format=yuv420p",
                  "-an", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                  "baseline"},
                 cauda("800k", "200k", "10", 1)})},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Whole vectors are compared, so a missing, extra or reordered argument fails the case.
        EXPECT_EQ(midia::argsVideo(c.kbps, c.alt, c.fps, c.tela, c.cod, c.porta), c.esperado);
    }
    // 9 opening arguments, 10 for the capture graph and h264_amf, and 19 in the tail make 38;
    // h264_nvenc needs 14 in the middle, hence 42.
    EXPECT_EQ(midia::argsVideo(6000, 0, 60, 0, 0, 50000).size(), 38u);
    EXPECT_EQ(midia::argsVideo(6000, 0, 60, 0, 1, 50000).size(), 42u);
}

TEST(ArgsVideo, X11TrocaSoAEntrada) {
    // The monitor's rectangle on the X display; the scale and pixel format move to -vf, the
    // encoder gets a thread bound, everything else is argsVideo's.
    midia::CapturaX11 x{":99", 1920, 0, 1280, 1024, 4};
    // The input is the display plus the rectangle's corner, ":99+1920,0", and its size goes
    // separately in -video_size.
    const Lista esperado = juntar({
        {"-hide_banner",
         "-nostdin",
         "-loglevel",
         "error",
         "-fflags",
         "nobuffer",
         "-f",
         "x11grab",
         "-framerate",
         "30",
         "-draw_mouse",
         "1",
         "-video_size",
         "1280x1024",
         "-i",
         ":99+1920,0",
         "-an",
         "-vf",
         "scale=-2:720:flags=bilinear,format=yuv420p",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-tune",
         "zerolatency",
         "-profile:v",
         "baseline",
         "-threads",
         "4"},
        cauda("3000k", "750k", "30", 40000),
    });
    EXPECT_EQ(midia::argsVideoX11(3000, 720, 30, 3, 40000, x), esperado);

    // Without a rectangle the whole root window; without a bound no -threads; nv12 for the others.
    midia::CapturaX11 inteira{":0", 0, 0, 0, 0, 0};
    // The zero size drops -video_size, yet the +0,0 offset stays. -vf is present even without
    // scaling, because the pixel format still has to be set there.
    const Lista esperado2 = juntar({
        {"-hide_banner", "-nostdin",    "-loglevel", "error",        "-fflags",
         "nobuffer",     "-f",          "x11grab",   "-framerate",   "60",
         "-draw_mouse",  "1",           "-i",        ":0+0,0",       "-an",
         "-vf",          "format=nv12", "-c:v",      "h264_qsv",     "-preset",
         "veryfast",     "-profile:v",  "baseline",  "-async_depth", "1"},
        cauda("6000k", "1500k", "60", 5),
    });
    EXPECT_EQ(midia::argsVideoX11(6000, 0, 60, 2, 5, inteira), esperado2);
}

TEST(ArgsVideo, VideoEscolheAEntradaPelaPlataforma) {
    // No track is needed, as the test only builds arguments and never calls rodar.
    midia::Video v(nullptr);
    v.ambiente.telaX = "";
    // An empty telaX selects the ddagrab list, here with the settings a new Video starts with.
    EXPECT_EQ(v.argumentos(v.atual(), 0, 50000), midia::argsVideo(6000, 0, 60, 0, 0, 50000));

    // x11grab: the chosen monitor's rectangle from the list; an index outside it takes the screen.
    v.ambiente.telaX = ":5";
    // Ends up as the last field of CapturaX11, the thread bound.
    v.ambiente.fios = 2;
    v.ambiente.telas = [] {
        return std::vector<midia::RetanguloTela>{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    };
    // A local copy: changing tela here leaves the settings held by v alone.
    midia::ajuste a = v.atual();
    a.tela = 1;
    EXPECT_EQ(v.argumentos(a, 3, 7), midia::argsVideoX11(6000, 0, 60, 3, 7, {":5", 1920, 0, 1280, 1024, 2}));
    // The list has two monitors, so 1 is the last valid index and 2 falls back to a zeroed
    // rectangle, meaning the whole root window.
    a.tela = 2;
    EXPECT_EQ(v.argumentos(a, 3, 7), midia::argsVideoX11(6000, 0, 60, 3, 7, {":5", 0, 0, 0, 0, 2}));
}

TEST(ArgsVideo, FfmpegExeNoCaminho) {
    // No ffmpeg beside the test executable here: the one on PATH, as a full path.
    const std::string c = midia::ffmpegExe();
    EXPECT_EQ(c.front(), '/') << c;
    // "/ffmpeg" is seven characters long; including the slash rules out a program whose name
    // merely ends in ffmpeg.
    EXPECT_EQ(c.substr(c.size() - 7), "/ffmpeg") << c;
}

}  // namespace
}  // namespace voq
