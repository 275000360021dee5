#include "plataforma/entrada.h"

#include <windows.h>

#include "plataforma/windows/mesa.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

static_assert(sizeof(INPUT) == 40, "SendInput takes 40-byte records on 64-bit Windows");

void mandarEntradas(const std::vector<entradaWin>& registros) {
    VOQ_FUNCAO(L"user32.dll", SendInput);
    if (!SendInput_ || registros.empty()) return;
    std::vector<INPUT> v(registros.size());  // zeroed: time and dwExtraInfo stay 0
    for (size_t i = 0; i < registros.size(); i++) {
        const entradaWin& r = registros[i];
        if (r.tipo == kMouse) {
            v[i].type = INPUT_MOUSE;
            v[i].mi.dx = r.dx;
            v[i].mi.dy = r.dy;
            v[i].mi.mouseData = static_cast<DWORD>(r.mouseData);
            v[i].mi.dwFlags = r.flags;
        } else {
            v[i].type = INPUT_KEYBOARD;
            v[i].ki.wVk = r.wVk;
            v[i].ki.wScan = r.wScan;
            v[i].ki.dwFlags = r.flags;
        }
    }
    // The result is not looked at: a record Windows refuses is lost, as a dropped packet would be.
    SendInput_(static_cast<UINT>(v.size()), v.data(), sizeof(INPUT));
}

TelaVirtual telaVirtual() {
    VOQ_FUNCAO(L"user32.dll", GetSystemMetrics);
    if (!GetSystemMetrics_) return {};
    return {GetSystemMetrics_(SM_XVIRTUALSCREEN), GetSystemMetrics_(SM_YVIRTUALSCREEN),
            GetSystemMetrics_(SM_CXVIRTUALSCREEN), GetSystemMetrics_(SM_CYVIRTUALSCREEN)};
}

std::optional<Ponto> posicaoDoCursor() {
    VOQ_FUNCAO(L"user32.dll", GetCursorPos);
    POINT p{};
    if (!GetCursorPos_ || !GetCursorPos_(&p)) return std::nullopt;
    return Ponto{p.x, p.y};
}

MesaAberta abrirMesaDeEntrada() {
    VOQ_FUNCAO(L"user32.dll", OpenInputDesktop);
    VOQ_FUNCAO(L"user32.dll", GetUserObjectInformationW);
    if (!OpenInputDesktop_) return {};
    HDESK h = OpenInputDesktop_(0, FALSE, GENERIC_ALL);
    if (!h) return {};
    wchar_t nome[128] = {};
    DWORD n = 0;
    if (GetUserObjectInformationW_) GetUserObjectInformationW_(h, UOI_NAME, nome, sizeof nome, &n);
    nome[127] = 0;
    return {reinterpret_cast<MesaH>(h), paraUtf8(std::wstring_view(nome))};  // up to the first zero unit
}

MesaH mesaDoFio() {
    VOQ_FUNCAO(L"user32.dll", GetThreadDesktop);
    return GetThreadDesktop_ ? reinterpret_cast<MesaH>(GetThreadDesktop_(GetCurrentThreadId())) : 0;
}

bool usarMesa(MesaH h) {
    VOQ_FUNCAO(L"user32.dll", SetThreadDesktop);
    return h && SetThreadDesktop_ && SetThreadDesktop_(reinterpret_cast<HDESK>(h));
}

void fecharMesa(MesaH h) {
    VOQ_FUNCAO(L"user32.dll", CloseDesktop);
    if (h && CloseDesktop_) CloseDesktop_(reinterpret_cast<HDESK>(h));
}

}  // namespace voq::plataforma
