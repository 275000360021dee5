#include "sistema/servir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "central/agente.h"
#include "comum/caminho.h"
#include "comum/config.h"
#include "comum/contexto.h"
#include "comum/log.h"
#include "comum/tarefas.h"
#include "estado/estado.h"
#include "midia/video.h"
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

void servir(const OpcoesServir& o) {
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

    // 5. The agent with its engine.
    const bool teste = !o.dev.empty();
    Composicao c = compor(*est, motor::novoMotor(teste), teste);
    auto ctx = Contexto::raiz();

    // The screen encoder that works on this PC, found off the critical path before the first
    // session needs it (a session that starts earlier waits for the probe's end).
    Grupo fundo;
    fundo.iniciar([ctx] { midia::sondarCodificadores(ctx); });

    // 6. The rendezvous loop in a task of its own, with a context that never ends.
    //    Whatever escapes the loop is logged and the loop starts again after a pause: the agent
    //    must stay reachable.
    Grupo encontro;
    encontro.iniciar(
        [ag = c.agente] {
            while (!protegido("ponto de encontro", [&] { ag->rodar(Contexto::raiz()); }))
                dormir(Contexto::raiz(), std::chrono::seconds(1));
        },
        "ponto de encontro");

    // 7. Last, the page server in this thread; it returns only when it fails, and that ends the
    //    agent.
    //    A library exception inside it is logged and the server started again.
    for (;;) {
        Erro e;
        try {
            e = local::servirJanela(ctx, o.porta, *c.painel);
        } catch (...) {
            logar("janela: " + erroDaExcecao().texto());
            dormir(ctx, std::chrono::seconds(1));
            continue;
        }
        fatal(e.texto());
    }
}

}  // namespace voq::sistema
