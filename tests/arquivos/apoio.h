#pragma once
// Shared pieces of the file-access tests: a temporary tree with a profile folder, an Ambiente
// pointing into it, made-up file contents and the history reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"
#include "arquivos/arquivos.h"
#include "canal_falso.h"
#include "comum/json.h"

namespace voq::teste {

namespace fs = std::filesystem;

inline std::string aleatorio(size_t n, uint32_t semente) {
    std::string s(n, '\0');
    uint32_t x = semente * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// "/aaa…": a 1 MiB absolute path.
inline std::string caminhoLongo() {
    std::string s(1 << 20, 'a');
    s[0] = '/';
    return s;
}

inline Json json(const std::string& t) {
    auto j = analisarJson(t);
    EXPECT_TRUE(j.ok()) << t;
    return j.ok() ? *j : Json();
}

// A fresh temporary folder with "casa/Downloads" inside, removed afterwards.
class ComPasta : public ::testing::Test {
  protected:
    void SetUp() override {
        raiz = temp_.caminho();
        ASSERT_FALSE(raiz.empty());
        casa = raiz / "casa";
        fs::create_directories(casa / "Downloads");
        amb.estilo = plataforma::EstiloCaminho::posix;
        amb.casa = casa.string();
        amb.inicial = (casa / "Downloads").string();
        amb.recebidos = (casa / "Downloads" / "VOQ Pelumo").string();
        amb.discos = {"/"};
        amb.esperaCaminho = std::chrono::milliseconds(20000);
        amb.reverificar = std::chrono::milliseconds(1000);
        est = std::make_shared<estado::Estado>((raiz / "dados").string());
        fs::create_directories(raiz / "dados");
    }
    // The history lines as (tipo, aparelho).
    std::vector<std::pair<std::string, std::string>> historico() const {
        std::vector<std::pair<std::string, std::string>> r;
        std::ifstream in(raiz / "dados" / estado::kArquivoHistorico);
        for (std::string linha; std::getline(in, linha);) {
            Json j = json(linha);
            r.emplace_back(j.value("tipo", ""), j.value("aparelho", ""));
        }
        return r;
    }

    // The files in a folder, by name.
    static std::vector<std::string> nomes(const fs::path& p) {
        std::vector<std::string> r;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(p, ec))
            r.push_back(e.path().filename().string());
        std::sort(r.begin(), r.end());
        return r;
    }

    PastaTemp temp_{"voq-arquivos"};
    fs::path raiz, casa;
    arquivos::Ambiente amb;
    std::shared_ptr<estado::Estado> est;
};

}  // namespace voq::teste
