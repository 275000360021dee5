#pragma once
// Stamping an outgoing RTP packet for one peer.

#include <cstddef>
#include <cstdint>
#include <span>

namespace voq::webrtc {

// Bytes a stamped packet may grow by (the one-byte header extension block with the transport-wide
// sequence number).
inline constexpr size_t folgaCarimbo = 8;

// Copies `pacote` into `saida` (at least pacote.size() + folgaCarimbo bytes) with the payload type
// and SSRC replaced (the marker bit kept). When `idTwcc` is 1 to 14 and the packet has no header
// extension, adds one holding `seqTwcc` under that id. Returns the stamped size, or 0 when the
// packet is not RTP (RFC 3550 fixed header, CSRC list, extension and padding lengths).
size_t carimbarRtp(std::span<const uint8_t> pacote, std::span<uint8_t> saida, uint8_t payload, uint32_t ssrc,
                   int idTwcc, uint16_t seqTwcc);

}  // namespace voq::webrtc
