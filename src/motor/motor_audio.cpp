#include "midia/audio.h"
#include "motor/motor_trilha.h"

namespace voq {

void rodarAudioNaTrilha(const Ctx& ctx, const std::shared_ptr<webrtc::Trilha>& trilha) {
    rodarAudio(ctx, std::make_shared<SaidaTrilha>(trilha));
}

}  // namespace voq
