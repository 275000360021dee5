#pragma once
// Files linked into the executable by voq_embutir() (cmake/voq.cmake). The assembler stub defines
// voq_embutido_<simbolo>_ini and _fim around the file's bytes (followed by one zero byte that is not
// part of the file). VOQ_EMBUTIDO(simbolo) at namespace scope declares both symbols and defines
// `voq::embutido::simbolo()`, a view over exactly the file's bytes; use it once per symbol in the
// .cpp file that needs the bytes.

#include <string_view>

#define VOQ_EMBUTIDO(simbolo)                                                                  \
    extern "C" const char voq_embutido_##simbolo##_ini[];                                      \
    extern "C" const char voq_embutido_##simbolo##_fim[];                                      \
    namespace voq::embutido {                                                                  \
    inline std::string_view simbolo() {                                                        \
        return std::string_view(                                                               \
            voq_embutido_##simbolo##_ini,                                                      \
            static_cast<size_t>(voq_embutido_##simbolo##_fim - voq_embutido_##simbolo##_ini)); \
    }                                                                                          \
    }
