#pragma once
// Options of the `servir` role, parsed the way a Go-style flag parser does: "-nome valor",
// "-nome=valor", with one or two dashes; parsing stops at the first word that is not an option
// (or after "--"), and the words after it are ignored.

#include <string>
#include <vector>

#include "sistema/servico/dados.h"

namespace voq::sistema {

struct OpcoesServir {
    std::string dados;
    std::string dev;
    std::string porta;
};

struct AnaliseOpcoes {
    enum Fim { kSeguir, kAjuda, kErro } fim = kSeguir;
    OpcoesServir opcoes;
    std::string mensagem;  // for kErro: the reason, shown before the usage text
};

// `palavras` are the words after "servir"; `dadosPadrao` is the default data folder.
AnaliseOpcoes analisarOpcoesServir(const std::vector<std::string>& palavras, const std::string& dadosPadrao);

// The usage text with the three options, their help texts and defaults.
std::string usoServir(const std::string& programa, const std::string& dadosPadrao);

}  // namespace voq::sistema
