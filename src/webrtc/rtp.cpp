/*
 * Checks that a buffer is a well-formed RTP packet, then copies it to the output with a new
 * payload type and SSRC and, if it carries no header extension, a new one between the CSRC list
 * and the payload. Every check runs before the first write, so a refused packet leaves the output
 * untouched. No state is kept: the caller supplies the sequence number.
 */
#include "webrtc/rtp.h"

#include <cstring>

namespace voq::webrtc {

size_t carimbarRtp(std::span<const uint8_t> p, std::span<uint8_t> saida, uint8_t payload, uint32_t ssrc,
                   int idTwcc, uint16_t seqTwcc, int idAtraso) {
    const size_t n = p.size();
    if (n < 12 || (p[0] >> 6) != 2 || saida.size() < n + folgaCarimbo) return 0;
    const bool padding = p[0] & 0x20;
    const bool extensao = p[0] & 0x10;
    size_t cabecalho = 12 + 4u * (p[0] & 0x0f);
    if (cabecalho > n) return 0;
    if (extensao) {
        if (cabecalho + 4 > n) return 0;
        // The length counts 32-bit words after the extension's own 4-byte header: a length of 2
        // adds 4 + 8 = 12 bytes.
        cabecalho += 4 + 4u * ((p[cabecalho + 2] << 8) | p[cabecalho + 3]);
        if (cabecalho > n) return 0;
    }
    // The last byte counts the padding, itself included, so 0 is invalid.
    if (padding && (p[n - 1] == 0 || cabecalho + p[n - 1] > n)) return 0;

    auto valido = [](int id) { return id >= 1 && id <= 14; };
    const bool comTwcc = !extensao && valido(idTwcc);
    const bool comAtraso = !extensao && valido(idAtraso);
    const size_t fixo = 12 + 4u * (p[0] & 0x0f);
    size_t t = 0;
    if (comTwcc || comAtraso) {
        // 0xBEDE, the length in words, the elements (id << 4 | length - 1, data), zero padding.
        uint8_t bloco[folgaCarimbo] = {0xBE, 0xDE, 0, 0};
        size_t k = 4;
        if (comTwcc) {
            bloco[k++] = static_cast<uint8_t>(idTwcc << 4 | 1);
            bloco[k++] = static_cast<uint8_t>(seqTwcc >> 8);
            bloco[k++] = static_cast<uint8_t>(seqTwcc);
        }
        if (comAtraso) {
            bloco[k++] = static_cast<uint8_t>(idAtraso << 4 | 2);
            bloco[k++] = 0;  // 12 bits of minimum, 12 of maximum, in 10 ms units: 0 and 0
            bloco[k++] = 0;
            bloco[k++] = 0;
        }
        // Rounds up to whole words: both elements give k = 11 and tamanho = 12, exactly
        // folgaCarimbo, and the length field becomes (12 - 4) / 4 = 2.
        const size_t tamanho = (k + 3) / 4 * 4;
        for (; k < tamanho; ++k)
            bloco[k] = 0;
        bloco[3] = static_cast<uint8_t>((tamanho - 4) / 4);
        std::memcpy(saida.data(), p.data(), fixo);
        saida[0] |= 0x10;
        std::memcpy(saida.data() + fixo, bloco, tamanho);
        std::memcpy(saida.data() + fixo + tamanho, p.data() + fixo, n - fixo);
        t = n + tamanho;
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
