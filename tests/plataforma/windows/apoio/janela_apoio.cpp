// Helper program of the window tests under Wine, one role per first argument:
//   umaso TITULO     the single-instance rule: the first holder shows a minimised window titled
//                    TITULO until closed (exit 0); a later one exits 3 after umaSo said no
//   janela | faixa   the real roles, as the entry point runs them; the install request is recorded
//                    in VOQ_TESTE_REGISTRO and succeeds
//   sessao ARQUIVO   starts "filho ARQUIVO" through abrirJanelaNaSessao, then waits to be killed
//   filho ARQUIVO    writes its process id into ARQUIVO and waits to be killed
//   url ARQUIVO URL  stands in for the browser: appends URL to ARQUIVO
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "local/janelas/janelas.h"
#include "plataforma/janela.h"
#include "plataforma/windows/janela_win.h"
#include "plataforma/windows/texto.h"

using namespace voq;

namespace {

void anexar(const std::wstring& arquivo, const std::string& linha) {
    FILE* f = _wfopen(arquivo.c_str(), L"ab");
    if (!f) return;
    std::fputs((linha + "\n").c_str(), f);
    std::fclose(f);
}

std::wstring ambiente(const wchar_t* nome) {
    wchar_t buf[1024] = {};
    const DWORD n = GetEnvironmentVariableW(nome, buf, 1024);
    return n > 0 && n < 1024 ? std::wstring(buf, n) : L"";
}

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    const std::wstring papel = argv[1];
    if (papel == L"umaso" && argc >= 3) {
        const std::string titulo = plataforma::paraUtf8(argv[2]);
        if (!plataforma::umaSo("VOQPelumoTesteUmaSo", titulo)) return 3;
        HWND h = plataforma::criarJanelaNativa(titulo, 300, 200, proc);
        ShowWindow(h, SW_SHOWMINIMIZED);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return 0;
    }
    if (papel == L"janela" || papel == L"faixa") {
        const std::wstring registro = ambiente(L"VOQ_TESTE_REGISTRO");
        auto pedir = [registro](const std::string& exe) {
            anexar(registro, "pedir " + exe);
            return Erro();
        };
        return local::rodarPapel(papel == L"janela" ? local::abrirJanela : local::abrirFaixa, pedir);
    }
    if (papel == L"sessao" && argc >= 3) {
        plataforma::abrirJanelaNaSessao("filho \"" + plataforma::paraUtf8(argv[2]) + "\"");
        Sleep(INFINITE);
    }
    if (papel == L"filho" && argc >= 3) {
        anexar(argv[2], std::to_string(GetCurrentProcessId()));
        Sleep(INFINITE);
    }
    if (papel == L"url" && argc >= 4) {
        anexar(argv[2], plataforma::paraUtf8(argv[3]));
        return 0;
    }
    return 2;
}
