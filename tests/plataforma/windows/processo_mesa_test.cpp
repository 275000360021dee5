// Child programs on a desktop (abrirNaMesa, matar) with the real Win32 calls: the handle list, the
// error pipe, the desktop and the command-line quoting that FFmpeg reads back.
//
// Most children are copies of this test executable, started with a GoogleTest filter that runs
// only `ProcessoCopia.Papel`; the environment variable below tells the copy what to do.

#include "plataforma/processo.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "midia/ffmpeg.h"
#include "plataforma/sistema.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kVarPapel = L"VOQ_TESTE_PROCESSO_PAPEL";
constexpr const char* kFiltro = "--gtest_filter=ProcessoCopia.Papel";

std::wstring papel() {
    wchar_t buf[64];
    const DWORD n = GetEnvironmentVariableW(kVarPapel, buf, 64);
    return n > 0 && n < 64 ? std::wstring(buf, n) : L"";
}

void paraErro(const std::string& s) {
    DWORD escrito = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), s.data(), static_cast<DWORD>(s.size()), &escrito, nullptr);
}

// What a copy does, by its role:
//   eco    its desktop, then every argument after its own path, one per line, to stderr
//   muito  1 MiB to stderr, then "fim"
//   espera sleeps 60 s (the test kills it long before)
TEST(ProcessoCopia, Papel) {
    const std::wstring p = papel();
    if (p.empty()) GTEST_SKIP() << "só roda numa cópia iniciada pelos testes abaixo";
    if (p == L"eco") {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        GetStartupInfoW(&si);
        paraErro(paraUtf8(si.lpDesktop ? si.lpDesktop : L"") + "\n");
        int n = 0;
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
        for (int i = 1; i < n; ++i)
            paraErro(paraUtf8(argv[i]) + "\n");
        LocalFree(argv);
    } else if (p == L"muito") {
        const std::string bloco(65536, 'x');
        for (int i = 0; i < 16; ++i)
            paraErro(bloco);
        paraErro("fim");
    } else if (p == L"espera") {
        Sleep(60000);
    }
}

// Collects the sink's pieces; complete once fim() is raised.
struct Coletor {
    std::mutex mu;
    std::string texto;
    SaidaDeErro saida() {
        return [this](std::string_view p) {
            std::lock_guard l(mu);
            texto.append(p);
        };
    }
};

// Starts a copy of this executable in `p` with `args` after the filter.
Resultado<naMesa> copia(const wchar_t* p, const std::string& mesa, std::vector<std::string> args,
                        SaidaDeErro saida) {
    SetEnvironmentVariableW(kVarPapel, p);
    args.insert(args.begin(), kFiltro);
    auto r = abrirNaMesa(mesa, caminhoDoExecutavel(), args, std::move(saida));
    SetEnvironmentVariableW(kVarPapel, nullptr);
    return r;
}

std::vector<std::string> linhas(const std::string& s) {
    std::vector<std::string> r;
    size_t ini = 0;
    for (size_t fim; (fim = s.find('\n', ini)) != std::string::npos; ini = fim + 1)
        r.push_back(s.substr(ini, fim - ini));
    return r;
}

TEST(AbrirNaMesa, ErroDoCmdChegaAoColetor) {
    wchar_t sistema[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sistema, MAX_PATH);
    const std::string cmd = paraUtf8(std::wstring(sistema, n)) + "\\cmd.exe";
    Coletor c;
    auto p = abrirNaMesa("", cmd, {"/c", "echo x 1>&2"}, c.saida());
    ASSERT_TRUE(p) << p.erro().texto();
    ASSERT_TRUE(p->fim().esperarPor(60s));
    p->matar();
    EXPECT_EQ(c.texto.substr(0, 1), "x") << c.texto;
}

TEST(AbrirNaMesa, ArgumentosDoDdagrabChegamIntactos) {
    // The very list FFmpeg gets, plus the cases the quoting rules are about.
    std::vector<std::string> args = midia::argsVideo(6000, 720, 30, 1, 1, 50000);
    const std::vector<std::string> dificeis = {
        "", "a b", "a\"b", "C:\\pasta com espaço\\", "\\\\servidor\\x\\", "fim\\\"", "a\tb", "ação ✓"};
    args.insert(args.end(), dificeis.begin(), dificeis.end());
    for (const char* mesa : {"", "Default"}) {
        SCOPED_TRACE(mesa);
        Coletor c;
        auto p = copia(L"eco", mesa, args, c.saida());
        ASSERT_TRUE(p) << p.erro().texto();
        ASSERT_TRUE(p->fim().esperarPor(60s));
        p->matar();
        std::vector<std::string> lidas = linhas(c.texto);
        ASSERT_GE(lidas.size(), 2u) << c.texto;
        EXPECT_EQ(lidas[0], "winsta0\\Default");
        EXPECT_EQ(lidas[1], kFiltro);
        lidas.erase(lidas.begin(), lidas.begin() + 2);
        EXPECT_EQ(lidas, args);
    }
    // The ddagrab filter of that list, as FFmpeg's lavfi input reads it.
    EXPECT_EQ(args[9],
              "ddagrab=output_idx=1:framerate=30:draw_mouse=1,hwdownload,format=bgra,"
              "scale=-2:720:flags=bilinear,format=nv12");
}

TEST(AbrirNaMesa, SoOsDoisHandlesDaListaSaoHerdados) {
    // An inheritable pipe the agent happens to hold: the child must not get its write end, or the
    // pipe would stay open as long as the child lives.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE ler = nullptr, escrever = nullptr;
    ASSERT_TRUE(CreatePipe(&ler, &escrever, &sa, 0));
    auto p = copia(L"espera", "", {}, nullptr);
    ASSERT_TRUE(p) << p.erro().texto();
    CloseHandle(escrever);
    DWORD disponivel = 0;
    const BOOL ok = PeekNamedPipe(ler, nullptr, 0, nullptr, &disponivel, nullptr);
    const DWORD erro = GetLastError();
    EXPECT_FALSE(ok) << "o filho herdou o pipe";
    EXPECT_EQ(erro, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(ler);
    EXPECT_FALSE(p->fim().levantado());
    p->matar();  // ends the 60 s sleep
    EXPECT_TRUE(p->fim().levantado());
    p->matar();
}

TEST(AbrirNaMesa, MuitoErroEDrenadoAteOFim) {
    // Far more than a pipe holds: the child finishes only because the pipe is always drained.
    std::mutex mu;
    size_t total = 0;
    std::string cauda;
    auto p = copia(L"muito", "", {}, [&](std::string_view b) {
        std::lock_guard l(mu);
        total += b.size();
        cauda = std::string(b.substr(b.size() > 3 ? b.size() - 3 : 0));
    });
    ASSERT_TRUE(p) << p.erro().texto();
    ASSERT_TRUE(p->fim().esperarPor(60s));
    p->matar();
    EXPECT_EQ(total, 16u * 65536u + 3u);
    EXPECT_EQ(cauda, "fim");
}

TEST(AbrirNaMesa, ProgramaInexistenteDaErro) {
    auto p = abrirNaMesa("", "C:\\nao\\existe\\ffmpeg.exe", {"-version"}, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.erro().texto().rfind("CreateProcess: ", 0), 0u) << p.erro().texto();
}

TEST(Processo, MesaAtualEPrograma) {
    EXPECT_EQ(mesaAtual(), "Default");
    EXPECT_EQ(telaX(), "");
    EXPECT_EQ(std::string(sufixoExecutavel()), ".exe");
    const std::string cmd = acharNoCaminho("cmd");
    ASSERT_FALSE(cmd.empty());
    EXPECT_EQ(cmd.substr(cmd.size() - 8), "\\cmd.exe") << cmd;
    EXPECT_EQ(acharNoCaminho("voq-nao-existe"), "");
}

}  // namespace
}  // namespace voq::plataforma
