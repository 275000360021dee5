#pragma once
// Stamping an outgoing RTP packet for one peer.

#include <cstddef>
#include <cstdint>
#include <span>

namespace voq::webrtc {

// Bytes a stamped packet may grow by (the one-byte header extension block with the transport-wide
// sequence number and the playout delay).
inline constexpr size_t folgaCarimbo = 12;

// Copies `pacote` into `saida` (at least pacote.size() + folgaCarimbo bytes) with the payload type
// and SSRC replaced (the marker bit kept). When the packet has no header extension of its own,
// adds a one-byte-form block (RFC 8285) with, under `idTwcc` (1 to 14), the transport-wide sequence
// number `seqTwcc`, and under `idAtraso` (1 to 14), a playout delay of min = max = 0 (the receiver
// shows each frame as soon as it is decoded); an id of 0 leaves that element out. Returns the
// stamped size, or 0 when the packet is not RTP (RFC 3550 fixed header, CSRC list, extension and
// padding lengths).
size_t carimbarRtp(std::span<const uint8_t> pacote, std::span<uint8_t> saida, uint8_t payload, uint32_t ssrc,
                   int idTwcc, uint16_t seqTwcc, int idAtraso = 0);

}  // namespace voq::webrtc
