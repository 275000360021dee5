// Install → update over a running copy → removal with the real Win32 calls (Wine): the service
// manager, the registry, copiar's renames, the system tools run by `rodar`. The tools are
// stand-ins that record their arguments (Wine's own do nothing); the elevation check is replaced
// (Wine is always elevated); the folders are under a temporary root, the service has a test name.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"
#include "comum/caminho.h"
#include "plataforma/windows/texto.h"
#include "sistema/instalacao.h"
#include "sistema/instalacao_passos.h"

using namespace voq;
using namespace voq::sistema;
using plataforma::paraUtf16;
using plataforma::paraUtf8;
using teste::gravar;
using teste::lerTudo;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

// A path of the build tree (Unix) as Wine sees it.
std::string doWine(std::string p) {
    for (char& c : p)
        if (c == '/') c = '\\';
    return "Z:" + p;
}

class MaquinaTeste : public MaquinaReal {
  public:
    bool eleva = true;
    std::string proprio;
    bool elevado() override { return eleva; }
    std::string programaProprio() override { return proprio; }
};

// Service manager handles for the checks, closed on every way out.
struct Scm {
    SC_HANDLE g = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ~Scm() {
        if (g) CloseServiceHandle(g);
    }
};

struct Servico {
    SC_HANDLE h;
    Servico(SC_HANDLE g, const std::string& nome)
        : h(OpenServiceW(g, paraUtf16(nome).c_str(), SERVICE_ALL_ACCESS)) {}
    ~Servico() {
        if (h) CloseServiceHandle(h);
    }
    DWORD estado() const {
        SERVICE_STATUS_PROCESS st{};
        DWORD n = 0;
        if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n))
            return 0;
        return st.dwCurrentState;
    }
    DWORD pid() const {
        SERVICE_STATUS_PROCESS st{};
        DWORD n = 0;
        if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n))
            return 0;
        return st.dwProcessId;
    }
    bool esperarEstado(DWORD s) const {
        for (int i = 0; i < 100; ++i) {
            if (estado() == s) return true;
            Sleep(50);
        }
        return false;
    }
};

std::string textoRegistro(const std::string& chave, const std::string& nome, DWORD* tipo) {
    wchar_t buf[1024] = {};
    DWORD tam = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, paraUtf16(chave).c_str(), paraUtf16(nome).c_str(), RRF_RT_ANY, tipo,
                     buf, &tam) != ERROR_SUCCESS)
        return "<ausente>";
    if (*tipo == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD*>(buf));
    return paraUtf8(buf);
}

std::vector<std::string> velhos(const std::string& pasta) {
    std::vector<std::string> r;
    for (auto& e : fs::directory_iterator(caminho(pasta)))
        if (utf8(e.path().filename()).find(".velho") != std::string::npos)
            r.push_back(utf8(e.path().filename()));
    return r;
}

class InstalacaoWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        raiz_ = temp_.str();
        l_.programa = raiz_ + "\\Program Files\\VOQ Pelumo";
        l_.exe = l_.programa + "\\voq-pelumo.exe";
        l_.dados = raiz_ + "\\ProgramData\\VOQ Pelumo";
        l_.atalho = raiz_ + "\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\VOQ Pelumo.lnk";
        l_.sistema32 = raiz_ + "\\Windows\\System32";
        l_.servico = "VOQPelumoTesteInstalacao";
        fs::create_directories(caminho(l_.sistema32 + "\\WindowsPowerShell\\v1.0"));
        fs::create_directories(caminho(raiz_ + "\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"));
        const std::string falsa = doWine(VOQ_FERRAMENTA_FALSA);
        for (const char* f : {"icacls.exe", "netsh.exe", "WindowsPowerShell\\v1.0\\powershell.exe"})
            fs::copy_file(caminho(falsa), caminho(l_.sistema32 + "\\" + f));
        registro_ = raiz_ + "\\ferramentas.log";
        SetEnvironmentVariableW(L"VOQ_FERRAMENTAS", paraUtf16(registro_).c_str());
        // Wine prefers its built-in tools of these names unless told otherwise.
        SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"icacls.exe,netsh.exe,powershell.exe=n");
        m_.proprio = doWine(VOQ_SERVICO_TESTE);
    }
    void TearDown() override {
        if (janela_.hProcess) {
            TerminateProcess(janela_.hProcess, 0);
            WaitForSingleObject(janela_.hProcess, 5000);
            CloseHandle(janela_.hProcess);
            CloseHandle(janela_.hThread);
        }
        // A test that stopped half-way leaves no service behind.
        Scm scm;
        Servico s(scm.g, l_.servico);
        if (s.h) {
            SERVICE_STATUS st{};
            ControlService(s.h, SERVICE_CONTROL_STOP, &st);
            s.esperarEstado(SERVICE_STOPPED);
            DeleteService(s.h);
        }
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, paraUtf16(kChaveRemocao).c_str());
    }

    // The tools run since the last call: one line each, fields split at tabs.
    std::vector<V> ferramentas() {
        std::vector<V> r;
        std::istringstream s(lerTudo(registro_));
        for (std::string linha; std::getline(s, linha);) {
            V campos;
            size_t ini = 0;
            for (size_t t; (t = linha.find('\t', ini)) != std::string::npos; ini = t + 1)
                campos.push_back(linha.substr(ini, t - ini));
            campos.push_back(linha.substr(ini));
            r.push_back(campos);
        }
        DeleteFileW(paraUtf16(registro_).c_str());
        return r;
    }

    // Starts the installed program as a plain process: it stands in for an open window.
    void abrirJanela() {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::wstring linha = L"\"" + paraUtf16(l_.exe) + L"\"";
        ASSERT_TRUE(CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &janela_));
    }

    teste::PastaTemp temp_{"voq-instalacao"};
    std::string raiz_, registro_;
    plataforma::Lugares l_;
    MaquinaTeste m_;
    PROCESS_INFORMATION janela_{};
};

}  // namespace

TEST_F(InstalacaoWindows, InstalarAtualizarRemover) {
    const std::string resultado = l_.programa + "\\instalacao.txt";

    // --- not elevated: nothing done, no result file
    m_.eleva = false;
    EXPECT_EQ(instalarWindows(m_, l_).texto(), "abra como administrador");
    EXPECT_FALSE(fs::exists(caminho(resultado)));
    EXPECT_TRUE(ferramentas().empty());
    m_.eleva = true;

    // --- first install
    ASSERT_FALSE(instalarWindows(m_, l_));
    EXPECT_EQ(lerTudo(resultado), "ok");
    EXPECT_EQ(lerTudo(l_.exe), lerTudo(m_.proprio));
    const std::string script = "$a=(New-Object -ComObject WScript.Shell).CreateShortcut('" + l_.atalho +
                               "');$a.TargetPath='" + l_.exe + "';$a.Save()";
    EXPECT_EQ(ferramentas(),
              (std::vector<V>{
                  {"icacls.exe", l_.dados, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                   "*S-1-5-32-544:(OI)(CI)F"},
                  {"netsh.exe", "advfirewall", "firewall", "delete", "rule", "name=VOQ Pelumo"},
                  {"netsh.exe", "advfirewall", "firewall", "add", "rule", "name=VOQ Pelumo", "dir=in",
                   "action=allow", "protocol=UDP", "program=" + l_.exe},
                  {"powershell.exe", "-NoProfile", "-Command", script},
              }));

    // The service as registered, read back from the service manager.
    {
        Scm scm;
        ASSERT_TRUE(scm.g);
        Servico s(scm.g, l_.servico);
        ASSERT_TRUE(s.h) << GetLastError();
        std::vector<BYTE> buf(8192);
        DWORD n = 0;
        ASSERT_TRUE(QueryServiceConfigW(s.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                        static_cast<DWORD>(buf.size()), &n));
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
        EXPECT_EQ(paraUtf8(c->lpBinaryPathName), "\"" + l_.exe + "\"");
        EXPECT_EQ(paraUtf8(c->lpDisplayName), "VOQ Pelumo");
        EXPECT_EQ(paraUtf8(c->lpServiceStartName ? c->lpServiceStartName : L""), "LocalSystem");
        EXPECT_EQ(paraUtf8(c->lpLoadOrderGroup ? c->lpLoadOrderGroup : L""), "");
        EXPECT_EQ(c->lpDependencies ? c->lpDependencies[0] : L'\0', L'\0');
        ASSERT_TRUE(QueryServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                         static_cast<DWORD>(buf.size()), &n));
        EXPECT_EQ(paraUtf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription),
                  textos::kDescricao);
        EXPECT_TRUE(s.esperarEstado(SERVICE_RUNNING)) << s.estado();
    }

    // Wine accepts the recovery actions and stores nothing (their query fails): only the call is
    // seen here.
    {
        plataforma::Servicos s;
        ASSERT_FALSE(s.conectar());
        ASSERT_TRUE(s.abrir(l_.servico));
        EXPECT_FALSE(s.definirRecuperacao(recuperacao()));
    }

    // The uninstall entry, read back.
    struct Valor {
        const char* nome;
        DWORD tipo;
        std::string valor;
    } valores[] = {
        {"DisplayName", REG_SZ, "VOQ Pelumo"},
        {"DisplayVersion", REG_SZ, "2.0"},
        {"Publisher", REG_SZ, "DAVLO Digital"},
        {"DisplayIcon", REG_SZ, l_.exe},
        {"UninstallString", REG_SZ, "\"" + l_.exe + "\" desinstalar"},
        {"NoModify", REG_DWORD, "1"},
        {"NoRepair", REG_DWORD, "1"},
    };
    for (const Valor& v : valores) {
        DWORD tipo = 0;
        EXPECT_EQ(textoRegistro(kChaveRemocao, v.nome, &tipo), v.valor) << v.nome;
        EXPECT_EQ(tipo, v.tipo) << v.nome;
    }

    // --- update over a running copy: a "window" holds the installed file, the service is stopped
    // and started again, the new file replaces the old one, which stays aside as ".velho<ns>".
    abrirJanela();
    const std::string v2 = raiz_ + "\\v2\\voq-pelumo.exe";
    fs::create_directories(caminho(raiz_ + "\\v2"));
    gravar(v2, lerTudo(m_.proprio) + "versão 2");  // bytes after the image do not change a PE file
    DWORD pidAntes = 0;
    {
        Scm scm;
        pidAntes = Servico(scm.g, l_.servico).pid();
    }
    m_.proprio = v2;
    ASSERT_FALSE(instalarWindows(m_, l_));
    EXPECT_EQ(lerTudo(resultado), "ok");
    EXPECT_EQ(lerTudo(l_.exe), lerTudo(v2));
    EXPECT_EQ(velhos(l_.programa).size(), 1u);
    EXPECT_EQ(ferramentas().size(), 4u);
    {
        Scm scm;
        Servico s(scm.g, l_.servico);
        EXPECT_TRUE(s.esperarEstado(SERVICE_RUNNING));
        EXPECT_NE(s.pid(), pidAntes);
    }

    // The window ends; the next update sweeps the old file (the service, stopped first, leaves its
    // own old file free to go at once).
    TerminateProcess(janela_.hProcess, 0);
    WaitForSingleObject(janela_.hProcess, 5000);
    m_.proprio = doWine(VOQ_SERVICO_TESTE);
    ASSERT_FALSE(instalarWindows(m_, l_));
    EXPECT_TRUE(velhos(l_.programa).empty()) << velhos(l_.programa)[0];
    EXPECT_EQ(lerTudo(l_.exe), lerTudo(m_.proprio));
    (void)ferramentas();

    // --- a failing tool: its error in the result file, the old service running again
    gravar(registro_ + ".falhar.icacls.exe", "");
    EXPECT_EQ(instalarWindows(m_, l_).texto(), "icacls.exe: exit status 5: Acesso negado.");
    EXPECT_EQ(lerTudo(resultado), "icacls.exe: exit status 5: Acesso negado.");
    EXPECT_EQ(ferramentas().size(), 1u);
    {
        Scm scm;
        EXPECT_TRUE(Servico(scm.g, l_.servico).esperarEstado(SERVICE_RUNNING));
    }
    DeleteFileW(paraUtf16(registro_ + ".falhar.icacls.exe").c_str());

    // --- removal
    gravar(l_.atalho, "atalho");  // the stand-in PowerShell made none
    gravar(l_.dados + "\\pc.json", "{}");
    gravar(l_.dados + "\\historico.jsonl", "{}\n");
    ASSERT_FALSE(desinstalarWindows(m_, l_));
    EXPECT_EQ(
        ferramentas(),
        (std::vector<V>{{"netsh.exe", "advfirewall", "firewall", "delete", "rule", "name=VOQ Pelumo"}}));
    EXPECT_FALSE(fs::exists(caminho(l_.atalho)));
    EXPECT_FALSE(fs::exists(caminho(l_.dados + "\\pc.json")));
    EXPECT_TRUE(fs::exists(caminho(l_.dados + "\\historico.jsonl")));
    EXPECT_TRUE(fs::exists(caminho(l_.exe)));
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, paraUtf16(kChaveRemocao).c_str(), 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    // Deletion is deferred until the last handle closes.
    bool foi = false;
    for (int i = 0; i < 100 && !foi; ++i) {
        Scm scm;
        Servico s(scm.g, l_.servico);
        foi = !s.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        if (!foi) Sleep(50);
    }
    EXPECT_TRUE(foi);
}

TEST_F(InstalacaoWindows, FerramentaReal) {
    // rodar through the real backend: arguments with blanks arrive whole, the output comes back,
    // a missing program gives its file name and the system's error.
    MaquinaReal m;
    auto r = rodar(m, l_.sistema32 + "\\netsh.exe", {"um", "dois com espaço", "a\"b"});
    ASSERT_TRUE(r) << r.erro().texto();
    EXPECT_EQ(*r, "Processado com sucesso\r\n");
    EXPECT_EQ(ferramentas(), (std::vector<V>{{"netsh.exe", "um", "dois com espaço", "a\"b"}}));
    auto nada = rodar(m, l_.sistema32 + "\\nada.exe", {});
    ASSERT_FALSE(nada);
    EXPECT_EQ(nada.erro().texto().rfind("nada.exe: CreateProcess: ", 0), 0u) << nada.erro().texto();
}

// The window's request through ShellExecuteW "runas" (Wine runs it without a prompt) and the wait
// on the real result file's modification time.
TEST_F(InstalacaoWindows, PedidoPeloRunas) {
    // The elevated copy gets a fresh environment, so this uses the prefix's real program folder.
    const std::string pasta = pastaPrograma();
    fs::create_directories(caminho(pasta));
    const std::string desejado = pasta + "\\resultado-desejado.txt";
    const std::string programa = doWine(VOQ_SERVICO_TESTE);

    gravar(desejado, "ok");
    EXPECT_FALSE(pedirInstalacao(programa));

    // The "ok" of the previous run is stale: the answer is the new file's text.
    gravar(desejado, "o serviço antigo não parou");
    EXPECT_EQ(pedirInstalacao(programa).texto(), "A instalação falhou: o serviço antigo não parou");

    auto e = pedirInstalacao(raiz_ + "\\nao-existe.exe");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.texto().rfind("ShellExecute: ", 0), 0u) << e.texto();
    std::error_code ec;
    fs::remove_all(caminho(pasta), ec);
}
