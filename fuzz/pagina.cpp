// The page server's HTTP, over a real loopback connection to a test-mode agent serving in this
// process: each input is sent as the raw bytes of one connection (every "127.0.0.1:7820" in it
// becomes the real listening address, so that the seeds pass the gate), the sending side is shut
// and the answer read to its end.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "comum/log.h"
#include "confianca.h"
#include "local/servidor.h"
#include "motor/sessao.h"

using namespace voq;

namespace {

int portaLivre() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t t = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &t) != 0)
        fuzz::quebrou("porta livre");
    close(fd);
    return ntohs(a.sin_port);
}

int conectar(int porta) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval limite{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
    return fd;
}

struct Pagina {
    int porta = portaLivre();
    // The agent wired as the composition root does (sistema/compor.cpp), without an engine; it
    // never connects.
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<motor::Sessoes> sessoes;
    std::shared_ptr<local::PainelAgente> painel;
    Pagina() {
        auto& c = fuzz::confianca();
        ag = std::make_shared<central::Agente>(c.est, true);
        ag->acordador = [](const std::string&) {};
        sessoes = std::make_shared<motor::Sessoes>(c.est, ag, nullptr, ag->nomePC, true);
        ag->ligarSessoes(sessoes);
        painel = std::make_shared<local::PainelAgente>(ag, sessoes);
        std::thread([pa = painel, p = std::to_string(porta)] {
            Erro e = local::servirJanela(Contexto::raiz(), p, *pa);
            fuzz::quebrou(("servirJanela: " + e.texto()).c_str());
        }).detach();
        for (int i = 0; i < 500; ++i) {
            int fd = conectar(porta);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(10000);
        }
        fuzz::quebrou("o servidor não abriu");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    static Pagina pagina;
    std::string bytes(reinterpret_cast<const char*>(dados), n);
    const std::string modelo = "127.0.0.1:7820", real = "127.0.0.1:" + std::to_string(pagina.porta);
    for (size_t i = bytes.find(modelo); i != std::string::npos; i = bytes.find(modelo, i + real.size()))
        bytes.replace(i, modelo.size(), real);

    const int fd = conectar(pagina.porta);
    VOQ_EXIGIR(fd >= 0);  // the server still takes connections
    for (size_t feito = 0; feito < bytes.size();) {
        const ssize_t k = send(fd, bytes.data() + feito, bytes.size() - feito, MSG_NOSIGNAL);
        if (k <= 0) break;
        feito += static_cast<size_t>(k);
    }
    shutdown(fd, SHUT_WR);
    char buf[65536];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
    // A pending request from a seed would otherwise pile up nothing; the store stays paired.
    fuzz::confianca().restaurar();
    return 0;
}
