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

}  // namespace
}  // namespace voq
