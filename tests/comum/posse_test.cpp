#include <gtest/gtest.h>

#include "comum/posse.h"

namespace voq {
namespace {

int liberados = 0;
struct Coisa {
    int refs = 1;
    unsigned long Release() {  // the shape of a COM object's release
        ++liberados;
        return static_cast<unsigned long>(--refs);
    }
};
int liberarCoisa(Coisa* c) {  // the shape of a C library's release (its result is dropped)
    ++liberados;
    delete c;
    return 0;
}
// A C call that hands a new object back through an out-parameter.
void criar(Coisa** saidaC) {
    *saidaC = new Coisa;
}
// The shapes of Win32: a HANDLE (void*) and its CloseHandle, a call that hands one back through
// a HANDLE*, and QueryInterface's void** out-parameter for a typed interface.
int fecharAlca(void* h) {
    ++liberados;
    delete static_cast<int*>(h);
    return 1;
}
int abrirAlca(void** h) {
    *h = new int(7);
    return 1;
}
long consultar(void** p) {
    *p = new Coisa;
    return 0;
}

TEST(Posse, LiberaUmaVezPorFuncaoOuMembroENuncaONulo) {
    liberados = 0;
    {
        Posse<Coisa, liberarCoisa> a{new Coisa};
        Posse<Coisa, liberarCoisa> nulo;
        Posse<Coisa, liberarCoisa> movido = std::move(a);
        EXPECT_EQ(liberados, 0);
    }
    EXPECT_EQ(liberados, 1);

    Coisa com;
    { Posse<Coisa, &Coisa::Release> c{&com}; }
    EXPECT_EQ(liberados, 2);
    EXPECT_EQ(com.refs, 0);

    // saida releases what was held before the call writes the new one in.
    Posse<Coisa, liberarCoisa> p{new Coisa};
    criar(saida(p));
    EXPECT_EQ(liberados, 3);
    ASSERT_NE(p, nullptr);
    p.reset();
    EXPECT_EQ(liberados, 4);
}

TEST(Posse, SaidaParaAlcaVoidEParaChamadaComVoid) {
    liberados = 0;
    {
        Posse<void, fecharAlca> h;
        ASSERT_EQ(abrirAlca(saida(h)), 1);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(*static_cast<int*>(h.get()), 7);
    }
    EXPECT_EQ(liberados, 1);
    {
        Posse<Coisa, liberarCoisa> c;
        EXPECT_EQ(consultar(saida(c)), 0);
        ASSERT_NE(c, nullptr);
    }
    EXPECT_EQ(liberados, 2);
}

}  // namespace
}  // namespace voq
