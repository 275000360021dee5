#include "motor/motor.h"

#include "motor/motor_webrtc.h"

namespace voq::motor {

std::shared_ptr<Motor> novoMotor(bool teste) {
    return novoMotor(webrtc::novaApiWebrtc(ajustesDoMotor(teste)), GanchosMotor::doSistema());
}

}  // namespace voq::motor
