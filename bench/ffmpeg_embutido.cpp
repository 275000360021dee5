// The carried FFmpeg: packed size at the build's zstd level and the time porFfmpeg takes to put
// it in place (decode into ffmpeg.tmp, copiar, digest) and to find it current on the next run.
//
//   bench_ffmpeg_embutido [file]
// Without a file it packs the FFmpeg of this machine with the libraries it links (libavcodec,
// libavformat, libavfilter, libx264, libopus, ...), about what a static Windows ffmpeg.exe holds.

#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sistema/instalacao_passos.h"

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

namespace {

std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// /usr/bin/ffmpeg and the shared objects `ldd` lists for it.
std::string ffmpegDaMaquina() {
    std::string tudo = ler("/usr/bin/ffmpeg");
    FILE* p = popen("ldd /usr/bin/ffmpeg", "r");
    if (!p) return tudo;
    char linha[1024];
    while (fgets(linha, sizeof linha, p)) {
        std::string l = linha;
        auto a = l.find("=> /");
        if (a == std::string::npos) continue;
        auto fim = l.find(" (", a);
        tudo += ler(l.substr(a + 3, fim - a - 3));
    }
    pclose(p);
    return tudo;
}

std::string hex256(std::string_view d) {
    unsigned char h[32];
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), h, &n, EVP_sha256(), nullptr);
    char s[65];
    for (unsigned i = 0; i < 32; ++i)
        std::snprintf(s + 2 * i, 3, "%02x", h[i]);
    return std::string(s, 64);
}

double ms(Relogio::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dados = argc > 1 ? ler(argv[1]) : ffmpegDaMaquina();
    if (dados.empty()) {
        std::fprintf(stderr, "nada para empacotar\n");
        return 1;
    }
    // Level 19 with worker threads, as `zstd -19 -T0` in the build: still one frame.
    auto t0 = Relogio::now();
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(std::thread::hardware_concurrency()));
    std::string z(ZSTD_compressBound(dados.size()), '\0');
    const size_t n = ZSTD_compress2(c, z.data(), z.size(), dados.data(), dados.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) return 1;
    z.resize(n);
    const double empacotar = ms(Relogio::now() - t0);

    const fs::path pasta = fs::temp_directory_path() / ("voq-bench-ffmpeg-" + std::to_string(getpid()));
    fs::create_directories(pasta);
    const voq::sistema::Carga carga{z, hex256(z)};
    t0 = Relogio::now();
    const voq::Erro e1 = voq::sistema::porFfmpeg(pasta.string(), carga);
    const double primeira = ms(Relogio::now() - t0);
    t0 = Relogio::now();
    const voq::Erro e2 = voq::sistema::porFfmpeg(pasta.string(), carga);
    const double segunda = ms(Relogio::now() - t0);
    const bool igual = !e1 && ler(pasta / "ffmpeg.exe") == dados;
    fs::remove_all(pasta);
    if (e1 || e2 || !igual) {
        std::fprintf(stderr, "falhou: %s %s\n", e1.texto().c_str(), e2.texto().c_str());
        return 1;
    }
    std::printf("ffmpeg: %.1f MiB, empacotado (zstd 19): %.1f MiB (%.1f %%), empacotar %.0f ms\n",
                dados.size() / 1048576.0, z.size() / 1048576.0, 100.0 * z.size() / dados.size(), empacotar);
    std::printf("porFfmpeg: primeira vez %.0f ms (%.0f MiB/s), já em dia %.2f ms\n", primeira,
                dados.size() / 1048576.0 / (primeira / 1000), segunda);
    return 0;
}
