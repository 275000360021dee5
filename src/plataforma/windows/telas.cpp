#include "plataforma/telas.h"

#include <windows.h>
// after windows.h
#include <dxgi.h>

#include "plataforma/windows/mesa.h"
#include "plataforma/windows/posse_win.h"

namespace voq::plataforma {

namespace {

// IDXGIFactory1
constexpr GUID kFabrica1 = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};
// Positions in the method tables: IUnknown::Release, IDXGIFactory::EnumAdapters,
// IDXGIAdapter::EnumOutputs, IDXGIOutput::GetDesc.
constexpr size_t kRelease = 2, kEnumAdapters = 7, kEnumOutputs = 7, kGetDesc = 7;
constexpr UINT kMaxSaidas = 16;

void soltar(void* interface_) {
    metodo(interface_, kRelease);
}

// One reference to an interface called through its method table.
using Interface = Posse<void, soltar>;

}  // namespace

std::vector<Tela> telasDoSistema() {
    VOQ_FUNCAO(L"dxgi.dll", CreateDXGIFactory1);
    if (!CreateDXGIFactory1_) return {};
    // Each result is owned once its call's statement has ended, and looked at after it.
    Interface fabrica;
    if (FAILED(CreateDXGIFactory1_(kFabrica1, saida(fabrica)))) return {};
    if (!fabrica) return {};
    // Only the first adapter: its output numbers are what the screen capture takes.
    Interface adaptador;
    if (metodo(fabrica.get(), kEnumAdapters, UINT(0), static_cast<void**>(saida(adaptador))) < 0) return {};
    if (!adaptador) return {};
    std::vector<Tela> v;
    for (UINT i = 0; i < kMaxSaidas; i++) {
        Interface tela;
        if (metodo(adaptador.get(), kEnumOutputs, i, static_cast<void**>(saida(tela))) < 0) break;
        if (!tela) break;
        DXGI_OUTPUT_DESC d{};
        if (metodo(tela.get(), kGetDesc, &d) >= 0) {
            const RECT& r = d.DesktopCoordinates;
            v.push_back(Tela{r.left, r.top, r.right - r.left, r.bottom - r.top});
        }
    }
    return v;
}

}  // namespace voq::plataforma
