#include "plataforma/janela.h"

#include <windows.h>

#include <string>

#include "plataforma/sistema.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

void abrirJanelaNaSessao(const std::string& palavra) {
    // Starts the window in the agent's own session and desktop ("winsta0\\default"), with the
    // agent's own token, and leaves it alone.
    const std::string exe = caminhoDoExecutavel();
    if (exe.empty()) return;
    std::wstring linha = L"\"" + paraUtf16(exe) + L"\" " + paraUtf16(palavra);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = const_cast<wchar_t*>(L"winsta0\\default");
    PROCESS_INFORMATION pi{};
    // Out of the agent's job, so the window outlives a restart of the agent; a job that forbids
    // break-away makes that flag fail, and the window then starts inside the job.
    const DWORD base = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
    BOOL ok = CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, base | CREATE_BREAKAWAY_FROM_JOB,
                             nullptr, nullptr, &si, &pi);
    if (!ok)
        ok = CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, base, nullptr, nullptr, &si, &pi);
    if (!ok) return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace voq::plataforma
