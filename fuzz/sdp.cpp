// The controller's SDP offer as the WebRTC wrapper reads it (codecs, extensions, message size) and
// the answer's size rewrite.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apoio.h"
#include "webrtc/sdp.h"

using namespace voq::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    const std::string_view sdp(reinterpret_cast<const char*>(dados), n);
    for (const SecaoSdp& s : analisarSdp(sdp)) {
        if (auto pt = payloadH264(s)) VOQ_EXIGIR(*pt >= 0 && *pt <= 127);
        if (auto pt = payloadOpus(s)) VOQ_EXIGIR(*pt >= 0 && *pt <= 127);
        (void)idExtensao(s, uriTwcc);
    }
    (void)comTamanhoMaximo(sdp, 262144);
    return 0;
}
