// Unpacking the carried FFmpeg (one Zstandard frame) beside the installed program.

#include <zstd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "comum/caminho.h"
#include "plataforma/instalacao.h"
#include "sistema/instalacao_passos.h"

namespace voq::sistema {

namespace fs = std::filesystem;

namespace {

// 1 GiB: the largest window the decoder accepts, whatever the frame asks for.
constexpr int kJanelaLog = 30;

std::optional<std::string> lerTexto(const std::string& c) {
    std::ifstream f(caminho(c), std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return s.str();
}

Erro erroDoFluxo(const std::string& oque) {
    const int e = errno;
    return Erro(oque + ": " + (e ? std::generic_category().message(e) : std::string("falha de E/S")));
}

// Decodes the frame into `destino`, written piece by piece (FFmpeg is ~100 MB unpacked).
Erro decodificar(std::string_view dados, const std::string& destino) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!d) return Erro("zstd: sem memória");
    if (size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kJanelaLog); ZSTD_isError(r))
        return Erro(std::string("zstd: ") + ZSTD_getErrorName(r));

    errno = 0;
    std::ofstream out(caminho(destino), std::ios::binary | std::ios::trunc);
    if (!out) return erroDoFluxo("open " + destino);
    std::vector<char> buf(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{dados.data(), dados.size(), 0};
    size_t falta = 1;  // nonzero until the frame's end has been decoded
    while (falta != 0) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        const size_t antes = in.pos;
        falta = ZSTD_decompressStream(d.get(), &o, &in);
        if (ZSTD_isError(falta)) return Erro(std::string("zstd: ") + ZSTD_getErrorName(falta));
        if (o.pos > 0 && !out.write(buf.data(), static_cast<std::streamsize>(o.pos)))
            return erroDoFluxo("write " + destino);
        // All input used, no output made and the frame not finished: the data was cut short.
        if (falta != 0 && in.pos == in.size && in.pos == antes && o.pos == 0)
            return Erro("zstd: os dados do FFmpeg terminam antes do fim do quadro");
    }
    out.close();
    if (!out) return erroDoFluxo("write " + destino);
    return {};
}

}  // namespace

Erro porFfmpeg(const std::string& pasta, const Carga& carga) {
    const std::string exe = plataforma::juntar(pasta, "ffmpeg.exe");
    const std::string txt = plataforma::juntar(pasta, "ffmpeg.txt");
    const std::string tmp = plataforma::juntar(pasta, "ffmpeg.tmp");
    // 2. Already current.
    std::error_code ec;
    if (auto atual = lerTexto(txt); atual && *atual == carga.digesto && fs::exists(caminho(exe), ec))
        return {};
    // 3-5, with 7: the temporary file goes on every way out.
    Erro e = decodificar(carga.dados, tmp);
    if (!e) e = copiar(tmp, exe);
    std::error_code ignorado;
    fs::remove(caminho(tmp), ignorado);
    if (e) return e;
    // 6. Last: a run that stops before this point unpacks again next time.
    return escreverArquivo(txt, carga.digesto);
}

}  // namespace voq::sistema
