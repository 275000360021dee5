#include "plataforma/sistema.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

// Waits for something another thread or process does.
template <class F>
bool esperarAte(F condicao) {
    return teste::esperarQue(condicao, 60s, 20ms);
}

TEST(Sistema, NomeDoComputadorIgualAoDoSistema) {
    const std::string nome = nomeDoComputador();
    ASSERT_FALSE(nome.empty());
    // The physical DNS host name, not the NetBIOS name (upper case, at most 15 characters).
    wchar_t dns[256];
    DWORD n = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, dns, &n));
    EXPECT_EQ(nome, paraUtf8(std::wstring_view(dns, n)));
    EXPECT_EQ(nome.find('\0'), std::string::npos);
}

TEST(Sistema, ElevacaoSegueOToken) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION e{};
    DWORD tam = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &e, sizeof e, &tam));
    CloseHandle(token);
    EXPECT_EQ(processoElevado(), e.TokenIsElevated != 0);
    // Wine runs every process elevated; a real Windows answers either way.
    if (procurarFuncao(L"ntdll.dll", "wine_get_version")) {
        EXPECT_TRUE(processoElevado());
    }
}

TEST(Sistema, TornarCienteDpiPodeSerChamadoDeNovo) {
    // Wine always refuses the call and Windows refuses a second one; neither may hurt.
    tornarCienteDpi();
    tornarCienteDpi();
    EXPECT_NE(procurarFuncao(L"user32.dll", "SetProcessDpiAwarenessContext"), nullptr);
}

TEST(Sistema, FuncaoAusenteDaNulo) {
    EXPECT_EQ(procurarFuncao(L"user32.dll", "FuncaoQueNaoExiste"), nullptr);
    EXPECT_EQ(procurarFuncao(L"voq-nao-existe.dll", "Qualquer"), nullptr);
    EXPECT_NE(procurarFuncao(L"kernel32.dll", "GetTickCount64"), nullptr);
}

TEST(Sistema, DllPlantadaNaPastaDoProgramaNaoECarregada) {
    // A loadable module beside the executable, where the default search order looks first.
    const std::filesystem::path exe = paraUtf16(caminhoDoExecutavel());
    const std::filesystem::path plantada = exe.parent_path() / L"voq-plantada.dll";
    std::filesystem::copy_file(exe, plantada, std::filesystem::copy_options::overwrite_existing);
    HMODULE padrao = LoadLibraryW(L"voq-plantada.dll");
    EXPECT_NE(padrao, nullptr) << "o teste precisa de um módulo carregável";
    if (padrao) FreeLibrary(padrao);

    EXPECT_EQ(bibliotecaDoSistema(L"voq-plantada.dll"), nullptr);
    EXPECT_EQ(procurarFuncao(L"voq-plantada.dll", "main"), nullptr);
    std::error_code erro;
    std::filesystem::remove(plantada, erro);
}

TEST(Sistema, CaminhoDoExecutavelCompletoEExistente) {
    const std::string exe = caminhoDoExecutavel();
    ASSERT_GT(exe.size(), 7u);
    EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
    EXPECT_EQ(exe.substr(1, 2), ":\\") << exe;  // a full path with its drive
    EXPECT_NE(GetFileAttributesW(paraUtf16(exe).c_str()), INVALID_FILE_ATTRIBUTES) << exe;
}

// --- caixa -----------------------------------------------------------------------------------
// The box is modal, so `caixa` runs on a thread of its own while the test finds the dialog, reads
// it and presses OK. Needs a display (scripts/testar-windows starts Xvfb).

struct Caixa {
    std::wstring texto;
    HICON icone = nullptr;
};

BOOL CALLBACK acharIcone(HWND filho, LPARAM param) {
    wchar_t classe[32];
    GetClassNameW(filho, classe, 32);
    if (lstrcmpiW(classe, L"Static") == 0 && (GetWindowLongPtrW(filho, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        *reinterpret_cast<HICON*>(param) = reinterpret_cast<HICON>(SendMessageW(filho, STM_GETICON, 0, 0));
    return TRUE;
}

Caixa mostrarEFechar(const std::string& texto, unsigned icone) {
    std::thread t([&] { caixa(texto, icone); });
    HWND janela = nullptr;
    const bool achou = esperarAte([&] {
        janela = FindWindowW(L"#32770", L"VOQ Pelumo");
        return janela != nullptr && IsWindowVisible(janela);
    });
    Caixa lida;
    if (achou) {
        // The text sits in the static control 0xFFFF of the system's message-box template.
        wchar_t buf[512] = {};
        const UINT n = GetDlgItemTextW(janela, 0xFFFF, buf, 512);
        lida.texto.assign(buf, n);
        EnumChildWindows(janela, acharIcone, reinterpret_cast<LPARAM>(&lida.icone));
        PostMessageW(janela, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    t.join();  // returns only once the box is gone
    EXPECT_TRUE(achou) << "a caixa não apareceu";
    return lida;
}

TEST(Caixa, MostraTextoLegendaEIcone) {
    struct Caso {
        std::string texto;
        unsigned icone;
        LPCWSTR iconeDoSistema;
    };
    const Caso casos[] = {
        {"O VOQ Pelumo foi removido deste PC.", kIconeInfo, IDI_INFORMATION},
        {"comando desconhecido", kIconeErro, IDI_ERROR},
        {"a\xC3\xA7\xC3\xA3o \xE2\x9C\x93 \xF0\x9F\x98\x80", kIconeErro, IDI_ERROR},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto);
        const Caixa lida = mostrarEFechar(c.texto, c.icone);
        EXPECT_EQ(lida.texto, paraUtf16(c.texto));
        EXPECT_EQ(lida.icone, LoadIconW(nullptr, c.iconeDoSistema));
    }
    EXPECT_EQ(FindWindowW(L"#32770", L"VOQ Pelumo"), nullptr);
}

// --- copies of the test executable ------------------------------------------------------------
// Some calls are about how a process was started. The test executable starts a copy of itself with
// a GoogleTest filter that runs only `Copia.RegistraComoFoiIniciada`; the copy writes its command
// line and caminhoDoExecutavel() to the file named by an inherited environment variable.

constexpr const wchar_t* kVarMarca = L"VOQ_TESTE_COPIA_MARCA";
constexpr const char* kFiltroCopia = "--gtest_filter=Copia.RegistraComoFoiIniciada --gtest_brief=1";

bool somosACopia() {
    return GetEnvironmentVariableW(kVarMarca, nullptr, 0) != 0;
}

TEST(Copia, RegistraComoFoiIniciada) {
    wchar_t marca[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(kVarMarca, marca, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) GTEST_SKIP() << "só roda numa cópia iniciada pelos testes abaixo";
    // Written aside and renamed, so that the waiting test never reads half a file.
    const std::wstring parcial = std::wstring(marca) + L".parcial";
    {
        std::ofstream f(std::filesystem::path(parcial), std::ios::binary);
        f << paraUtf8(GetCommandLineW()) << '\n' << caminhoDoExecutavel();
    }
    ASSERT_TRUE(MoveFileExW(parcial.c_str(), marca, MOVEFILE_REPLACE_EXISTING));
}

struct Registro {
    std::string linhaDeComando;
    std::string exe;
};

// Runs `iniciar` with the marker variable set, then waits for the copy's record.
template <class F>
std::optional<Registro> registroDaCopia(F iniciar) {
    const teste::PastaTemp pasta{"voq-copia"};
    const std::wstring marca = (pasta / "marca.txt").wstring();
    if (!SetEnvironmentVariableW(kVarMarca, marca.c_str())) return std::nullopt;
    iniciar();
    std::string conteudo;
    const bool escreveu = esperarAte([&] {
        std::ifstream f(std::filesystem::path(marca), std::ios::binary);
        if (!f) return false;
        conteudo.assign(std::istreambuf_iterator<char>(f), {});
        return true;
    });
    SetEnvironmentVariableW(kVarMarca, nullptr);
    const size_t quebra = conteudo.find('\n');
    if (!escreveu || quebra == std::string::npos) return std::nullopt;
    return Registro{conteudo.substr(0, quebra), conteudo.substr(quebra + 1)};
}

// Wine performs "runas" without a prompt; on a real Windows this test shows the elevation prompt.
TEST(RelancarElevado, IniciaOProprioExecutavelComOsParametros) {
    // A copy started without the filter (a broken relaunch) must not start copies of its own.
    if (somosACopia()) GTEST_SKIP() << "esta é a cópia";
    const auto r = registroDaCopia([] { relancarElevado(kFiltroCopia); });
    ASSERT_TRUE(r) << "a cópia não rodou";
    EXPECT_EQ(r->exe, caminhoDoExecutavel());
    EXPECT_NE(r->linhaDeComando.find(kFiltroCopia), std::string::npos) << r->linhaDeComando;
}

}  // namespace
}  // namespace voq::plataforma
