#pragma once
// The peer connection's data channel as file access sees it (arquivos/canal.h).

#include <memory>
#include <mutex>

#include "arquivos/canal.h"
#include "webrtc/webrtc.h"

namespace voq::motor {

// Forwards to the wrapper's channel, which already holds messages back until a handler is set.
// The one thing added is the close rule of canal.h: aoFechar set on a channel that has already
// closed fires at once. The wrapper drops a close handler set too late, so the adapter listens for
// the close itself from the moment it is made (in the announced-channel handler, before anything
// can close the channel from our side).
class CanalArquivos final : public arquivos::Canal {
  public:
    static std::shared_ptr<CanalArquivos> de(std::shared_ptr<webrtc::Canal> c);

    std::string rotulo() const override;
    Erro mandarTexto(std::string_view texto) override;
    Erro mandarBinario(std::span<const uint8_t> dados) override;
    uint64_t emEspera() const override;
    void definirLimiteBaixo(uint64_t bytes) override;
    void aoMensagem(AoMensagem f) override;
    void aoBaixar(Aviso f) override;
    void aoFechar(Aviso f) override;
    void fechar() override;

  private:
    struct Fim {
        std::mutex mu;
        bool fechado = false;  // guarded by mu
        Aviso f;               // guarded by mu
    };
    CanalArquivos(std::shared_ptr<webrtc::Canal> c, std::shared_ptr<Fim> fim)
        : c_(std::move(c)), fim_(std::move(fim)) {}

    const std::shared_ptr<webrtc::Canal> c_;
    const std::shared_ptr<Fim> fim_;
};

}  // namespace voq::motor
