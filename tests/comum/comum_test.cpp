#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "comum/base64.h"
#include "comum/contexto.h"
#include "comum/fila.h"
#include "comum/json.h"
#include "comum/log.h"
#include "comum/segredo.h"
#include "comum/sinal.h"
#include "comum/tarefas.h"
#include "comum/tempo.h"

using namespace voq;
using namespace std::chrono_literals;

TEST(Base64, UrlSemPreenchimentoIdaEVolta) {
    struct Caso {
        std::string bytes, texto;
    } casos[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (auto& c : casos) {
        EXPECT_EQ(base64url(c.bytes), c.texto);
        auto d = deBase64url(c.texto);
        ASSERT_TRUE(d) << c.texto;
        EXPECT_EQ(*d, c.bytes);
    }
}

TEST(Base64, UrlEstritoRecusa) {
    // Padding, the standard alphabet, white space and impossible lengths are all failures.
    for (const char* t : {"Zg==", "Zm8=", "+/8", "Zm 9v", "Zm9v\n", "Z", "Zm9vY", "Zm9v%"})
        EXPECT_FALSE(deBase64url(t)) << t;
}

TEST(Base64, PadraoComPreenchimento) {
    EXPECT_EQ(base64(std::string("\xfb\xff")), "+/8=");
    EXPECT_EQ(base64(std::string("f")), "Zg==");
    EXPECT_EQ(*deBase64("Zg=="), "f");
    EXPECT_EQ(*deBase64("+/8="), "\xfb\xff");
    for (const char* t : {"Zg", "Zg=", "Z===", "-_8=", "Zg==Zg=="})
        EXPECT_FALSE(deBase64(t)) << t;
}

TEST(Json, MembroSemDiferencaDeCaixaEUltimoVale) {
    auto j = analisarJson(R"({"ID":"a","Token":"t","id":"b","x":1})");
    ASSERT_TRUE(j);
    std::string id, token, nada = "fica";
    EXPECT_FALSE(lerTexto(*j, "id", id));
    EXPECT_FALSE(lerTexto(*j, "TOKEN", token));
    EXPECT_FALSE(lerTexto(*j, "ausente", nada));
    EXPECT_EQ(id, "b");
    EXPECT_EQ(token, "t");
    EXPECT_EQ(nada, "fica");
    std::string x;
    EXPECT_TRUE(lerTexto(*j, "x", x)) << "a number is not text";
}

TEST(Json, TiposEEntradaRuim) {
    auto j = analisarJson(R"({"v":3,"f":2.0,"m":1.5,"b":true,"grande":18446744073709551615})");
    ASSERT_TRUE(j);
    int64_t v = 0, f = 0, m = 0, g = 0;
    bool b = false;
    EXPECT_FALSE(lerInteiro(*j, "v", v));
    EXPECT_FALSE(lerInteiro(*j, "f", f));
    EXPECT_TRUE(lerInteiro(*j, "m", m));
    EXPECT_TRUE(lerInteiro(*j, "grande", g));
    EXPECT_FALSE(lerLogico(*j, "b", b));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(f, 2);
    EXPECT_TRUE(b);
    for (std::string ruim :
         {std::string("{"), std::string("{\"a\":\"\xff\"}"), std::string(""), std::string(100000, '[')})
        EXPECT_FALSE(analisarJson(ruim)) << ruim.substr(0, 10);
    // Members keep their insertion order and the output is compact.
    Json o = objeto({{"t", "oi"}, {"nome", "pc"}, {"v", 0}});
    EXPECT_EQ(compacto(o), R"({"t":"oi","nome":"pc","v":0})");
}

TEST(Contexto, CancelarChegaAosFilhosEAvisos) {
    auto raiz = Contexto::raiz();
    auto f = raiz->filho();
    auto neto = f->filho();
    std::atomic<int> avisos = 0;
    neto->aoTerminar([&] { avisos++; });
    EXPECT_FALSE(neto->cancelado());
    EXPECT_FALSE(neto->erro());
    f->cancelar();
    EXPECT_TRUE(neto->cancelado());
    EXPECT_EQ(neto->erro().texto(), "context canceled");
    EXPECT_FALSE(raiz->cancelado());
    EXPECT_EQ(avisos, 1);
    // A callback registered after the end runs at once.
    neto->aoTerminar([&] { avisos++; });
    EXPECT_EQ(avisos, 2);
}

TEST(Contexto, PrazoEDormir) {
    auto raiz = Contexto::raiz();
    auto c = raiz->comPrazo(30ms);
    EXPECT_TRUE(c->esperarPor(5s));
    EXPECT_EQ(c->erro().texto(), "context deadline exceeded");
    // A child inherits the parent's reason.
    EXPECT_EQ(c->filho()->erro().texto(), "context deadline exceeded");
    EXPECT_TRUE(dormir(raiz, 1ms));
    auto d = raiz->filho();
    std::thread t([&] { d->cancelar(); });
    EXPECT_FALSE(dormir(d, 60s));
    t.join();
}

TEST(Fila, CapacidadeEsperaEFechamento) {
    Fila<int> q(2);
    EXPECT_TRUE(q.oferecer(1));
    EXPECT_TRUE(q.oferecer(2));
    EXPECT_FALSE(q.oferecer(3)) << "full: dropped without waiting";
    EXPECT_FALSE(q.oferecerPor(3, 10ms));
    auto ctx = Contexto::raiz()->filho();
    EXPECT_EQ(q.tirar(ctx), 1);
    EXPECT_EQ(q.tirar(ctx), 2);
    EXPECT_FALSE(q.tirar(ctx, std::chrono::steady_clock::now() + 10ms)) << "deadline";
    std::thread t([&] { ctx->cancelar(); });
    EXPECT_FALSE(q.tirar(ctx)) << "context end wakes the taker";
    t.join();
    std::thread p([&] { q.oferecerPor(7, 5s); });
    EXPECT_EQ(q.tirar(Contexto::raiz()), 7);
    p.join();
    q.fechar();
    EXPECT_FALSE(q.oferecer(1));
    EXPECT_FALSE(q.tirar(Contexto::raiz()));
}

TEST(Sinal, MuitosEsperam) {
    Sinal s;
    std::atomic<int> viram = 0;
    std::vector<std::thread> fios;
    for (int i = 0; i < 4; i++)
        fios.emplace_back([&] {
            s.esperar();
            viram++;
        });
    EXPECT_FALSE(s.esperarPor(1ms));
    s.levantar();
    for (auto& f : fios)
        f.join();
    EXPECT_EQ(viram, 4);
    auto ctx = Contexto::raiz()->filho();
    Sinal outro;
    ctx->cancelar();
    EXPECT_FALSE(outro.esperar(ctx));
}

TEST(Segredo, TamanhosEAlfabeto) {
    std::regex alfabeto("^[A-Za-z0-9_-]*$");
    for (auto [n, len] : {std::pair{9, 12}, {12, 16}, {32, 43}}) {
        std::string s = segredo(n);
        EXPECT_EQ(s.size(), size_t(len));
        EXPECT_TRUE(std::regex_match(s, alfabeto)) << s;
    }
    EXPECT_NE(segredo(32), segredo(32));
}

TEST(Tempo, Rfc3339NanoSemZerosFinais) {
#ifndef _WIN32
    setenv("TZ", "America/Sao_Paulo", 1);
#else
    _putenv("TZ=BRT3");
#endif
    tzset();
    using namespace std::chrono;
    // 2026-12-30T05:41:35 UTC.
    Instante base{seconds(1798609295)};
    EXPECT_EQ(rfc3339Nano(base), "2026-12-30T02:41:35-03:00");
    EXPECT_EQ(rfc3339Nano(base + nanoseconds(500000000)), "2026-12-30T02:41:35.5-03:00");
    EXPECT_EQ(rfc3339Nano(base + nanoseconds(123456789)), "2026-12-30T02:41:35.123456789-03:00");
    EXPECT_EQ(rfc3339Nano(base + nanoseconds(1000)), "2026-12-30T02:41:35.000001-03:00");
#ifndef _WIN32
    setenv("TZ", "UTC", 1);
#else
    _putenv("TZ=UTC0");
#endif
    tzset();
    EXPECT_EQ(rfc3339Nano(base), "2026-12-30T05:41:35Z");
}

TEST(Tempo, RelogioSubstituivel) {
    Instante fixo{std::chrono::seconds(1000)};
    fixarRelogio([&] { return fixo; });
    EXPECT_EQ(agora(), fixo);
    fixarRelogio({});
    EXPECT_NE(agora(), fixo);
}

namespace voq {
namespace {

// A group's task that throws ends alone: its error is logged under the task's name and the
// group's other tasks run on.
TEST(Grupo, TarefaQueLancaTerminaSozinhaNoLog) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    redirecionarLog(f);
    std::atomic<int> feitas{0};
    {
        Grupo g;
        g.iniciar([] { throw std::runtime_error("Too many open files"); }, "ponto de encontro");
        g.iniciar([] { throw std::bad_alloc(); }, "sessão");
        g.iniciar([&] { feitas++; });
    }
    redirecionarLog(nullptr);
    std::rewind(f);
    std::string log(4096, '\0');
    log.resize(std::fread(log.data(), 1, log.size(), f));
    std::fclose(f);
    EXPECT_EQ(feitas, 1);
    EXPECT_NE(log.find(" ponto de encontro: Too many open files\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" sessão: sem memória\n"), std::string::npos) << log;
}

// Notes the end of the thread it was first touched on: thread-local objects are destroyed after
// the thread's function has returned, so by then the group has marked the task ended.
struct FimDoFio {
    Sinal* fim = nullptr;
    ~FimDoFio() {
        if (fim) fim->levantar();
    }
};
thread_local FimDoFio fimDoFio;

// A long-lived group fed one short task after another holds only the running one: each start
// joins the tasks that have ended.
TEST(Grupo, ColheAsTarefasAcabadas) {
    Grupo g;
    for (int i = 0; i < 200; i++) {
        Sinal fim;
        ASSERT_TRUE(g.iniciar([&] { fimDoFio.fim = &fim; }));
        ASSERT_TRUE(fim.esperarPor(10s)) << i;
        ASSERT_TRUE(g.iniciar([] {}));
        EXPECT_EQ(g.tamanho(), 1u) << i;
        EXPECT_TRUE(g.esperarAte(std::chrono::steady_clock::now() + 10s).empty());
        EXPECT_EQ(g.tamanho(), 0u);
    }
}

// What a task captured goes on the thread that joins the task, never on the task's own thread
// (where dropping the last reference to the group's owner would make it join itself).
TEST(Grupo, OQueATarefaLevaVaiNoFioQueAJunta) {
    std::thread::id onde;
    {
        Grupo g;
        std::shared_ptr<int> preso(new int(0), [&](int* p) {
            onde = std::this_thread::get_id();
            delete p;
        });
        g.iniciar([preso] {});
        preso.reset();
    }
    EXPECT_EQ(onde, std::this_thread::get_id());
}

// A stop waits for the tasks until its deadline and names those still running; a closed group
// starts nothing more, and its destruction joins what is left.
TEST(Grupo, EsperaComPrazoEFecha) {
    Sinal solta;
    std::atomic<bool> rodou{false};
    {
        Grupo g;
        g.iniciar([] {}, "curta");
        g.iniciar([&] { solta.esperarPor(10s); }, "presa");
        EXPECT_EQ(g.esperarAte(std::chrono::steady_clock::now() + 50ms), std::vector<std::string>{"presa"});
        g.fechar();
        EXPECT_FALSE(g.iniciar([&] { rodou = true; }, "tardia"));
        solta.levantar();
    }
    EXPECT_FALSE(rodou);
}

// An exception that escapes a thread leaves its type and text in the log before the abort.
TEST(LogDeath, ExcecaoNaoTratadaFicaNoLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            registrarTerminoNoLog();
            std::thread([] { throw std::runtime_error("Too many open files"); }).join();
        },
        "erro fatal, o programa vai terminar: exceção não tratada std::runtime_error: Too many open files");
    EXPECT_DEATH(
        {
            registrarTerminoNoLog();
            std::terminate();
        },
        "erro fatal, o programa vai terminar: std::terminate sem exceção");
}

}  // namespace
}  // namespace voq
