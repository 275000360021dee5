// The FFmpeg this build carries: with -DVOQ_FFMPEG=<file> the file is packed at build time into one
// Zstandard frame, linked in, and its digest computed by the build (cmake/voq_zstd.cmake).

#include "sistema/instalacao_passos.h"

#ifdef VOQ_COM_FFMPEG
#include "comum/embutido.h"
#include "ffmpeg_zst_digesto.h"

VOQ_EMBUTIDO(ffmpeg_zst)
#endif

namespace voq::sistema {

std::optional<Carga> ffmpegEmbutido() {
#ifdef VOQ_COM_FFMPEG
    return Carga{embutido::ffmpeg_zst(), VOQ_DIGESTO_ffmpeg_zst};
#else
    return std::nullopt;
#endif
}

}  // namespace voq::sistema
