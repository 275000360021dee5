#pragma once
// Shared by the fuzz targets: a private temporary folder per process and a crash that names the
// broken property (libFuzzer then keeps the input that broke it).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace voq::fuzz {

// A folder under the system's temporary folder, made once per process and removed at exit.
inline const std::string& pastaTemporaria() {
    static const std::string p = [] {
        std::string modelo = (std::filesystem::temp_directory_path() / "voq-fuzz-XXXXXX").string();
        if (!mkdtemp(modelo.data())) std::abort();
        static std::string apagar = modelo;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(apagar, ec);
        });
        return modelo;
    }();
    return p;
}

[[noreturn]] inline void quebrou(const char* propriedade) {
    std::fprintf(stderr, "propriedade quebrada: %s\n", propriedade);
    std::abort();
}

#define VOQ_EXIGIR(c)                       \
    do {                                    \
        if (!(c)) ::voq::fuzz::quebrou(#c); \
    } while (0)

}  // namespace voq::fuzz
