#include "plataforma/telas.h"

#include <windows.h>
// after windows.h
#include <dxgi.h>

#include "plataforma/windows/mesa.h"

namespace voq::plataforma {

namespace {

// IDXGIFactory1
constexpr GUID kFabrica1 = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};
// Positions in the method tables: IUnknown::Release, IDXGIFactory::EnumAdapters,
// IDXGIAdapter::EnumOutputs, IDXGIOutput::GetDesc.
constexpr size_t kRelease = 2, kEnumAdapters = 7, kEnumOutputs = 7, kGetDesc = 7;
constexpr UINT kMaxSaidas = 16;

}  // namespace

std::vector<Tela> telasDoSistema() {
    VOQ_FUNCAO(L"dxgi.dll", CreateDXGIFactory1);
    if (!CreateDXGIFactory1_) return {};
    void* fabrica = nullptr;
    if (FAILED(CreateDXGIFactory1_(kFabrica1, &fabrica)) || !fabrica) return {};
    // Only the first adapter: its output numbers are what the screen capture takes.
    void* adaptador = nullptr;
    if (metodo(fabrica, kEnumAdapters, UINT(0), &adaptador) < 0 || !adaptador) {
        metodo(fabrica, kRelease);
        return {};
    }
    std::vector<Tela> v;
    for (UINT i = 0; i < kMaxSaidas; i++) {
        void* saida = nullptr;
        if (metodo(adaptador, kEnumOutputs, i, &saida) < 0 || !saida) break;
        DXGI_OUTPUT_DESC d{};
        if (metodo(saida, kGetDesc, &d) >= 0) {
            const RECT& r = d.DesktopCoordinates;
            v.push_back(Tela{r.left, r.top, r.right - r.left, r.bottom - r.top});
        }
        metodo(saida, kRelease);
    }
    metodo(adaptador, kRelease);
    metodo(fabrica, kRelease);
    return v;
}

}  // namespace voq::plataforma
