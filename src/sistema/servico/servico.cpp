#include "sistema/servico/servico.h"

#include "sistema/servico/dados.h"
#include "sistema/servico/supervisor.h"

namespace voq::sistema {

std::vector<std::string> opcoesDoAgente(const std::vector<std::string>& palavras) {
    if (palavras.empty() || palavras.front() != "servir") return {};
    return {palavras.begin() + 1, palavras.end()};
}

bool rodarComoServico(const std::vector<std::string>& palavras) {
    const std::vector<std::string> opcoes = opcoesDoAgente(palavras);
    return plataforma::servirComoServico(
        [&](Fila<plataforma::PedidoServico>& pedidos, const plataforma::RelatarStatus& relatar) {
            AmbienteSupervisor amb;
            amb.sessaoDoConsole = plataforma::sessaoDoConsole;
            amb.abrirNaSessao = [&](const std::string& s) { return plataforma::abrirNaSessao(s, opcoes); };
            executar(pedidos, relatar, std::move(amb), [] { return abrirLogDoServico(pastaDados()); });
        });
}

}  // namespace voq::sistema
