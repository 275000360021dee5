#include "motor/canal.h"

namespace voq::motor {

std::shared_ptr<CanalArquivos> CanalArquivos::de(std::shared_ptr<webrtc::Canal> c) {
    auto fim = std::make_shared<Fim>();
    // The hook holds only the close state, never the adapter: no cycle through the wrapper.
    c->aoFechar([fim] {
        Aviso f;
        {
            std::lock_guard l(fim->mu);
            if (fim->fechado) return;
            fim->fechado = true;
            f = std::move(fim->f);
        }
        if (f) f();
    });
    return std::shared_ptr<CanalArquivos>(new CanalArquivos(std::move(c), std::move(fim)));
}

std::string CanalArquivos::rotulo() const {
    return c_->rotulo();
}

Erro CanalArquivos::mandarTexto(std::string_view texto) {
    return c_->mandarTexto(texto);
}

Erro CanalArquivos::mandarBinario(std::span<const uint8_t> dados) {
    return c_->mandarBinario(dados);
}

uint64_t CanalArquivos::emEspera() const {
    return c_->quantidadeBufferizada();
}

void CanalArquivos::definirLimiteBaixo(uint64_t bytes) {
    c_->definirLimiarBaixo(bytes);
}

void CanalArquivos::aoMensagem(AoMensagem f) {
    if (!f) {
        c_->aoMensagem(nullptr);
        return;
    }
    c_->aoMensagem([f = std::move(f)](const webrtc::Mensagem& m) { f(m.dados, !m.texto); });
}

void CanalArquivos::aoBaixar(Aviso f) {
    c_->aoBaixo(std::move(f));
}

void CanalArquivos::aoFechar(Aviso f) {
    {
        std::lock_guard l(fim_->mu);
        if (!fim_->fechado) {
            fim_->f = std::move(f);
            return;
        }
    }
    if (f) f();
}

void CanalArquivos::fechar() {
    c_->fechar();
}

}  // namespace voq::motor
