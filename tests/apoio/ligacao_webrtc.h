#pragma once
// A wrapper connection (answering) tied to a ParTeste (offering) on loopback: candidates cross over
// as the signalling would carry them, and what the wrapper reports is recorded.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apoio/par_webrtc.h"
#include "webrtc/webrtc.h"

namespace voq::teste {

// Moves this process into a network namespace of its own with only lo up, so that every packet of
// these tests stays on loopback. False (with the reason) when that cannot be done.
bool isolarRede(std::string& motivo);

struct Ligacao {
    explicit Ligacao(const webrtc::ApiWebrtc& api, ParTeste::Opcoes o = {});
    ~Ligacao();

    // Offer from the peer, answer from the wrapper (announced before any candidate), answer
    // applied by the peer. Returns the answer.
    Resultado<std::string> negociar();
    bool esperarEstado(webrtc::EstadoConexao e, std::chrono::milliseconds ate = std::chrono::seconds(10));
    bool esperarCanais(size_t n, std::chrono::milliseconds ate = std::chrono::seconds(10));

    std::unique_ptr<ParTeste> par;
    std::unique_ptr<webrtc::ConexaoPar> pc;

    std::mutex mu;  // guards the records below
    std::condition_variable cv;
    std::vector<webrtc::EstadoConexao> estados;
    std::vector<std::shared_ptr<webrtc::Canal>> canais;
    std::vector<std::string> ordem;  // "resposta" and "c" in the order the wrapper handed them out
    std::string erroCandidato;
};

}  // namespace voq::teste
