// Uploads on an "enviar" channel, and the making of received files.

#include "apoio.h"

namespace voq::teste {
namespace {

class Enviar : public ComPasta {
  protected:
    void SetUp() override {
        ComPasta::SetUp();
        pasta = fs::path(amb.recebidos);
        arquivos::receber(sessao, canal, est, "Notebook", amb);
    }
    std::string cabecalho(const std::string& nome, int64_t bytes) {
        return compacto(objeto({{"nome", nome}, {"bytes", bytes}}));
    }
    // The texts sent since the last call.
    std::vector<std::string> novas() {
        auto t = canal->textos();
        std::vector<std::string> r(t.begin() + static_cast<long>(vistos), t.end());
        vistos = t.size();
        return r;
    }
    std::string salvo(const std::string& nome) {
        return compacto(objeto({{"salvo", (pasta / nome).string()}}));
    }

    Ctx sessao = Contexto::raiz();
    std::shared_ptr<CanalFalso> canal = std::make_shared<CanalFalso>("enviar");
    fs::path pasta;
    size_t vistos = 0;
};

using Lista = std::vector<std::string>;

TEST_F(Enviar, ArquivosEmSequenciaComNomesOcupados) {
    // The first file also creates the upload folder and its parent.
    fs::remove(casa / "Downloads");
    canal->texto(cabecalho("relatório.pdf", 5));
    EXPECT_EQ(novas(), Lista{R"({"pode":true})"});
    canal->binario("ab");
    canal->binario("cde");
    EXPECT_EQ(novas(), Lista{salvo("relatório.pdf")});
    EXPECT_EQ(lerTudo(pasta / "relatório.pdf"), "abcde");

    gravar(pasta / "relatório (1).pdf", "x");
    gravar(pasta / "relatório (2).pdf", "x");
    canal->texto(R"({"NOME":"relatório.pdf","Bytes":1})");  // keys in any letter case
    canal->binario("z");
    EXPECT_EQ(novas(), (Lista{R"({"pode":true})", salvo("relatório (3).pdf")}));

    gravar(pasta / "LEIAME", "x");
    canal->texto(cabecalho("LEIAME", 1));
    canal->binario("1");
    canal->texto(cabecalho("a/b:c.txt", 1));
    canal->binario("2");
    EXPECT_EQ(novas(),
              (Lista{R"({"pode":true})", salvo("LEIAME (1)"), R"({"pode":true})", salvo("a_b_c.txt")}));

    EXPECT_EQ(historico(), (std::vector<std::pair<std::string, std::string>>{
                               {"enviou relatório.pdf", "Notebook"},
                               {"enviou relatório (3).pdf", "Notebook"},
                               {"enviou LEIAME (1)", "Notebook"},
                               {"enviou a_b_c.txt", "Notebook"},
                           }));
}

TEST_F(Enviar, VazioSemPode) {
    canal->texto(cabecalho("vazio.txt", 0));
    EXPECT_EQ(novas(), Lista{salvo("vazio.txt")});
    EXPECT_TRUE(fs::is_regular_file(pasta / "vazio.txt"));
    EXPECT_EQ(fs::file_size(pasta / "vazio.txt"), 0u);
}

TEST_F(Enviar, ByteAMaisApagaOArquivo) {
    canal->texto(cabecalho("a.bin", 3));
    canal->binario("ab");
    canal->binario("cd");  // one byte too many
    EXPECT_EQ(novas(), (Lista{R"({"pode":true})", R"({"erro":"não consegui gravar"})"}));
    EXPECT_TRUE(nomes(pasta).empty());
    // Back to idle: the rest of that piece is ignored and a new header works.
    canal->binario("e");
    canal->texto(cabecalho("a.bin", 1));
    canal->binario("f");
    EXPECT_EQ(novas(), (Lista{R"({"pode":true})", salvo("a.bin")}));
    EXPECT_EQ(lerTudo(pasta / "a.bin"), "f");
}

TEST_F(Enviar, FimNoMeioNaoDeixaSobra) {
    canal->texto(cabecalho("parcial.bin", 10));
    canal->binario("12345");
    ASSERT_EQ(nomes(pasta), Lista{"parcial.bin"});
    canal->fecharDoOutroLado();
    EXPECT_TRUE(nomes(pasta).empty());
    EXPECT_TRUE(historico().empty());

    // The same when the session ends rather than the channel.
    auto k = std::make_shared<CanalFalso>("enviar");
    Ctx s = Contexto::raiz();
    arquivos::receber(s, k, est, "x", amb);
    k->texto(cabecalho("parcial.bin", 10));
    k->binario("123");
    s->cancelar();
    EXPECT_TRUE(nomes(pasta).empty());
    k->binario("4567890");  // after the end: ignored, nothing reappears
    k->texto(cabecalho("outro.bin", 0));
    EXPECT_TRUE(nomes(pasta).empty());
    EXPECT_EQ(k->textos(), Lista{R"({"pode":true})"});
}

TEST_F(Enviar, MensagensForaDeHoraECabecalhosRuins) {
    canal->binario("antes de qualquer cabeçalho");
    for (const char* c : {
             "não é JSON",
             "[]",
             R"({"nome":"a.txt","bytes":-1})",
             R"({"nome":"a.txt","bytes":1.5})",
             R"({"nome":"a.txt","bytes":"3"})",
             R"({"nome":"a.txt","bytes":1e30})",
             R"({"nome":"a.txt","bytes":99999999999999999999})",
             R"({"nome":7,"bytes":1})",
         })
        canal->texto(c);
    EXPECT_TRUE(novas().empty());
    EXPECT_FALSE(fs::exists(pasta));

    // Names that are refused, each with the error and no file.
    for (const std::string& nome : Lista{"", ". . .", "CON", "nul.", std::string(201, 'a')}) {
        SCOPED_TRACE(nome);
        canal->texto(cabecalho(nome, 1));
        EXPECT_EQ(novas(), Lista{R"({"erro":"nome de arquivo inválido"})"});
    }
    canal->texto(R"({"bytes":1})");  // no name at all
    EXPECT_EQ(novas(), Lista{R"({"erro":"nome de arquivo inválido"})"});

    // A huge announced size is accepted; the bytes decide. A header while receiving is ignored.
    canal->texto(cabecalho("grande.bin", INT64_MAX));
    canal->texto(cabecalho("outro.bin", 1));
    canal->binario("xyz");
    EXPECT_EQ(novas(), Lista{R"({"pode":true})"});
    EXPECT_EQ(nomes(pasta), Lista{"grande.bin"});
    canal->fecharDoOutroLado();
    EXPECT_TRUE(nomes(pasta).empty());
}

TEST_F(Enviar, PastaImpossivelEMilNomes) {
    // The upload folder's parent is a file.
    arquivos::Ambiente ruim = amb;
    gravar(raiz / "arquivo", "x");
    ruim.recebidos = (raiz / "arquivo" / "VOQ Pelumo").string();
    EXPECT_EQ(arquivos::criarRecebido("a.txt", ruim).erro().texto(), "não consegui criar a pasta");

    fs::create_directories(pasta);
    gravar(pasta / "x.txt", "");
    for (int i = 1; i <= 999; ++i)
        gravar(pasta / ("x (" + std::to_string(i) + ").txt"), "");
    EXPECT_EQ(arquivos::criarRecebido("x.txt", amb).erro().texto(), "não consegui gravar");
    fs::remove(pasta / "x (999).txt");
    auto r = arquivos::criarRecebido("x.txt", amb);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->nome, "x (999).txt");
    EXPECT_EQ(r->caminho, (pasta / "x (999).txt").string());
}

}  // namespace
}  // namespace voq::teste
