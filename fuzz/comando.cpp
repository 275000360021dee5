// The control channels' command records, as the controller sends them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "entrada/comando.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    (void)voq::entrada::lerComando(std::string_view(reinterpret_cast<const char*>(dados), n));
    return 0;
}
