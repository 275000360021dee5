#pragma once
// Input injection and what it is measured against: SendInput records, the virtual screen, the
// pointer and the desktop that currently receives input.
//
// The records are Windows' own (INPUT with MOUSEINPUT or KEYBDINPUT): the Windows backend hands
// them to SendInput as they are, the Linux backend replays them through XTest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voq::plataforma {

// One INPUT record. Mouse records use dx, dy, mouseData and flags; keyboard records wVk, wScan
// and flags. time and dwExtraInfo of the Windows record are always 0 and not represented.
struct entradaWin {
    uint32_t tipo = 0;  // kMouse or kTeclado
    int32_t dx = 0;     // absolute: 0..65535 across the virtual screen; relative: pixels
    int32_t dy = 0;
    int32_t mouseData = 0;  // wheel amount, signed (a DWORD in INPUT, same bits)
    uint32_t flags = 0;     // dwFlags of MOUSEINPUT or KEYBDINPUT
    uint16_t wVk = 0;
    uint16_t wScan = 0;  // scan code, or a UTF-16 unit with KEYEVENTF_UNICODE
    friend bool operator==(const entradaWin&, const entradaWin&) = default;
};

inline constexpr uint32_t kMouse = 0;
inline constexpr uint32_t kTeclado = 1;

// MOUSEINPUT flags.
inline constexpr uint32_t kMover = 0x0001;  // MOUSEEVENTF_MOVE
inline constexpr uint32_t kEsquerdoDesce = 0x0002;
inline constexpr uint32_t kEsquerdoSobe = 0x0004;
inline constexpr uint32_t kDireitoDesce = 0x0008;
inline constexpr uint32_t kDireitoSobe = 0x0010;
inline constexpr uint32_t kMeioDesce = 0x0020;
inline constexpr uint32_t kMeioSobe = 0x0040;
inline constexpr uint32_t kRoda = 0x0800;  // MOUSEEVENTF_WHEEL
inline constexpr uint32_t kRodaHorizontal = 0x1000;
inline constexpr uint32_t kMesaVirtual = 0x4000;  // MOUSEEVENTF_VIRTUALDESK
inline constexpr uint32_t kAbsoluto = 0x8000;     // MOUSEEVENTF_ABSOLUTE

// KEYBDINPUT flags.
inline constexpr uint32_t kEstendida = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr uint32_t kSolta = 0x0002;      // KEYEVENTF_KEYUP
inline constexpr uint32_t kUnicode = 0x0004;    // KEYEVENTF_UNICODE
inline constexpr uint32_t kScanCode = 0x0008;   // KEYEVENTF_SCANCODE

// Injects the records with one SendInput call, so nothing else interleaves with them. Refused
// records are lost silently.
void mandarEntradas(const std::vector<entradaWin>& registros);

// The virtual screen (SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN), physical pixels; zeros when the
// display cannot be read.
struct TelaVirtual {
    int32_t x = 0, y = 0, l = 0, a = 0;
};
TelaVirtual telaVirtual();

struct Ponto {
    int32_t x = 0, y = 0;
};
// The pointer in virtual-screen pixels; none when it cannot be read.
std::optional<Ponto> posicaoDoCursor();

// A desktop handle (HDESK); 0 is none.
using MesaH = uintptr_t;
struct MesaAberta {
    MesaH h = 0;
    std::string nome;  // empty without a handle
};
// Opens the desktop that receives input (OpenInputDesktop, GENERIC_ALL) and reads its name.
MesaAberta abrirMesaDeEntrada();
// The desktop the calling thread is attached to; owned by the system, never closed.
MesaH mesaDoFio();
// Attaches the calling thread to the desktop (SetThreadDesktop).
bool usarMesa(MesaH h);
void fecharMesa(MesaH h);

}  // namespace voq::plataforma
