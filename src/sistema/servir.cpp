#include "sistema/servir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "central/agente.h"
#include "comum/caminho.h"
#include "comum/config.h"
#include "comum/contexto.h"
#include "comum/log.h"
#include "comum/sinal.h"
#include "comum/tarefas.h"
#include "estado/estado.h"
#include "midia/video.h"
#include "plataforma/parada.h"
#include "plataforma/sistema.h"
#include "sistema/compor.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace voq::sistema {

void abrirRegistro(const std::string& pasta, long long limite) {
    std::string arquivo = utf8(caminho(pasta) / "registro.log");
#ifdef _WIN32
    int fd =
        _wopen(caminho(arquivo).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(arquivo.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > limite) {
#ifdef _WIN32
        (void)_chsize_s(fd, 0);
#else
        (void)::ftruncate(fd, 0);
#endif
    }
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        ::close(fd);
        return;
    }
    redirecionarLog(f);
}

namespace {

// The stop request of this process, raised once by whoever asks first (the platform's watcher).
Sinal& parada() {
    static Sinal* s = new Sinal;  // never destroyed: a request may come in while the process exits
    return *s;
}

// How long the sessions are given to end in order: the controller's "fim", the history line and
// the end notice all go out over the rendezvous link, which stays up meanwhile.
constexpr auto kPrazoSessoes = std::chrono::seconds(2);

std::string juntar(const std::vector<std::string>& nomes) {
    std::string r;
    for (const auto& n : nomes)
        r += (r.empty() ? "" : ", ") + n;
    return r;
}

}  // namespace

void pedirParada() {
    parada().levantar();
}

void servir(const OpcoesServir& o) {
    // 0. The stop request is watched before any other thread starts (on Linux they inherit the
    //    blocked signals), and the watcher goes last, once every thread has been joined.
    std::unique_ptr<plataforma::VigiaParada> vigia = plataforma::vigiarParada(pedirParada);

    // 1. DPI awareness before any window or monitor query.
    plataforma::tornarCienteDpi();

    // 2. The state store; its failure still goes to standard error.
    auto est = estado::abrirEstado(o.dados);
    if (!est) fatal(est.erro().texto());

    // 3-4. Test mode keeps the log on standard error; otherwise the log file.
    if (!o.dev.empty())
        config::definirBaseEncontro(o.dev);
    else
        abrirRegistro(o.dados);
    config::definirPortaJanela(o.porta);

    // 5. The agent with its engine. The loops below end with `ctx`, which only the stop cancels.
    const bool teste = !o.dev.empty();
    Composicao c = compor(*est, motor::novoMotor(teste), teste);
    auto ctx = Contexto::raiz();
    Prazo inicio;
    {
        Grupo lacos;  // joined when this block ends, after the stop cancelled `ctx`

        // The screen encoder that works on this PC, found off the critical path before the first
        // session needs it (a session that starts earlier waits for the probe's end).
        lacos.iniciar([ctx] { midia::sondarCodificadores(ctx); }, "codificadores");

        // 6. The rendezvous loop. Whatever escapes it is logged and the loop starts again after
        //    a pause: the agent must stay reachable.
        lacos.iniciar(
            [ag = c.agente, ctx] {
                while (!protegido("ponto de encontro", [&] { ag->rodar(ctx); }) && !ctx->cancelado())
                    dormir(ctx, std::chrono::seconds(1));
            },
            "ponto de encontro");

        // 7. The page server; a failure of its own ends the agent. A library exception inside it
        //    is logged and the server started again.
        lacos.iniciar(
            [ctx, porta = o.porta, painel = c.painel] {
                while (!ctx->cancelado()) {
                    Erro e;
                    try {
                        e = local::servirJanela(ctx, porta, *painel);
                    } catch (...) {
                        logar("janela: " + erroDaExcecao().texto());
                        dormir(ctx, std::chrono::seconds(1));
                        continue;
                    }
                    if (!ctx->cancelado()) fatal(e.texto());
                }
            },
            "janela");

        // 8. The orderly stop. The sessions end first, each telling its controller and closing
        //    its history line while the link is still up; then the link and the page server.
        parada().esperar();
        inicio = std::chrono::steady_clock::now();
        logar("parada: encerrando as sessões");
        const std::vector<std::string> restantes = c.sessoes->encerrar(inicio + kPrazoSessoes);
        if (!restantes.empty()) logar("parada: ainda rodando no fim do prazo: " + juntar(restantes));
        ctx->cancelar();
    }
    // The session table's destruction joins what was still running, then the agent's own tasks
    // and the engine go. Every change of the store was written when it was made.
    c = {};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
    logar("parada: concluída em " + std::to_string(ms.count()) + " ms");
}

}  // namespace voq::sistema
