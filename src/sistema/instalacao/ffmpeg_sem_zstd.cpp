// Builds without libzstd (the mingw-w64 cross build here) cannot unpack a carried FFmpeg; they
// carry none either, so this is reached only when a build is configured against itself.

#include "sistema/instalacao_passos.h"

namespace voq::sistema {

Erro porFfmpeg(const std::string&, const Carga&) {
    return Erro("esta compilação não sabe descomprimir o FFmpeg (sem libzstd)");
}

}  // namespace voq::sistema
