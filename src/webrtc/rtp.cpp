#include "webrtc/rtp.h"

#include <cstring>

namespace voq::webrtc {

size_t carimbarRtp(std::span<const uint8_t> p, std::span<uint8_t> saida, uint8_t payload, uint32_t ssrc,
                   int idTwcc, uint16_t seqTwcc) {
    const size_t n = p.size();
    if (n < 12 || (p[0] >> 6) != 2 || saida.size() < n + folgaCarimbo) return 0;
    const bool padding = p[0] & 0x20;
    const bool extensao = p[0] & 0x10;
    size_t cabecalho = 12 + 4u * (p[0] & 0x0f);
    if (cabecalho > n) return 0;
    if (extensao) {
        if (cabecalho + 4 > n) return 0;
        cabecalho += 4 + 4u * ((p[cabecalho + 2] << 8) | p[cabecalho + 3]);
        if (cabecalho > n) return 0;
    }
    if (padding && (p[n - 1] == 0 || cabecalho + p[n - 1] > n)) return 0;

    const bool comTwcc = !extensao && idTwcc >= 1 && idTwcc <= 14;
    const size_t fixo = 12 + 4u * (p[0] & 0x0f);
    size_t t = 0;
    if (comTwcc) {
        std::memcpy(saida.data(), p.data(), fixo);
        saida[0] |= 0x10;
        // RFC 8285 one-byte form: 0xBEDE, length 1 word, element (id, len-1 = 1), 2 bytes, padding.
        const uint8_t bloco[8] = {0xBE,
                                  0xDE,
                                  0x00,
                                  0x01,
                                  static_cast<uint8_t>(idTwcc << 4 | 1),
                                  static_cast<uint8_t>(seqTwcc >> 8),
                                  static_cast<uint8_t>(seqTwcc),
                                  0};
        std::memcpy(saida.data() + fixo, bloco, sizeof bloco);
        std::memcpy(saida.data() + fixo + sizeof bloco, p.data() + fixo, n - fixo);
        t = n + sizeof bloco;
    } else {
        std::memcpy(saida.data(), p.data(), n);
        t = n;
    }
    saida[1] = static_cast<uint8_t>((p[1] & 0x80) | (payload & 0x7f));
    saida[8] = static_cast<uint8_t>(ssrc >> 24);
    saida[9] = static_cast<uint8_t>(ssrc >> 16);
    saida[10] = static_cast<uint8_t>(ssrc >> 8);
    saida[11] = static_cast<uint8_t>(ssrc);
    return t;
}

}  // namespace voq::webrtc
