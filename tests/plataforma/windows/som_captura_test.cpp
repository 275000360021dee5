// The WASAPI capture client and the input-fed child with the real Win32 and COM calls.
//
// Wine's WASAPI has no loopback capture, so the one capture path that runs for real here is the
// default recording endpoint (with PulseAudio behind Wine, a null sink's monitor); the loopback
// open is only checked to fail cleanly or work. The children are copies of this executable
// started with a filter that runs only `SomCopia.Papel`.

#include "plataforma/som.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/pasta_temp.h"
#include "plataforma/sistema.h"
#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kVarPapel = L"VOQ_TESTE_SOM_PAPEL";
constexpr const wchar_t* kVarArquivo = L"VOQ_TESTE_SOM_ARQUIVO";
constexpr const char* kFiltro = "--gtest_filter=SomCopia.Papel";
constexpr size_t kBytes = 3840 * 50;

std::wstring variavel(const wchar_t* nome) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(nome, buf, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : L"";
}

bool sobWine() {
    return procurarFuncao(L"ntdll.dll", "wine_get_version") != nullptr;
}

uint8_t byteDe(size_t i) {
    return static_cast<uint8_t>(i * 13 + 5);
}

// What a copy does, by its role:
//   ler     reads kBytes from its standard input and writes "<count> <mismatches>" to the file
//   espera  sleeps 60 s without reading (the test kills it long before)
TEST(SomCopia, Papel) {
    const std::wstring p = variavel(kVarPapel);
    if (p.empty()) GTEST_SKIP() << "só roda numa cópia iniciada pelos testes abaixo";
    if (p == L"ler") {
        HANDLE entrada = GetStdHandle(STD_INPUT_HANDLE);
        std::vector<uint8_t> buf(65536);
        size_t total = 0, errados = 0;
        while (total < kBytes) {
            DWORD n = 0;
            if (!ReadFile(entrada, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) break;
            for (DWORD i = 0; i < n; ++i)
                if (buf[i] != byteDe(total + i)) ++errados;
            total += n;
        }
        std::ofstream(std::filesystem::path(variavel(kVarArquivo) + L".tmp")) << total << " " << errados;
        MoveFileW((variavel(kVarArquivo) + L".tmp").c_str(), variavel(kVarArquivo).c_str());
    } else if (p == L"espera") {
        Sleep(60000);
    }
}

Resultado<std::unique_ptr<FilhoComEntrada>> copia(const wchar_t* papel) {
    SetEnvironmentVariableW(kVarPapel, papel);
    auto r = abrirComEntrada(caminhoDoExecutavel(), {kFiltro});
    SetEnvironmentVariableW(kVarPapel, nullptr);
    return r;
}

TEST(SomFilho, EntradaChegaInteiraAoFilho) {
    const teste::PastaTemp pasta{"voq-som"};
    const std::wstring arquivo = (pasta / "som.txt").wstring();
    SetEnvironmentVariableW(kVarArquivo, arquivo.c_str());
    auto f = copia(L"ler");
    SetEnvironmentVariableW(kVarArquivo, nullptr);
    ASSERT_TRUE(f) << f.erro().texto();
    std::vector<uint8_t> dados(kBytes);
    for (size_t i = 0; i < dados.size(); ++i)
        dados[i] = byteDe(i);
    ASSERT_FALSE((*f)->escrever(dados));
    for (int i = 0; i < 3000 && GetFileAttributesW(arquivo.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(20);
    (*f)->matar();
    std::ifstream in{std::filesystem::path(arquivo)};
    size_t total = 0, errados = 1;
    in >> total >> errados;
    EXPECT_EQ(total, kBytes);
    EXPECT_EQ(errados, 0u);
}

TEST(SomFilho, EscritaFalhaQuandoOFilhoAcabaOuEInterrompido) {
    // A child that ends at once: the writes fail, naming the call.
    wchar_t sistema[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sistema, MAX_PATH);
    auto f = abrirComEntrada(paraUtf8(std::wstring(sistema, n)) + "\\cmd.exe", {"/c", "exit"});
    ASSERT_TRUE(f) << f.erro().texto();
    Erro falha;
    for (int i = 0; i < 3000 && !falha; ++i) {
        falha = (*f)->escrever(std::vector<uint8_t>(3840));
        if (!falha) Sleep(20);
    }
    EXPECT_EQ(falha.texto().rfind("WriteFile: ", 0), 0u) << falha.texto();
    (*f)->matar();

    // A child that never reads: a write blocked on the full pipe is let go by interromper.
    auto g = copia(L"espera");
    ASSERT_TRUE(g) << g.erro().texto();
    std::atomic<bool> terminou{false};
    Erro erro;
    std::thread t([&] {
        erro = (*g)->escrever(std::vector<uint8_t>(1 << 22));
        terminou = true;
    });
    Sleep(100);
    EXPECT_FALSE(terminou);
    (*g)->interromper();
    t.join();
    EXPECT_TRUE(erro);
    (*g)->matar();

    EXPECT_FALSE(abrirComEntrada("C:\\nao-existe\\voq-ffmpeg.exe", {}));
}

// Wine: the default recording endpoint instead of the loopback of the default playback one.
TEST(SomWasapi, CapturaDaGravacaoPadraoSemLoopbackNoWine) {
    auto aberta = abrirCaptura(Origem::gravacaoPadrao);
    if (!aberta && aberta.erro().texto().rfind("IMMDeviceEnumerator::GetDefaultAudioEndpoint", 0) == 0)
        GTEST_SKIP() << "sem dispositivo de gravação (nenhum PulseAudio atrás do Wine): "
                     << aberta.erro().texto();
    ASSERT_TRUE(aberta) << aberta.erro().texto();
    Captura& c = **aberta;
    EXPECT_FALSE(c.id().empty());
    ASSERT_FALSE(c.iniciar());
    size_t quadros = 0;
    const auto fim = std::chrono::steady_clock::now() + 5s;
    while (quadros < 4800 && std::chrono::steady_clock::now() < fim) {
        Sleep(5);
        for (;;) {
            auto b = c.proximo();
            ASSERT_TRUE(b) << b.erro().texto();
            if (b->quadros == 0) break;
            if (!b->silencioso) {
                ASSERT_NE(b->dados, nullptr);
            }
            quadros += b->quadros;
        }
    }
    EXPECT_GE(quadros, 4800u);  // 100 ms of frames, silent or not, within the wait
    auto padrao = c.idPadrao();
    ASSERT_TRUE(padrao) << padrao.erro().texto();
    EXPECT_EQ(*padrao, c.id());
    c.parar();
}

TEST(SomWasapi, LoopbackDaReproducaoPadraoAbreOuFalhaComAChamada) {
    // Real Windows opens it; Wine either refuses it or has no playback device. Either way the
    // outcome is an error that names the failing call, and nothing stays open.
    auto aberta = abrirCaptura(Origem::somDoSistema);
    if (aberta) {
        EXPECT_FALSE((*aberta)->id().empty());
        EXPECT_FALSE((*aberta)->iniciar());
        (*aberta)->parar();
    } else {
        std::cout << "loopback: " << aberta.erro().texto() << (sobWine() ? " (Wine)" : "") << "\n";
        EXPECT_NE(aberta.erro().texto().find(": 0x"), std::string::npos) << aberta.erro().texto();
    }
}

}  // namespace
}  // namespace voq::plataforma
