#include "apoio/ligacao_webrtc.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace voq::teste {

bool isolarRede(std::string& motivo) {
    static int feito = 0;  // 1 done, -1 failed
    static std::string porque;
    if (feito == 0) {
        feito = -1;
        if (unshare(CLONE_NEWNET) != 0) {
            porque = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
                ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
                if (ioctl(s, SIOCSIFFLAGS, &ifr) == 0) feito = 1;
            }
            if (feito != 1) porque = std::string("lo não subiu: ") + std::strerror(errno);
            if (s >= 0) close(s);
        }
    }
    motivo = porque;
    return feito == 1;
}

Ligacao::Ligacao(const webrtc::ApiWebrtc& api, ParTeste::Opcoes o) : par(std::make_unique<ParTeste>(o)) {
    auto r = api.novaConexao(api.gelo());
    if (!r) throw std::runtime_error(r.erro().texto());
    pc = std::move(r.valor());
    pc->aoEstado([this](webrtc::EstadoConexao e) {
        {
            std::lock_guard lk(mu);
            estados.push_back(e);
        }
        cv.notify_all();
    });
    pc->aoCanal([this](std::shared_ptr<webrtc::Canal> c) {
        {
            std::lock_guard lk(mu);
            canais.push_back(std::move(c));
        }
        cv.notify_all();
    });
    pc->aoCandidato([this](const webrtc::CandidatoGelo& c) {
        {
            std::lock_guard lk(mu);
            ordem.push_back("c");
        }
        par->adicionarCandidato(c.sdpMLineIndex.value_or(0), c.candidato);
    });
    par->aoCandidato = [this](int mline, const std::string& c) {
        Erro e = pc->adicionarCandidato({c, std::nullopt, mline});
        std::lock_guard lk(mu);
        if (e) erroCandidato = e.texto();
    };
}

Ligacao::~Ligacao() {
    // The peer first: its candidate callback reaches into pc.
    par->parar();
    pc.reset();
    par.reset();
}

Resultado<std::string> Ligacao::negociar() {
    const std::string oferta = par->oferta();
    return pc->responder(oferta, [this](const std::string& resposta) {
        {
            std::lock_guard lk(mu);
            ordem.push_back("resposta");
        }
        par->aplicarResposta(resposta);
    });
}

bool Ligacao::esperarEstado(webrtc::EstadoConexao e, std::chrono::milliseconds ate) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, ate,
                       [&] { return std::find(estados.begin(), estados.end(), e) != estados.end(); });
}

bool Ligacao::esperarCanais(size_t n, std::chrono::milliseconds ate) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, ate, [&] { return canais.size() >= n; });
}

}  // namespace voq::teste
