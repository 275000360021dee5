#include "plataforma/clipboard.h"

#include <windows.h>

#include <cstring>

#include "comum/posse.h"
#include "plataforma/windows/mesa.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// Another program may hold the clipboard for a moment: 10 tries, 10 ms apart. No owner window:
// the calling thread holds it until CloseClipboard, which always follows on the same thread.
bool abrirClip() {
    VOQ_FUNCAO(L"user32.dll", OpenClipboard);
    if (!OpenClipboard_) return false;
    for (int i = 0; i < 10; i++) {
        if (OpenClipboard_(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

void fecharClip() {
    VOQ_FUNCAO(L"user32.dll", CloseClipboard);
    if (CloseClipboard_) CloseClipboard_();
}

// GlobalFree, looked up like the rest; escreverClipboard checks it is there before allocating.
void liberarBloco(HGLOBAL h) {
    VOQ_FUNCAO(L"kernel32.dll", GlobalFree);
    if (GlobalFree_) GlobalFree_(h);
}

// A movable memory block not (yet) handed to the clipboard.
using BlocoGlobal = Posse<void, liberarBloco>;

}  // namespace

bool escreverClipboard(std::string_view texto, const std::function<void()>& antesDeTrocar) {
    VOQ_FUNCAO(L"user32.dll", EmptyClipboard);
    VOQ_FUNCAO(L"user32.dll", SetClipboardData);
    VOQ_FUNCAO(L"kernel32.dll", GlobalAlloc);
    VOQ_FUNCAO(L"kernel32.dll", GlobalFree);
    VOQ_FUNCAO(L"kernel32.dll", GlobalLock);
    VOQ_FUNCAO(L"kernel32.dll", GlobalUnlock);
    if (!EmptyClipboard_ || !SetClipboardData_ || !GlobalAlloc_ || !GlobalFree_ || !GlobalLock_ ||
        !GlobalUnlock_)
        return false;
    const std::wstring w = paraUtf16(texto);
    if (w.find(L'\0') != std::wstring::npos) return false;
    if (!abrirClip()) return false;
    const size_t bytes = (w.size() + 1) * sizeof(wchar_t);  // with the terminating zero
    BlocoGlobal bloco(GlobalAlloc_(GMEM_MOVEABLE, bytes));
    void* p = bloco ? GlobalLock_(bloco.get()) : nullptr;
    if (!p) {
        fecharClip();
        return false;
    }
    std::memcpy(p, w.c_str(), bytes);
    GlobalUnlock_(bloco.get());
    if (antesDeTrocar) antesDeTrocar();
    EmptyClipboard_();
    const bool ok = SetClipboardData_(CF_UNICODETEXT, bloco.get()) != nullptr;
    if (ok) (void)bloco.release();  // the block belongs to the system now
    fecharClip();
    return ok;
}

std::string lerTextoDoClipboard() {
    VOQ_FUNCAO(L"user32.dll", GetClipboardData);
    VOQ_FUNCAO(L"kernel32.dll", GlobalSize);
    VOQ_FUNCAO(L"kernel32.dll", GlobalLock);
    VOQ_FUNCAO(L"kernel32.dll", GlobalUnlock);
    if (!GetClipboardData_ || !GlobalSize_ || !GlobalLock_ || !GlobalUnlock_) return "";
    if (!abrirClip()) return "";
    std::string texto;
    if (HANDLE h = GetClipboardData_(CF_UNICODETEXT)) {
        const SIZE_T tam = GlobalSize_(h);
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock_(h))) {
            std::wstring_view v(p, tam / sizeof(wchar_t));
            texto = paraUtf8(v.substr(0, v.find(L'\0')));
            GlobalUnlock_(h);
        }
    }
    fecharClip();
    return texto;
}

uint32_t sequenciaClipboard() {
    VOQ_FUNCAO(L"user32.dll", GetClipboardSequenceNumber);
    return GetClipboardSequenceNumber_ ? GetClipboardSequenceNumber_() : 0;
}

}  // namespace voq::plataforma
