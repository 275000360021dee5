// Entry point: the first command word picks the role of this process.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comum/log.h"
#include "plataforma/sistema.h"
#include "sistema/instalacao.h"
#include "sistema/opcoes.h"
#include "sistema/servir.h"

namespace {

using namespace voq;

// Roles whose module is not part of this build fail plainly instead of pretending to work.
int indisponivel(bool comCaixa) {
    if (comCaixa)
        plataforma::caixa("esta função ainda não existe nesta versão do programa", plataforma::kIconeErro);
    return 1;
}

int rodarServir(const std::string& programa, const std::vector<std::string>& palavras) {
    std::string padrao = pastaDados();
    AnaliseOpcoes a = analisarOpcoesServir(palavras, padrao);
    if (a.fim == AnaliseOpcoes::kAjuda) {
        std::fputs(usoServir(programa, padrao).c_str(), stderr);
        return 0;
    }
    if (a.fim == AnaliseOpcoes::kErro) {
        std::fprintf(stderr, "%s\n%s", a.mensagem.c_str(), usoServir(programa, padrao).c_str());
        return 2;
    }
    servir(a.opcoes);
}

// Failures of the install run reach the waiting window through the result file, not here.
int rodarInstalar(const std::string&, const std::vector<std::string>&) {
    return sistema::instalar() ? 1 : 0;
}

int rodarDesinstalar(const std::string&, const std::vector<std::string>&) {
    if (!plataforma::processoElevado()) {
        // The elevated copy does the removal and shows the outcome; this one ends at once.
        plataforma::relancarElevado("desinstalar");
        return 0;
    }
    if (Erro e = sistema::desinstalar()) {
        plataforma::caixa(e.texto(), plataforma::kIconeErro);
        return 1;
    }
    plataforma::caixa("O VOQ Pelumo foi removido deste PC.", plataforma::kIconeInfo);
    return 0;
}

struct Papel {
    const char* palavra;
    int (*rodar)(const std::string& programa, const std::vector<std::string>& palavras);
};

const Papel kPapeis[] = {
    {"janela", [](const std::string&, const std::vector<std::string>&) { return indisponivel(true); }},
    {"faixa", [](const std::string&, const std::vector<std::string>&) { return indisponivel(true); }},
    {"servir", rodarServir},
    {"instalar", rodarInstalar},
    {"desinstalar", rodarDesinstalar},
};

}  // namespace

int main(int argc, char** argv) {
    registrarTerminoNoLog();
    std::string programa = argc > 0 ? argv[0] : "voq-pelumo";
    std::string palavra = argc > 1 ? argv[1] : "janela";
    std::vector<std::string> resto;
    for (int i = 2; i < argc; i++)
        resto.emplace_back(argv[i]);
    for (const Papel& p : kPapeis)
        if (palavra == p.palavra) return p.rodar(programa, resto);
    plataforma::caixa("comando desconhecido", plataforma::kIconeErro);
    return 1;
}
