#include "midia/ffmpeg.h"

#include <filesystem>
#include <system_error>

#include "plataforma/processo.h"
#include "plataforma/sistema.h"

namespace voq::midia {

std::string ffmpegExe() {
    const std::string arquivo = std::string("ffmpeg") + plataforma::sufixoExecutavel();
    // The installer puts its copy beside the agent: that one is known to accept our command lines.
    const std::string exe = plataforma::caminhoDoExecutavel();
    if (!exe.empty()) {
        // Paths through their UTF-8 form: the narrow form is the ANSI code page on Windows.
        const std::u8string u8(exe.begin(), exe.end());
        const std::filesystem::path ao = std::filesystem::path(u8).parent_path() / arquivo;
        std::error_code erro;
        if (std::filesystem::is_regular_file(ao, erro)) {
            const std::u8string r = ao.u8string();
            return std::string(r.begin(), r.end());
        }
    }
    std::string achado = plataforma::acharNoCaminho("ffmpeg");
    if (!achado.empty()) return achado;
    return arquivo;
}

}  // namespace voq::midia
