#pragma once
// GStreamer-side helpers of the WebRTC wrapper, shared with the tests' offering peer.

#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace voq::webrtc {

// Initialises GStreamer once for the process; false when it cannot start or lacks an element the
// wrapper needs (the text says which).
bool iniciarGst(std::string& erro);

// ICE settings of a fresh webrtcbin: max-bundle, UDP only, and either the STUN server ("stun://"
// form, empty for none) or, in test mode, 127.0.0.1 and every interface address as local
// addresses.
void configurarGelo(GstElement* webrtcbin, bool teste, const std::string& stunGst);

// "stun:host:port" as webrtcbin wants it ("stun://host:port"); "" for anything else.
std::string urlStunGst(const std::string& url);

}  // namespace voq::webrtc
