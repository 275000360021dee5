// Entry point: the first command word picks the role of this process.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comum/log.h"
#include "local/janelas/janelas.h"
#include "plataforma/sistema.h"
#include "sistema/instalacao.h"
#include "sistema/opcoes.h"
#include "sistema/servico/servico.h"
#include "sistema/servir.h"

#ifdef _WIN32
#include <filesystem>
#endif

namespace {

using namespace voq;

int rodarServir(const std::string& programa, const std::vector<std::string>& palavras) {
    std::string padrao = sistema::pastaDados();
    sistema::AnaliseOpcoes a = sistema::analisarOpcoesServir(palavras, padrao);
    if (a.fim == sistema::AnaliseOpcoes::kAjuda) {
        std::fputs(sistema::usoServir(programa, padrao).c_str(), stderr);
        return 0;
    }
    if (a.fim == sistema::AnaliseOpcoes::kErro) {
        std::fprintf(stderr, "%s\n%s", a.mensagem.c_str(), sistema::usoServir(programa, padrao).c_str());
        return 2;
    }
    sistema::servir(a.opcoes);
    return 0;
}

// Failures of the install run reach the waiting window through the result file; a person who ran
// it from a terminal sees the error on standard error too.
int rodarInstalar(const std::string&, const std::vector<std::string>&) {
    if (Erro e = sistema::instalar()) {
        std::fprintf(stderr, "%s\n", e.texto().c_str());
        return 1;
    }
    return 0;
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
    {"janela",
     [](const std::string&, const std::vector<std::string>&) {
         return local::rodarPapel(local::abrirJanela, sistema::pedirInstalacao);
     }},
    {"faixa",
     [](const std::string&, const std::vector<std::string>&) {
         return local::rodarPapel(local::abrirFaixa, sistema::pedirInstalacao);
     }},
    {"servir", rodarServir},
    {"instalar", rodarInstalar},
    {"desinstalar", rodarDesinstalar},
};

// The roles, given the arguments as UTF-8.
int principal(const std::vector<std::string>& argv) {
    registrarTerminoNoLog();
    std::vector<std::string> palavras(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    // Service mode comes first: when the service manager started this process, the words are not
    // a role.
    if (sistema::rodarComoServico(palavras)) return 0;
    std::string programa = !argv.empty() ? argv[0] : "voq-pelumo";
    std::string palavra = !palavras.empty() ? palavras[0] : "janela";
    std::vector<std::string> resto(palavras.size() > 1 ? palavras.begin() + 1 : palavras.end(),
                                   palavras.end());
    for (const Papel& p : kPapeis)
        if (palavra == p.palavra) return p.rodar(programa, resto);
    plataforma::caixa("comando desconhecido", plataforma::kIconeErro);
    return 1;
}

}  // namespace

#ifdef _WIN32
// The arguments arrive as UTF-16 and become UTF-8 once, here: narrow arguments would be in the
// ANSI code page, where a folder such as "C:\voq\Usuários" cannot be named faithfully.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        const std::u8string u = std::filesystem::path(argv[i]).u8string();
        args.emplace_back(u.begin(), u.end());
    }
    return principal(args);
}
#else
int main(int argc, char** argv) {
    return principal(std::vector<std::string>(argv, argv + argc));
}
#endif
