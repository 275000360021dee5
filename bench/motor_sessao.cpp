// Session set-up on loopback with the real engine: a scripted webrtcbin controller goes through
// Sessoes::sinal with a passkey assertion, as in the engine tests, inside a network namespace with
// only lo up. Printed: "ola" → "resposta" (challenge, the controller's offer, the passkey check and
// the answer), "oferta" → "resposta" (the PC's part of it) and "resposta" → connected (as the
// controller sees its connection state), medians of N sessions with the first left out (it pays
// for the DTLS certificate).
//
//   bench_motor_sessao [sessions]   (default 20; run as root)

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "motor/bancada.h"

using namespace voq;
using namespace voq::teste;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    std::string motivo;
    if (!isolarRede(motivo)) {
        std::fprintf(stderr, "sem namespace de rede próprio: %s\n", motivo.c_str());
        return 1;
    }
    BancadaMotor b;
    motor::GanchosMotor g;
    g.arquivos = [] { return arquivos::Ambiente{}; };
    b.sessoes->motor = motor::novoMotor(webrtc::novaApiWebrtc(motor::ajustesDoMotor(true)), g);

    std::vector<double> olaResposta, ofertaResposta, respostaConectada;
    for (int i = 0; i < n + 1; i++) {
        auto c = b.controle("b" + std::to_string(i), ParTeste::Opcoes{.video = false, .audio = false});
        const auto ola = std::chrono::steady_clock::now();
        if (!c->abrir("arquivos") || !c->par->esperar([&] { return c->par->conectado; }, 10s)) {
            std::fprintf(stderr, "a sessão %d não conectou\n", i);
            return 1;
        }
        const auto conectada = std::chrono::steady_clock::now();
        const auto resposta = c->chegada("resposta");
        if (i > 0) {
            olaResposta.push_back(Ms(resposta - ola).count());
            ofertaResposta.push_back(Ms(resposta - c->ofertaEnviada).count());
            respostaConectada.push_back(Ms(conectada - resposta).count());
        }
        c->enviar(objeto({{"t", "tchau"}}));
        if (!c->esperar("fim").is_object()) return 1;
        while (b.quantasSessoes() > 0)
            std::this_thread::sleep_for(1ms);
    }
    std::printf("sessões: %d (a primeira fora)\n", n);
    std::printf("ola → resposta, mediana: %.1f ms\n", mediana(olaResposta));
    std::printf("oferta → resposta, mediana: %.1f ms\n", mediana(ofertaResposta));
    std::printf("resposta → conectada, mediana: %.1f ms\n", mediana(respostaConectada));
    return 0;
}
