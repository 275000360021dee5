#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comum/retorno.h"

namespace voq {
namespace {

// What a handler does to its own Retorno while it runs. Each time it also reads what it
// captured afterwards: if the call ran on the stored handler instead of its own reference, the
// change would have destroyed it mid-call (the sanitizer build reports the read).
TEST(Retorno, HandlerQueMexeNoProprioRetornoDuranteAChamada) {
    struct Caso {
        const char* nome;
        void (*durante)(Retorno<void(int)>&, std::vector<int>&);
        std::vector<int> depoisDeDuas;  // what two calls in a row leave behind
    } casos[] = {
        {"limpa a si mesmo", [](Retorno<void(int)>& r, std::vector<int>&) { r.limpar(); }, {1}},
        {"troca por outro",
         [](Retorno<void(int)>& r, std::vector<int>& v) { r.definir([&v](int x) { v.push_back(100 + x); }); },
         {1, 102}},
        // Calling and setting from inside must not wait for a lock the call itself holds.
        {"chama de novo por dentro",
         [](Retorno<void(int)>& r, std::vector<int>& v) {
             if (v.size() == 1) r.chamar(-1);
         },
         {1, -1, 2}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        Retorno<void(int)> r;
        std::vector<int> visto;
        auto capturado = std::make_shared<std::string>(64, 'x');
        r.definir([&r, &visto, &c, capturado](int x) {
            visto.push_back(x);
            c.durante(r, visto);
            EXPECT_EQ(capturado->size(), 64u);
        });
        std::weak_ptr<std::string> fraco = capturado;
        capturado.reset();
        EXPECT_TRUE(r.chamar(1));
        r.chamar(2);
        EXPECT_EQ(visto, c.depoisDeDuas);
        r.limpar();
        EXPECT_TRUE(fraco.expired()) << "the handler outlived its clearing";
        EXPECT_FALSE(r.chamar(3));
    }
}

// The owner of the Retorno goes away from inside the handler (a connection closed by its own
// callback): the call finishes on its reference, and the handler is let go right after it.
TEST(Retorno, DonoDestruidoDentroDaChamada) {
    struct Dono {
        Retorno<void()> aoFim;
    };
    auto dono = std::make_unique<Dono>();
    auto vivo = std::make_shared<int>(7);
    std::weak_ptr<int> fraco = vivo;
    int lido = 0;
    dono->aoFim.definir([&dono, &lido, vivo] {
        dono.reset();
        lido = *vivo;
    });
    vivo.reset();
    Dono* d = dono.get();
    EXPECT_TRUE(d->aoFim.chamar());
    EXPECT_EQ(dono, nullptr);
    EXPECT_EQ(lido, 7);
    EXPECT_TRUE(fraco.expired());
}

// A handler taken with pegar() or tirar() is the one of that moment: replacing or clearing the
// Retorno afterwards changes neither what the Chamada runs nor keeps its captures alive past it.
// tirar() also leaves the Retorno empty, and a handler set during that call stays set.
TEST(Retorno, ChamadaGuardaOHandlerDoMomento) {
    Retorno<void(const std::string&)> r;
    std::vector<std::string> visto;
    auto captura = std::make_shared<int>(0);
    std::weak_ptr<int> fraco = captura;
    r.definir([&visto, captura](const std::string& s) { visto.push_back("velho " + s); });
    captura.reset();

    auto pega = r.pegar();
    r.definir([&visto](const std::string& s) { visto.push_back("novo " + s); });
    EXPECT_FALSE(fraco.expired()) << "the Chamada lost its handler";
    EXPECT_TRUE(pega("pego"));
    pega = {};
    EXPECT_TRUE(fraco.expired());

    auto tira = r.tirar();
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.chamar("vazio"));
    r.definir([&](const std::string& s) {
        visto.push_back("outro " + s);
        EXPECT_TRUE(r.tirar()) << "the running handler was not the one set";
    });
    EXPECT_TRUE(tira("tirado"));
    EXPECT_TRUE(r.chamar("depois"));
    EXPECT_FALSE(r.chamar("fim"));
    EXPECT_FALSE(Retorno<void(const std::string&)>::Chamada{}("nada"));
    EXPECT_EQ(visto, (std::vector<std::string>{"velho pego", "novo tirado", "outro depois"}));
}

// Callers on several threads while another keeps setting and clearing: every call that reports a
// handler ran exactly one, on a live capture, and the last handler set is the one that stays.
TEST(Retorno, DefinirEChamarAoMesmoTempo) {
    Retorno<void(int)> r;
    std::atomic<int> rodaram{0}, finais{0};
    std::atomic<bool> fim{false};
    std::thread definidor([&] {
        for (int i = 0; i < 3000; ++i) {
            auto marca = std::make_shared<int>(i);
            if (i % 3 == 2)
                r.limpar();
            else
                r.definir([&rodaram, marca](int x) {
                    if (*marca >= 0 && x >= 0) rodaram.fetch_add(1, std::memory_order_relaxed);
                });
        }
        r.definir([&rodaram, &finais](int) {
            rodaram.fetch_add(1, std::memory_order_relaxed);
            finais.fetch_add(1);
        });
        fim = true;
    });
    std::vector<std::thread> chamadores;
    std::atomic<int> disseram{0};
    for (int t = 0; t < 4; ++t)
        chamadores.emplace_back([&] {
            while (!fim)
                if (r.chamar(1)) disseram.fetch_add(1, std::memory_order_relaxed);
        });
    definidor.join();
    for (auto& t : chamadores)
        t.join();
    EXPECT_EQ(rodaram.load(), disseram.load());
    const int antes = finais.load();
    EXPECT_TRUE(r.chamar(1));
    EXPECT_EQ(finais.load(), antes + 1);
}

}  // namespace
}  // namespace voq
