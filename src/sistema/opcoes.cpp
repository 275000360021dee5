#include "sistema/opcoes.h"

namespace voq::sistema {

namespace {

struct Opcao {
    const char* nome;
    const char* ajuda;
    std::string OpcoesServir::*campo;
};

const Opcao kOpcoes[] = {
    {"dados", "pasta de dados", &OpcoesServir::dados},
    {"dev", "teste: endereço local do ponto de encontro", &OpcoesServir::dev},
    {"porta", "porta da janela", &OpcoesServir::porta},
};

// Go-style quoting of a default value: backslashes and quotes escaped.
std::string citado(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') r += '\\';
        r += c;
    }
    return r + "\"";
}

}  // namespace

std::string usoServir(const std::string& programa, const std::string& dadosPadrao) {
    std::string u = "Usage of " + programa + " servir:\n";
    for (const Opcao& o : kOpcoes) {
        u += "  -";
        u += o.nome;
        u += " string\n    \t";
        u += o.ajuda;
        std::string padrao = std::string(o.nome) == "dados"   ? dadosPadrao
                             : std::string(o.nome) == "porta" ? std::string("7820")
                                                              : std::string();
        if (!padrao.empty()) u += " (default " + citado(padrao) + ")";
        u += "\n";
    }
    return u;
}

AnaliseOpcoes analisarOpcoesServir(const std::vector<std::string>& palavras, const std::string& dadosPadrao) {
    AnaliseOpcoes r;
    r.opcoes.dados = dadosPadrao;
    r.opcoes.porta = "7820";
    for (size_t i = 0; i < palavras.size(); i++) {
        const std::string& p = palavras[i];
        if (p.size() < 2 || p[0] != '-') break;  // first plain word: the rest is ignored
        size_t tracos = 1;
        if (p[1] == '-') {
            tracos = 2;
            if (p.size() == 2) break;  // "--" ends the options
        }
        std::string nome = p.substr(tracos);
        if (nome.empty() || nome[0] == '-' || nome[0] == '=') {
            r.fim = AnaliseOpcoes::kErro;
            r.mensagem = "bad flag syntax: " + p;
            return r;
        }
        bool temValor = false;
        std::string valor;
        if (auto eq = nome.find('='); eq != std::string::npos) {
            valor = nome.substr(eq + 1);
            nome = nome.substr(0, eq);
            temValor = true;
        }
        if (nome == "h" || nome == "help") {
            r.fim = AnaliseOpcoes::kAjuda;
            return r;
        }
        const Opcao* achada = nullptr;
        for (const Opcao& o : kOpcoes)
            if (nome == o.nome) achada = &o;
        if (!achada) {
            r.fim = AnaliseOpcoes::kErro;
            r.mensagem = "flag provided but not defined: -" + nome;
            return r;
        }
        if (!temValor) {
            if (i + 1 >= palavras.size()) {
                r.fim = AnaliseOpcoes::kErro;
                r.mensagem = "flag needs an argument: -" + nome;
                return r;
            }
            valor = palavras[++i];
        }
        r.opcoes.*(achada->campo) = valor;
    }
    return r;
}

}  // namespace voq::sistema
