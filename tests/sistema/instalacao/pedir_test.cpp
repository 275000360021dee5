// The window's wait for the elevated run's result file.

#include <gtest/gtest.h>

#include <map>

#include "sistema/instalacao_passos.h"

using namespace voq;
using namespace voq::sistema;

namespace {

// The result file as it looks after each wait: none (absent) or its modification time and text.
struct Estado {
    std::optional<int64_t> t;
    std::string texto;
};

class AmbienteFalso : public AmbientePedido {
  public:
    plataforma::Elevacao elevacao{plataforma::Elevacao::iniciada, Erro(), nullptr};
    std::optional<Estado> antes;  // before the request
    std::vector<Estado> depois;   // after wait 1, 2, ...; the last one stays
    int recusaNaEspera = 0;       // recusadaDepois answers true from this wait on (0: never)
    int esperas = 0;
    std::string programa;

    plataforma::Elevacao elevar(const std::string& p) override {
        programa = p;
        auto e = elevacao;
        if (recusaNaEspera) e.recusadaDepois = [this] { return esperas >= recusaNaEspera; };
        return e;
    }
    std::optional<int64_t> modificacao(const std::string&) override {
        const Estado& e = atual();
        return e.t;
    }
    std::optional<std::string> ler(const std::string&) override { return atual().texto; }
    void esperar(std::chrono::milliseconds d) override {
        EXPECT_EQ(d, std::chrono::milliseconds(500));
        ++esperas;
    }

  private:
    Estado semArquivo_{};
    const Estado& atual() {
        if (esperas == 0) return antes ? *antes : semArquivo_;
        if (depois.empty()) return semArquivo_;
        return depois[std::min<size_t>(esperas - 1, depois.size() - 1)];
    }
};

}  // namespace

TEST(PedirInstalacao, Respostas) {
    const Estado velho{100, "A instalação falhou: antiga"};
    const Estado nada{};
    struct Caso {
        const char* nome;
        std::optional<Estado> antes;
        std::vector<Estado> depois;
        std::string erro;  // empty: success
        int esperas;
    } casos[] = {
        {"ok na terceira espera", std::nullopt, {nada, nada, {5, "ok"}}, "", 3},
        {"arquivo vazio é esperado",
         std::nullopt,
         {{5, ""}, {6, ""}, {7, "icacls.exe: exit status 5: x"}},
         "A instalação falhou: icacls.exe: exit status 5: x",
         3},
        {"arquivo antigo não é resposta", velho, {velho, velho, {101, "ok"}}, "", 3},
        {"arquivo antigo para sempre", velho, {velho}, "A instalação demorou demais. Tente de novo.", 180},
        {"nenhum arquivo", std::nullopt, {nada}, "A instalação demorou demais. Tente de novo.", 180},
        {"texto com espaços é um erro", std::nullopt, {{1, "ok\n"}}, "A instalação falhou: ok\n", 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        AmbienteFalso a;
        a.antes = c.antes;
        a.depois = c.depois;
        const Erro e = pedirInstalacao(a, "C:\\Program Files\\VOQ Pelumo\\instalacao.txt", "C:\\x\\voq.exe");
        EXPECT_EQ(e.texto(), c.erro);
        EXPECT_EQ(a.esperas, c.esperas);
        EXPECT_EQ(a.programa, "C:\\x\\voq.exe");
    }
}

TEST(PedirInstalacao, ElevacaoRecusadaOuFalha) {
    {
        AmbienteFalso a;
        a.elevacao.fim = plataforma::Elevacao::recusada;
        EXPECT_EQ(pedirInstalacao(a, "r", "p").texto(), "A permissão do Windows foi recusada.");
        EXPECT_EQ(a.esperas, 0);
    }
    {
        AmbienteFalso a;
        a.elevacao = {plataforma::Elevacao::falhou, Erro("ShellExecute: O arquivo não foi encontrado"),
                      nullptr};
        EXPECT_EQ(pedirInstalacao(a, "r", "p").texto(), "ShellExecute: O arquivo não foi encontrado");
    }
    {  // pkexec's dialog closed without permission while we waited
        AmbienteFalso a;
        a.depois = {Estado{}};
        a.recusaNaEspera = 4;
        EXPECT_EQ(pedirInstalacao(a, "r", "p").texto(), "A permissão do Windows foi recusada.");
        EXPECT_EQ(a.esperas, 4);
    }
}
