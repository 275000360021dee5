// Downloads on a "baixar" channel, through the fake channel.

#include <sys/stat.h>

#include <thread>

#include "apoio.h"

namespace voq::teste {
namespace {

using namespace std::chrono_literals;

class Baixar : public ComPasta {
  protected:
    // Runs baixar in its own thread, as the engine does.
    void iniciar() {
        fio = std::thread([this] { arquivos::baixar(sessao, canal, est, "Celular da Ana", amb); });
    }
    void TearDown() override {
        canal->fecharDoOutroLado();
        if (fio.joinable()) fio.join();
        ComPasta::TearDown();
    }
    size_t bytesEnviados() const { return canal->binarios().size(); }

    Ctx sessao = Contexto::raiz();
    std::shared_ptr<CanalFalso> canal = std::make_shared<CanalFalso>("baixar");
    std::thread fio;
};

bool temTexto(const std::vector<Enviada>& v, const std::string& t) {
    for (auto& m : v)
        if (!m.binario && m.dados == t) return true;
    return false;
}

TEST_F(Baixar, ArquivoComContraPressao) {
    // 10 MiB + 1 byte: the last piece is short.
    const std::string conteudo = aleatorio(10 * 1024 * 1024 + 1, 7);
    const fs::path p = casa / "Downloads" / "vídeo.bin";
    gravar(p, conteudo);
    canal->reter = true;
    amb.reverificar = 1h;  // only the low event may wake the sender here
    // The path comes before the download listens: the channel holds it.
    canal->texto((casa / "Downloads" / "." / "vídeo.bin").string());
    iniciar();

    // The sender stops once more than 4 MiB wait in the channel.
    ASSERT_TRUE(canal->esperarQue([](auto& v) {
        size_t n = 0;
        for (auto& m : v)
            n += m.binario ? m.dados.size() : 0;
        return n > arquivos::kLimiteAlto;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(bytesEnviados(), arquivos::kLimiteAlto + arquivos::kPedaco);
    EXPECT_FALSE(temTexto(canal->enviadas(), R"({"fim":true})"));

    // Each drain with its low event lets the next 4 MiB through, until the end.
    while (!temTexto(canal->enviadas(), R"({"fim":true})")) {
        const size_t antes = bytesEnviados();
        canal->escoar();
        ASSERT_TRUE(canal->esperarQue([&](auto& v) {
            size_t n = 0;
            for (auto& m : v)
                n += m.binario ? m.dados.size() : 0;
            return n > antes || temTexto(v, R"({"fim":true})");
        }));
    }
    EXPECT_LE(canal->maiorEmEspera, arquivos::kLimiteAlto + arquivos::kPedaco);
    EXPECT_EQ(canal->limiteBaixo, arquivos::kLimiteBaixo);

    auto msgs = canal->enviadas();
    ASSERT_FALSE(msgs[0].binario);
    EXPECT_EQ(json(msgs[0].dados), json(R"({"nome":"vídeo.bin","bytes":10485761})"));
    EXPECT_EQ(msgs.back().dados, R"({"fim":true})");
    for (size_t i = 1; i + 2 < msgs.size(); ++i)
        ASSERT_EQ(msgs[i].dados.size(), arquivos::kPedaco) << i;
    EXPECT_EQ(msgs[msgs.size() - 2].dados.size(), conteudo.size() % arquivos::kPedaco);
    EXPECT_TRUE(canal->binarios() == conteudo);
    EXPECT_EQ(historico(),
              (std::vector<std::pair<std::string, std::string>>{{"baixou vídeo.bin", "Celular da Ana"}}));

    // After "fim" the download waits for the controller to close the channel.
    canal->texto("mais uma mensagem");  // ignored
    canal->fecharDoOutroLado();
    fio.join();
    EXPECT_EQ(canal->enviadas().size(), msgs.size());
}

TEST_F(Baixar, ReverificaSemEventoDeBaixa) {
    const std::string conteudo = aleatorio(6 * 1024 * 1024, 3);
    gravar(raiz / "a.bin", conteudo);
    canal->reter = true;
    amb.reverificar = 5ms;
    iniciar();
    canal->texto((raiz / "a.bin").string());
    // The queue empties without any low event; the recheck alone must find room again.
    while (!temTexto(canal->enviadas(), R"({"fim":true})")) {
        if (canal->emEspera() > arquivos::kLimiteAlto) canal->fixarEmEspera(0);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(canal->binarios() == conteudo);
}

TEST_F(Baixar, ArquivoVazioEPrimeiraMensagemBinaria) {
    gravar(raiz / "vazio", "");
    iniciar();
    canal->binario((raiz / "vazio").string());
    ASSERT_TRUE(canal->esperarMensagens(2));
    auto t = canal->textos();
    EXPECT_EQ(json(t[0]), json(R"({"nome":"vazio","bytes":0})"));
    EXPECT_EQ(t[1], R"({"fim":true})");
    EXPECT_TRUE(canal->binarios().empty());
}

TEST_F(Baixar, Recusas) {
    fs::create_directory(raiz / "pasta");
    ASSERT_EQ(mkfifo((raiz / "fila").c_str(), 0600), 0);
    struct {
        std::string caminho;
        const char* erro;
    } casos[] = {
        {(raiz / "pasta").string(), "não é um arquivo"},
        {(raiz / "fila").string(), "não é um arquivo"},  // must not block on the open
        {(raiz / "nao-existe").string(), "arquivo não encontrado"},
        {"relativo/a.txt", "caminho inválido"},
        {"", "caminho inválido"},
        {caminhoLongo(), "arquivo não encontrado"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.caminho.substr(0, 80));
        auto k = std::make_shared<CanalFalso>("baixar");
        std::thread t([&] { arquivos::baixar(sessao, k, est, "x", amb); });
        k->texto(c.caminho);
        ASSERT_TRUE(k->esperarMensagens(1));
        k->fecharDoOutroLado();
        t.join();
        auto m = k->enviadas();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(json(m[0].dados), objeto({{"erro", c.erro}}));
    }
    EXPECT_TRUE(historico().empty());

    // The Windows rules refuse a stream or UNC path as well.
    arquivos::Ambiente w = amb;
    w.estilo = plataforma::EstiloCaminho::windows;
    for (const char* p : {"C:\\a.txt:fluxo", "\\\\servidor\\c$\\a.txt", "C:"}) {
        auto k = std::make_shared<CanalFalso>("baixar");
        k->texto(p);
        std::thread t([&] { arquivos::baixar(sessao, k, est, "x", w); });
        ASSERT_TRUE(k->esperarMensagens(1));
        k->fecharDoOutroLado();
        t.join();
        EXPECT_EQ(k->textos(), (std::vector<std::string>{R"({"erro":"caminho inválido"})"}));
    }
}

TEST_F(Baixar, SemCaminhoFicaCalado) {
    amb.esperaCaminho = 20ms;
    arquivos::baixar(sessao, canal, est, "x", amb);  // returns by itself
    EXPECT_TRUE(canal->enviadas().empty());
}

TEST_F(Baixar, FimDaSessaoOuCanalNoMeio) {
    gravar(raiz / "grande", aleatorio(8 * 1024 * 1024, 1));
    for (bool fecharCanal : {false, true}) {
        SCOPED_TRACE(fecharCanal);
        auto k = std::make_shared<CanalFalso>("baixar");
        k->reter = true;
        amb.reverificar = 1h;
        Ctx s = Contexto::raiz();
        std::thread t([&] { arquivos::baixar(s, k, est, "x", amb); });
        k->texto((raiz / "grande").string());
        ASSERT_TRUE(k->esperarQue([](auto& v) { return v.size() > 10; }));
        if (fecharCanal)
            k->fecharDoOutroLado();
        else
            s->cancelar();
        t.join();
        EXPECT_FALSE(temTexto(k->enviadas(), R"({"fim":true})"));
    }
    // A session that ends before the path arrives: nothing at all.
    Ctx s = Contexto::raiz();
    s->cancelar();
    arquivos::baixar(s, canal, est, "x", amb);
    EXPECT_TRUE(canal->enviadas().empty());
}

}  // namespace
}  // namespace voq::teste
