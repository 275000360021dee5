#include "entrada/sistema.h"

#include <atomic>

#include "plataforma/clipboard.h"

namespace voq::entrada {

namespace {

class SistemaReal final : public SistemaMesa {
  public:
    void mandar(const std::vector<plataforma::entradaWin>& r) override { plataforma::mandarEntradas(r); }
    plataforma::TelaVirtual telaVirtual() override { return plataforma::telaVirtual(); }
    std::optional<plataforma::Ponto> cursor() override { return plataforma::posicaoDoCursor(); }
    plataforma::MesaAberta abrirMesa() override { return plataforma::abrirMesaDeEntrada(); }
    plataforma::MesaH mesaDoFio() override { return plataforma::mesaDoFio(); }
    bool usarMesa(plataforma::MesaH h) override { return plataforma::usarMesa(h); }
    void fecharMesa(plataforma::MesaH h) override { plataforma::fecharMesa(h); }
    std::vector<plataforma::Tela> telas() override { return plataforma::telasDoSistema(); }
    bool escreverClipboard(std::string_view t, const std::function<void()>& antes) override {
        return plataforma::escreverClipboard(t, antes);
    }
    std::string lerClipboard() override { return plataforma::lerTextoDoClipboard(); }
    uint32_t sequenciaClipboard() override { return plataforma::sequenciaClipboard(); }
    std::unique_ptr<plataforma::TelaAcordada> acordarTela() override { return plataforma::acordarTela(); }
    bool bloquear() override { return plataforma::bloquearSessao(); }
};

SistemaReal real;
std::atomic<SistemaMesa*> atual{&real};

}  // namespace

SistemaMesa& sistema() {
    return *atual.load();
}

void trocarSistema(SistemaMesa* s) {
    atual.store(s ? s : &real);
}

}  // namespace voq::entrada
