// Monitors, clipboard, keep-awake and lock of the Windows backend under Wine (one monitor).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "plataforma/clipboard.h"
#include "plataforma/energia.h"
#include "plataforma/telas.h"
#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/mesa.h"

namespace voq::plataforma {
namespace {

TEST(TelasWindows, SaidasDoPrimeiroAdaptador) {
    const std::vector<Tela> v = telasDoSistema();
    ASSERT_EQ(v.size(), 1u);  // Wine shows one monitor
    EXPECT_EQ(v[0], (Tela{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
}

// A hand-made COM object: the method is found by its position and gets the object first.
struct objetoFalso {
    void** tabela;
    int32_t base;
};
int32_t STDMETHODCALLTYPE somar(void* eu, int32_t a, int32_t* saida) {
    *saida = static_cast<objetoFalso*>(eu)->base + a;
    return a < 0 ? int32_t(0x80070057) : 1;  // E_INVALIDARG, S_FALSE
}

TEST(TelasWindows, MetodoPelaPosicaoNaTabela) {
    void* tabela[4] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(&somar)};
    objetoFalso o{tabela, 40};
    int32_t r = 0;
    EXPECT_EQ(metodo(&o, 3, int32_t(2), &r), 1);
    EXPECT_EQ(r, 42);
    EXPECT_LT(metodo(&o, 3, int32_t(-1), &r), 0);
}

TEST(ClipboardWindows, TextoIdaEVoltaComNumeroDeSequencia) {
    const uint32_t antes = sequenciaClipboard();
    int avisos = 0;
    uint32_t noAviso = 0;
    const std::string texto = "olá ✓ 😀\r\nfim";
    ASSERT_TRUE(escreverClipboard(texto, [&] {
        avisos++;
        noAviso = sequenciaClipboard();
    }));
    EXPECT_EQ(avisos, 1);
    EXPECT_EQ(noAviso, antes);  // noted before the clipboard changed
    EXPECT_NE(sequenciaClipboard(), antes);
    EXPECT_EQ(lerTextoDoClipboard(), texto);

    // A text with a NUL cannot be put there; nothing changes.
    const uint32_t depois = sequenciaClipboard();
    EXPECT_FALSE(escreverClipboard(std::string("a\0b", 3), [&] { avisos++; }));
    EXPECT_EQ(avisos, 1);
    EXPECT_EQ(sequenciaClipboard(), depois);
    EXPECT_EQ(lerTextoDoClipboard(), texto);

    // No text on the clipboard reads as empty.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(lerTextoDoClipboard(), "");
}

TEST(EnergiaWindows, RenovarEBloquear) {
    auto t = acordarTela();
    ASSERT_TRUE(t);
    t->renovar();
    t->renovar();
    // Wine does not implement LockWorkStation: the refusal path.
    if (procurarFuncao(L"ntdll.dll", "wine_get_version")) {
        EXPECT_FALSE(bloquearSessao());
    }
}

}  // namespace
}  // namespace voq::plataforma
