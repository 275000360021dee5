#include "sistema/servico/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "comum/caminho.h"
#include "comum/contexto.h"
#include "comum/log.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace voq::sistema {

using namespace plataforma;

Supervisor::Supervisor(AmbienteSupervisor amb) : amb_(std::move(amb)) {}

Supervisor::~Supervisor() {
    parar();
}

void Supervisor::escrever(const std::string& linha) const {
    if (amb_.logar)
        amb_.logar(linha);
    else
        logar(linha);
}

void Supervisor::derrubar() {
    // Closing the job ends the agent and the encoders it started; an agent that has not ended
    // after the wait is forgotten anyway, since the job's kill-on-close has already been applied.
    agente_->fecharJob();
    agente_->esperarFim(amb_.esperaDoAgente);
    agente_.reset();
}

void Supervisor::tique() {
    // 1.
    const std::string s = amb_.sessaoDoConsole();
    // 2.
    if (agente_ && (agente_->terminou() || s != sessao_)) derrubar();
    // 3. The clock is read after the kill, which may have waited.
    if (agente_ || s.empty()) return;
    const Momento agora = amb_.agora();
    if (proximoInicio_ && agora < *proximoInicio_) return;
    proximoInicio_ = agora + amb_.entreInicios;
    auto aberto = amb_.abrirNaSessao(s);
    if (!aberto) {
        escrever("abrir: " + aberto.erro().texto());
        return;
    }
    agente_ = std::move(*aberto);
    sessao_ = s;
}

void Supervisor::parar() {
    if (!agente_) return;
    if (!agente_->terminou()) {
        agente_->pedirParada();
        if (agente_->esperarFim(amb_.esperaDaParada))
            escrever("parada: o agente terminou a pedido");
        else
            escrever("parada: o agente não terminou em " + std::to_string(amb_.esperaDaParada.count()) +
                     " ms; job fechado");
    }
    derrubar();
}

std::optional<Momento> Supervisor::esperaInicio() const {
    if (agente_ || !proximoInicio_) return std::nullopt;
    return proximoInicio_;
}

void executar(Fila<PedidoServico>& pedidos, const RelatarStatus& relatar, AmbienteSupervisor amb,
              const std::function<std::FILE*()>& abrirLog, Milis tique) {
    // 1-3.
    relatar({kServicoIniciando, 0});
    std::FILE* log = abrirLog ? abrirLog() : nullptr;
    if (log) redirecionarLog(log);
    relatar({kServicoRodando, kAceitaPararEDesligar});

    // The stop's wait hint: both of the supervisor's waits, and a second for the rest.
    const Milis esperaDoFim = amb.esperaDaParada + amb.esperaDoAgente + Milis(1000);

    // 4. Ticks on a fixed schedule (a late one is not made up for), plus one when a start's spacing
    //    ends between two of them. The supervisor's own clock is the real one here.
    {
        Supervisor sup(std::move(amb));
        const Ctx ctx = Contexto::raiz();
        using Relogio = std::chrono::steady_clock;
        Prazo proximo = Relogio::now() + tique;
        for (;;) {
            Prazo ate = proximo;
            if (auto e = sup.esperaInicio(); e && *e < ate) ate = *e;
            if (auto p = pedidos.tirar(ctx, ate)) {
                if (p->controle == kControleParar || p->controle == kControleDesligar) break;
                if (p->controle == kControleInterrogar) relatar(p->atual);
                continue;
            }
            const Prazo agora = Relogio::now();
            if (agora < ate) break;  // nothing taken before the deadline: the queue was closed
            if (agora >= proximo) {
                proximo += tique;
                if (proximo <= agora) proximo = agora + tique;
            }
            sup.tique();
        }
        // 5.
        relatar({kServicoParando, 0, esperaDoFim});
        sup.parar();
    }
    if (log) {
        redirecionarLog(nullptr);
        std::fclose(log);
    }
}

std::FILE* abrirLogDoServico(const std::string& pasta) {
    const std::string arquivo = utf8(caminho(pasta) / "servico.log");
#ifdef _WIN32
    const int fd = _wopen(caminho(arquivo).c_str(),
                          _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

}  // namespace voq::sistema
