#pragma once
// What desktop control needs from the operating system, in one replaceable place. By default every
// call goes to the platform backend (plataforma/entrada.h, telas.h, clipboard.h, energia.h); the
// tests install a fake that records the SendInput batches and plays the clipboard.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/energia.h"
#include "plataforma/entrada.h"
#include "plataforma/telas.h"

namespace voq::entrada {

class SistemaMesa {
  public:
    virtual ~SistemaMesa() = default;

    virtual void mandar(const std::vector<plataforma::entradaWin>& registros) = 0;
    virtual plataforma::TelaVirtual telaVirtual() = 0;
    virtual std::optional<plataforma::Ponto> cursor() = 0;
    virtual plataforma::MesaAberta abrirMesa() = 0;
    virtual plataforma::MesaH mesaDoFio() = 0;
    virtual bool usarMesa(plataforma::MesaH h) = 0;
    virtual void fecharMesa(plataforma::MesaH h) = 0;

    virtual std::vector<plataforma::Tela> telas() = 0;

    virtual bool escreverClipboard(std::string_view texto, const std::function<void()>& antesDeTrocar) = 0;
    virtual std::string lerClipboard() = 0;
    virtual uint32_t sequenciaClipboard() = 0;

    virtual std::unique_ptr<plataforma::TelaAcordada> acordarTela() = 0;
    virtual bool bloquear() = 0;
};

// The one in use.
SistemaMesa& sistema();

// Installs a replacement (tests); null puts the operating system back. The replacement must
// outlive every call that may still reach it.
void trocarSistema(SistemaMesa* s);

}  // namespace voq::entrada
