#pragma once
// The relays of the media write whole RTP packets into the session's tracks.

#include <memory>

#include "midia/repasse.h"
#include "webrtc/webrtc.h"

namespace voq::motor {

class SaidaTrilha final : public midia::Saida {
  public:
    explicit SaidaTrilha(std::shared_ptr<webrtc::Trilha> t) : t_(std::move(t)) {}
    Erro escrever(std::span<const uint8_t> rtp) override { return t_->escrever(rtp); }

  private:
    const std::shared_ptr<webrtc::Trilha> t_;
};

// The system sound into `trilha` until ctx ends (apart from the rest of the engine: the sound's
// header and file access's share names).
void rodarAudioNaTrilha(const Ctx& ctx, const std::shared_ptr<webrtc::Trilha>& trilha);

}  // namespace voq::motor
