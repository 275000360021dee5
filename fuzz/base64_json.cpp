// Base64 (both alphabets) and the JSON reader: no input crashes them, and what decodes encodes
// back to a text of the same length that decodes to the same bytes. (The decoders accept unused low
// bits in the last character, as Go's do, so one byte string has several texts; nothing compares
// the text of a decoded field.)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apoio.h"
#include "comum/base64.h"
#include "comum/json.h"

using namespace voq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    const std::string_view texto(reinterpret_cast<const char*>(dados), n);

    if (auto d = deBase64url(texto)) {
        const std::string t = base64url(*d);
        VOQ_EXIGIR(t.size() == texto.size() && deBase64url(t) == *d);
    }
    if (auto d = deBase64(texto)) {
        const std::string t = base64(*d);
        VOQ_EXIGIR(t.size() == texto.size() && deBase64(t) == *d);
    }
    VOQ_EXIGIR(deBase64url(base64url(texto)) == std::string(texto));
    VOQ_EXIGIR(deBase64(base64(texto)) == std::string(texto));

    auto j = analisarJson(texto);
    if (j) {
        // The compact form reads back as the same value; the member finder and typed readers take
        // any value without throwing.
        const std::string c = compacto(*j);
        auto de = analisarJson(c);
        VOQ_EXIGIR(de.ok());
        VOQ_EXIGIR(compacto(*de) == c);
        if (j->is_object()) {
            std::string s;
            int64_t i = 0;
            bool b = false;
            for (auto it = j->begin(); it != j->end(); ++it) {
                VOQ_EXIGIR(membro(*j, it.key()) != nullptr);
                (void)lerTexto(*j, it.key(), s);
                (void)lerInteiro(*j, it.key(), i);
                (void)lerLogico(*j, it.key(), b);
            }
        }
    }
    return 0;
}
