// The window roles' Windows pieces under Wine, which has no WebView2 runtime: the single instance
// across processes, the fallback to message boxes and the browser end to end, "sem WebView2" from
// the banner, the banner's styles and placement on a plain window, the icon group, the geometry,
// and a window started from a job that survives the job.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "apoio/arquivo.h"
#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "local/janelas/janelas.h"
#include "plataforma/janela.h"
#include "plataforma/sistema.h"
#include "plataforma/windows/janela_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

std::wstring pastaDoTeste() {
    std::wstring exe = paraUtf16(caminhoDoExecutavel());
    return exe.substr(0, exe.find_last_of(L'\\'));
}

std::wstring apoio() {
    return pastaDoTeste() + L"\\janela_apoio.exe";
}

// A file of the program's temporary folder (removed when it ends), not there yet.
std::wstring temporario(const wchar_t* nome) {
    static const teste::PastaTemp pasta{"voq-janela"};
    std::wstring p = (pasta / std::filesystem::path(nome)).wstring();
    DeleteFileW(p.c_str());
    return p;
}

std::string ler(const std::wstring& arquivo) {
    return teste::lerTudo(std::filesystem::path(arquivo));
}

// A started helper; killed at the end of the test if still running.
struct Processo {
    PROCESS_INFORMATION pi{};
    explicit Processo(const std::wstring& args, DWORD flags = 0) {
        std::wstring linha = L"\"" + apoio() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        EXPECT_TRUE(
            CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
            << GetLastError();
    }
    ~Processo() {
        if (!pi.hProcess) return;
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // The exit code, or -1 when it did not end within `ms`.
    long fim(DWORD ms = 10000) {
        if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
        DWORD c = 0;
        GetExitCodeProcess(pi.hProcess, &c);
        return static_cast<long>(c);
    }
};

template <class F>
auto esperar(F f, std::chrono::milliseconds limite = 10s) {
    return teste::esperarValor(f, limite, 20ms);
}

// The message box the helper shows: its text, answered with `botao`.
std::string responderCaixa(int botao) {
    HWND caixa = esperar([] { return FindWindowW(L"#32770", L"VOQ Pelumo"); });
    if (!caixa) return "(nenhuma caixa)";
    wchar_t texto[1024] = {};
    GetDlgItemTextW(caixa, 0xFFFF, texto, 1024);
    PostMessageW(caixa, WM_COMMAND, botao, 0);
    return paraUtf8(texto);
}

TEST(JanelaWindows, UmaSoEntreDoisProcessosRestauraAPrimeira) {
    Processo primeiro(L"umaso \"Janela de teste única\"");
    HWND h = esperar([] { return FindWindowW(nullptr, L"Janela de teste única"); });
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(esperar([h] { return IsIconic(h) != 0; }));

    // The second holder of the same name ends at once; the first window comes back.
    Processo segundo(L"umaso \"Janela de teste única\"");
    EXPECT_EQ(segundo.fim(), 3);
    EXPECT_TRUE(esperar([h] { return !IsIconic(h) && IsWindowVisible(h); }));
    EXPECT_EQ(GetForegroundWindow(), h);

    PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(primeiro.fim(), 0);
}

// http URLs opened by the shell go to the helper while the test runs. Wine's classes root is the
// machine's, and its own handler (winebrowser) would hand the URL to the host's browser: it is
// disabled for the helper processes too, so a registration that did not take makes the open fail
// instead of reaching outside the prefix.
struct NavegadorGravado {
    static constexpr const wchar_t* kChave = L"Software\\Classes\\http\\shell\\open\\command";
    std::wstring arquivo = temporario(L"voq-url.txt");
    std::wstring antes;
    NavegadorGravado() {
        SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"winebrowser.exe=d");
        wchar_t buf[2048] = {};
        DWORD tam = sizeof buf;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kChave, nullptr, RRF_RT_REG_SZ, nullptr, buf, &tam) ==
            ERROR_SUCCESS)
            antes = buf;
        gravar(L"\"" + apoio() + L"\" url \"" + arquivo + L"\" \"%1\"");
    }
    ~NavegadorGravado() { gravar(antes); }
    static void gravar(const std::wstring& cmd) {
        HKEY chave = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kChave, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &chave,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(chave, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                       static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(chave);
    }
};

TEST(JanelaWindows, SemWebView2ACaixaPerguntaInstalaEAbreONavegador) {
    NavegadorGravado navegador;
    const std::wstring registro = temporario(L"voq-pedido.txt");
    SetEnvironmentVariableW(L"VOQ_TESTE_REGISTRO", registro.c_str());

    // Cancel: nothing is installed or opened, and the role ends without error.
    {
        Processo janela(L"janela");
        EXPECT_EQ(responderCaixa(IDCANCEL), local::kPerguntaInstalar);
        EXPECT_EQ(janela.fim(), 0);
        EXPECT_EQ(ler(registro), "");
    }
    // OK: the install request with the program's own path, then the local page in the browser.
    {
        Processo janela(L"janela");
        EXPECT_EQ(responderCaixa(IDOK), local::kPerguntaInstalar);
        EXPECT_EQ(janela.fim(), 0);
        EXPECT_EQ(ler(registro), "pedir " + paraUtf8(apoio()) + "\n");
        EXPECT_EQ(esperar([&] { return ler(navegador.arquivo); }), "http://127.0.0.1:7820/\n");
    }
}

TEST(JanelaWindows, FaixaSemWebView2MostraOErroNumaCaixa) {
    Processo faixa(L"faixa");
    HWND caixa = esperar([] { return FindWindowW(L"#32770", L"VOQ Pelumo"); });
    ASSERT_NE(caixa, nullptr);
    // The error icon is a static control holding an icon; the text is "sem WebView2".
    EXPECT_EQ(responderCaixa(IDOK), "sem WebView2");
    EXPECT_EQ(faixa.fim(), 1);
}

TEST(JanelaWindows, FaixaNumaJanelaSimplesLugarEstilosESemFoco) {
    auto proc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProcW(h, m, w, l); };
    HWND outra = criarJanelaNativa("outra janela", 200, 100, proc);
    ShowWindow(outra, SW_SHOWNORMAL);
    SetForegroundWindow(outra);
    HWND h = criarJanelaNativa("VOQ Pelumo em uso", 380, 60, proc);
    ShowWindow(h, SW_SHOWNORMAL);
    ASSERT_NE(h, nullptr);
    SetForegroundWindow(outra);

    const Retangulo area = areaDeTrabalhoDoSistema();
    const Retangulo lugar = local::lugarFaixa(area, dpiDeJanela(h));
    fazerFaixaNaJanela(h, lugar);

    // The system adds WS_CLIPSIBLINGS to every top-level window.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE)) & ~(WS_VISIBLE | WS_CLIPSIBLINGS),
              WS_POPUP);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE)) & 0x8000088u, 0x8000088u);
    RECT r{};
    GetWindowRect(h, &r);
    EXPECT_EQ((Retangulo{r.left, r.top, r.right - r.left, r.bottom - r.top}),
              (Retangulo{area.x + area.l - 380 - 12, area.y + area.a - 56 - 12, 380, 56}));
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_EQ(GetForegroundWindow(), outra);
    DestroyWindow(h);
    DestroyWindow(outra);
}

TEST(JanelaWindows, TamanhoFixoDaJanelaEIconeDoPrograma) {
    auto proc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProcW(h, m, w, l); };
    HWND h = criarJanelaNativa("VOQ Pelumo teste", 440, 620, proc);
    ASSERT_NE(h, nullptr);
    fixarTamanhoCliente(h, 440, 620);
    RECT c{};
    GetClientRect(h, &c);
    EXPECT_EQ(c.right - c.left, 440);
    EXPECT_EQ(c.bottom - c.top, 620);
    EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
    DestroyWindow(h);

    // Icon group 1 of this executable: 256, 64, 48, 32 and 16 pixels.
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(r, nullptr);
    const auto* grupo = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
    ASSERT_NE(grupo, nullptr);
    const int n = grupo[4] | (grupo[5] << 8);
    std::vector<int> lados;
    for (int i = 0; i < n; i++)
        lados.push_back(grupo[6 + 14 * i] == 0 ? 256 : grupo[6 + 14 * i]);
    EXPECT_EQ(lados, (std::vector<int>{256, 64, 48, 32, 16}));
    EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST(JanelaWindows, RecursosDoProgramaVersaoEManifesto) {
    const std::wstring exe = apoio();
    DWORD nada = 0;
    const DWORD tam = GetFileVersionInfoSizeW(exe.c_str(), &nada);
    ASSERT_GT(tam, 0u);
    std::vector<BYTE> bloco(tam);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, tam, bloco.data()));
    auto valor = [&](const wchar_t* nome) {
        wchar_t* v = nullptr;
        UINT n = 0;
        const std::wstring caminho = std::wstring(L"\\StringFileInfo\\041604B0\\") + nome;
        if (!VerQueryValueW(bloco.data(), caminho.c_str(), reinterpret_cast<void**>(&v), &n) || !v)
            return std::string();
        return paraUtf8(v);
    };
    EXPECT_EQ(valor(L"ProductName"), "VOQ Pelumo");
    EXPECT_EQ(valor(L"FileDescription"), "VOQ Pelumo");
    EXPECT_EQ(valor(L"CompanyName"), "DAVLO Digital");
    EXPECT_EQ(valor(L"FileVersion"), "2.0");
    EXPECT_EQ(valor(L"ProductVersion"), "2.0");
    EXPECT_EQ(valor(L"OriginalFilename"), "VOQ-Pelumo.exe");

    // The manifest (resource type 24, number 1) asks for per-monitor v2 awareness and no elevation.
    HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(r, nullptr);
    const std::string manifesto(static_cast<const char*>(LockResource(LoadResource(m, r))),
                                SizeofResource(m, r));
    EXPECT_NE(manifesto.find("PerMonitorV2, System"), std::string::npos);
    EXPECT_NE(manifesto.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifesto.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    FreeLibrary(m);
}

TEST(JanelaWindows, GeometriaA96EA144Dpi) {
    EXPECT_EQ(local::escalar(440, 96), 440);
    EXPECT_EQ(local::escalar(620, 96), 620);
    EXPECT_EQ(local::escalar(440, 144), 660);
    EXPECT_EQ(local::escalar(620, 144), 930);
    const Retangulo area{0, 0, 1280, 1024};
    EXPECT_EQ(local::lugarFaixa(area, 96), (Retangulo{1280 - 380 - 12, 1024 - 56 - 12, 380, 56}));
    EXPECT_EQ(local::lugarFaixa(area, 144), (Retangulo{1280 - 570 - 18, 1024 - 84 - 18, 570, 84}));
}

TEST(JanelaWindows, JanelaAbertaNaSessaoSaiDoJobESobreviveAoFimDele) {
    const std::wstring arquivo = temporario(L"voq-filho.txt");
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim));

    // The "agent": inside the job, it opens the window in its session and stays.
    Processo agente(L"sessao \"" + arquivo + L"\"", CREATE_SUSPENDED);
    ASSERT_TRUE(AssignProcessToJobObject(job, agente.pi.hProcess));
    ResumeThread(agente.pi.hThread);
    const std::string pid = esperar([&] { return ler(arquivo); });
    ASSERT_FALSE(pid.empty());
    HANDLE filho = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                               static_cast<DWORD>(std::stoul(pid)));
    ASSERT_NE(filho, nullptr);
    BOOL noJob = TRUE;
    EXPECT_TRUE(IsProcessInJob(filho, job, &noJob));
    EXPECT_FALSE(noJob);

    // Closing the job ends the agent and leaves the window's process running.
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(agente.pi.hProcess, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(filho, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(filho, 0);
    WaitForSingleObject(filho, 5000);
    CloseHandle(filho);
}

}  // namespace
}  // namespace voq::plataforma
