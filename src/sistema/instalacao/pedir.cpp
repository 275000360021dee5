// The window's request for an elevated install run, answered through the result file.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "comum/caminho.h"
#include "sistema/instalacao.h"
#include "sistema/instalacao_passos.h"

namespace voq::sistema {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Erro pedirInstalacao(AmbientePedido& a, const std::string& resultado, const std::string& programa) {
    // 1. A result file left by an earlier run counts only once it has been written again.
    const std::optional<int64_t> antes = a.modificacao(resultado);
    // 2.
    plataforma::Elevacao el = a.elevar(programa);
    if (el.fim == plataforma::Elevacao::recusada) return Erro(textos::kRecusada);
    if (el.fim == plataforma::Elevacao::falhou) return el.erro;
    // 3.
    for (int i = 0; i < 180; ++i) {
        a.esperar(500ms);
        const std::optional<int64_t> agora = a.modificacao(resultado);
        if (!agora || (antes && *agora == *antes)) {
            if (el.recusadaDepois && el.recusadaDepois()) return Erro(textos::kRecusada);
            continue;
        }
        const std::optional<std::string> texto = a.ler(resultado);
        if (!texto || texto->empty()) continue;
        if (*texto == "ok") return {};
        return Erro(textos::kFalhou + *texto);
    }
    // 4.
    return Erro(textos::kDemorou);
}

namespace {

class AmbienteReal : public AmbientePedido {
  public:
    plataforma::Elevacao elevar(const std::string& programa) override {
        return plataforma::pedirElevado(programa, "instalar");
    }
    std::optional<int64_t> modificacao(const std::string& c) override {
        std::error_code ec;
        const auto t = fs::last_write_time(caminho(c), ec);
        if (ec) return std::nullopt;
        return static_cast<int64_t>(t.time_since_epoch().count());
    }
    std::optional<std::string> ler(const std::string& c) override {
        std::ifstream f(caminho(c), std::ios::binary);
        if (!f) return std::nullopt;
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void esperar(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Erro pedirInstalacao(const std::string& programa) {
    AmbienteReal a;
    return pedirInstalacao(a, plataforma::juntar(pastaPrograma(), "instalacao.txt"), programa);
}

}  // namespace voq::sistema
