#include "midia/audio.h"
#include "motor/trilha.h"

namespace voq::motor {

void rodarAudioNaTrilha(const Ctx& ctx, const std::shared_ptr<webrtc::Trilha>& trilha) {
    midia::rodarAudio(ctx, std::make_shared<SaidaTrilha>(trilha));
}

}  // namespace voq::motor
