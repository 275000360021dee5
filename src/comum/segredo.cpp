#include "comum/segredo.h"

#include <cstdlib>
#include <vector>

#include "comum/base64.h"
#include "comum/log.h"

#ifdef _WIN32
#include <windows.h>
// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);
#else
#include <sys/random.h>
#include <cerrno>
#endif

namespace voq {

void bytesAleatorios(std::span<uint8_t> destino) {
#ifdef _WIN32
    if (!SystemFunction036(destino.data(), static_cast<ULONG>(destino.size())))
        fatal("segredo: a fonte aleatória do sistema falhou");
#else
    size_t feito = 0;
    while (feito < destino.size()) {
        ssize_t n = getrandom(destino.data() + feito, destino.size() - feito, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("segredo: a fonte aleatória do sistema falhou");
        }
        feito += static_cast<size_t>(n);
    }
#endif
}

std::string segredo(size_t n) {
    std::vector<uint8_t> b(n);
    bytesAleatorios(b);
    return base64url(b);
}

}  // namespace voq
