#pragma once
// Reading the raw lines of an offer. GStreamer's SDP-to-caps helper loses the H.264 profile level,
// so the payload types and the extension ids are taken from a=rtpmap, a=fmtp and a=extmap here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voq::webrtc {

struct CodecSdp {
    int payload = -1;
    std::string nome;  // as written, e.g. "H264", "opus"
    uint32_t relogio = 0;
    int canais = 0;       // 0 when not written
    std::string formato;  // the a=fmtp value, "" when absent
};

struct SecaoSdp {
    std::string midia;  // "video", "audio", "application"
    std::string mid;
    std::vector<CodecSdp> codecs;                        // in the order of the m= line
    std::vector<std::pair<int, std::string>> extensoes;  // a=extmap id and URI
    uint64_t tamanhoMaximo = 0;                          // a=max-message-size, 0 when absent
};

inline constexpr std::string_view uriTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Chromium's playout-delay extension: the sender's bounds on how long the receiver holds a frame.
inline constexpr std::string_view uriAtraso = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

std::vector<SecaoSdp> analisarSdp(std::string_view sdp);

// The H.264 payload type with packetization-mode=1 and profile-level-id=42e01f.
std::optional<int> payloadH264(const SecaoSdp& s);
// The Opus 48000/2 payload type.
std::optional<int> payloadOpus(const SecaoSdp& s);
// The id of an extension, 0 when the section does not offer it.
int idExtensao(const SecaoSdp& s, std::string_view uri);

// The SDP with every application section carrying exactly a=max-message-size:`bytes`.
std::string comTamanhoMaximo(std::string_view sdp, uint64_t bytes);

// The offer as webrtcbin 1.22 takes it. An offer may give each m-section of a BUNDLE group ICE
// credentials of its own (RFC 8843: only the bundle-tag section's transport is used, the tag
// being the group's first mid); webrtcbin refuses that ("different ice-ufrag values in bundle").
// Every other section of the group gets the tag section's a=ice-ufrag and a=ice-pwd, and loses
// its a=candidate lines when its own credentials differed (those candidates belong to a transport
// that bundling never uses). Everything else is copied unchanged, with CRLF line ends. An offer
// without a group, or whose tag section has no credentials of its own, is only re-ended.
std::string comCredenciaisDoGrupo(std::string_view sdp);

// One track as the answer names it: the media kind of its section, its stream id and track id.
struct NomeTrilha {
    std::string midia;  // "video", "audio"
    std::string fluxo, id;
};

// The answer as it goes out. webrtcbin 1.22 names a track after its transceiver
// ("pc webrtctransceiver2") in the msid of its a=ssrc lines: in the sections of the given kinds,
// that msid becomes "<fluxo> <id>", and so does a=msid, which is added right after a=mid when the
// section has none (webrtcbin writes only the a=ssrc form). And each a=fmtp line keeps every parameter once
// (the first occurrence), since webrtcbin repeats some it takes from both the caps and the offer.
std::string arrumarResposta(std::string_view sdp, const std::vector<NomeTrilha>& trilhas);

}  // namespace voq::webrtc
