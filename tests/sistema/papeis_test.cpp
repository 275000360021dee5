// Command words and the options of `servir`, run against the built executable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apoio/pasta_temp.h"
#include "comum/log.h"
#include "processo.h"
#include "sistema/opcoes.h"
#include "sistema/servir.h"

using namespace voq;
using teste::exe;
using teste::rodar;
namespace fs = std::filesystem;

TEST(Papeis, PalavrasEOpcoes) {
    const teste::PastaTemp temp{"voq-sistema"};
    const fs::path tmp = temp.caminho();
    std::string nova = (tmp / "nao-criada").string();
    struct Caso {
        std::vector<std::string> args;
        int codigo;
        std::string noErro;  // text expected on standard error
    } casos[] = {
        {{"Servir"}, 1, "comando desconhecido"},
        {{"qualquer"}, 1, "comando desconhecido"},
        {{"servir", "-nada"}, 2, "pasta de dados"},
        {{"servir", "-dados", nova, "-nada=1"}, 2, "flag provided but not defined: -nada"},
        {{"servir", "-porta"}, 2, "flag needs an argument"},
        {{"servir", "---dev=x"}, 2, "bad flag syntax"},
        {{"servir", "-h"}, 0, "teste: endereço local do ponto de encontro"},
        {{"servir", "--help", "-nada"}, 0, "porta da janela (default \"7820\")"},
    };
    for (auto& c : casos) {
        std::vector<std::string> a{exe()};
        a.insert(a.end(), c.args.begin(), c.args.end());
        auto s = rodar(a);
        EXPECT_EQ(s.codigo, c.codigo) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(s.erro.find(c.noErro), std::string::npos) << s.erro;
    }
    EXPECT_FALSE(fs::exists(nova)) << "a refused command line must not open the store";
}

TEST(Papeis, SemPalavraEJanela) {
    auto semPalavra = rodar({exe()});
    auto janela = rodar({exe(), "janela"});
    EXPECT_EQ(semPalavra.codigo, janela.codigo);
    EXPECT_EQ(semPalavra.erro, janela.erro);
    EXPECT_EQ(semPalavra.erro.find("comando desconhecido"), std::string::npos);
}

TEST(Papeis, PastaDeDadosPadrao) {
    // Without ProgramData, the system's place for a service's state (created 0700 by the store).
    auto sem = rodar({exe(), "servir", "-h"}, {"ProgramData="});
    EXPECT_NE(sem.erro.find("(default \"/var/lib/voq-pelumo\")"), std::string::npos) << sem.erro;
    auto com = rodar({exe(), "servir", "-h"}, {"ProgramData=/dados"});
    EXPECT_NE(com.erro.find("(default \"/dados/VOQ Pelumo\")"), std::string::npos) << com.erro;
}

TEST(Papeis, AnaliseDeOpcoes) {
    auto a = sistema::analisarOpcoesServir(
        {"--dados=/x", "-dev", "http://localhost:1", "-porta=9000", "resto", "-nada"}, "p");
    ASSERT_EQ(a.fim, sistema::AnaliseOpcoes::kSeguir);
    EXPECT_EQ(a.opcoes.dados, "/x");
    EXPECT_EQ(a.opcoes.dev, "http://localhost:1");
    EXPECT_EQ(a.opcoes.porta, "9000");
    auto b = sistema::analisarOpcoesServir({"-porta=", "--", "-nada"}, "p");
    ASSERT_EQ(b.fim, sistema::AnaliseOpcoes::kSeguir);
    EXPECT_EQ(b.opcoes.porta, "");
    EXPECT_EQ(b.opcoes.dados, "p");
}

TEST(Papeis, ServirEmTesteNaoAbreRegistroEFalhaComPcJsonRuim) {
    const teste::PastaTemp temp{"voq-sistema"};
    const fs::path tmp = temp.caminho();
    fs::path dados = tmp / "a" / "b";
    // Test mode: the store is opened (folder created, mode 0700), no log file is made.
    auto s = rodar({exe(), "servir", "-dados", dados.string(), "-dev", "http://localhost:9", "-porta", "0"},
                   {}, 1.5);
    EXPECT_TRUE(fs::is_directory(dados));
    struct stat st {};
    ASSERT_EQ(stat(dados.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(dados / "registro.log"));
    // A state file that does not parse stops the start with the fatal line on standard error.
    std::ofstream(dados / "pc.json") << "{nada";
    auto r = rodar({exe(), "servir", "-dados", dados.string(), "-dev", "http://localhost:9"});
    EXPECT_EQ(r.codigo, 1);
    EXPECT_NE(r.erro.find("pc.json ilegível: "), std::string::npos) << r.erro;
    EXPECT_FALSE(fs::exists(dados / "registro.log"));
}

TEST(Registro, LimiteDeCincoMiB) {
    const teste::PastaTemp temp{"voq-sistema"};
    const fs::path tmp = temp.caminho();
    for (auto [tamanho, esvazia] : {std::pair{5242880LL, false}, {5242881LL, true}}) {
        fs::path f = tmp / "registro.log";
        { std::ofstream(f, std::ios::binary) << std::string(size_t(tamanho), 'x'); }
        sistema::abrirRegistro(tmp.string());
        EXPECT_EQ(fs::file_size(f), esvazia ? 0u : std::uintmax_t(tamanho)) << tamanho;
        // New lines follow what was kept.
        logar("linha nova");
        EXPECT_GT(fs::file_size(f), esvazia ? 0u : std::uintmax_t(tamanho));
        redirecionarLog(nullptr);
        fs::remove(f);
    }
    // A fresh log file is created with mode 0600.
    sistema::abrirRegistro(tmp.string());
    struct stat st {};
    ASSERT_EQ(stat((tmp / "registro.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
