// The session signalling record inside an envelope's "m": decoding, and writing back what decoded.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apoio.h"
#include "comum/json.h"
#include "motor/sessao.h"

using namespace voq;
using namespace voq::motor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    auto j = analisarJson(std::string_view(reinterpret_cast<const char*>(dados), n));
    if (!j) return 0;
    auto m = msgSinalDeJson(*j);
    if (!m) return 0;
    // What was read is written back and reads again as the same record.
    const Json escrito = msgSinalParaJson(*m);
    auto de = msgSinalDeJson(escrito);
    VOQ_EXIGIR(de.ok());
    VOQ_EXIGIR(compacto(msgSinalParaJson(*de)) == compacto(escrito));
    return 0;
}
