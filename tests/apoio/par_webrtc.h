#pragma once
// An offering peer built straight on webrtcbin, standing in for the controller's browser: it
// receives H.264 and Opus, opens data channels, and records what arrives. Test mode ICE only
// (loopback and interface addresses).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "comum/posse.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace voq::teste {

struct MensagemRecebida {
    int canal;
    bool texto;
    std::string dados;
};

struct RtpRecebido {
    int payload;
    uint32_t ssrc;
    std::string midia;  // from the pad's caps: "video" or "audio"
};

class ParTeste {
  public:
    struct Opcoes {
        bool video = true;
        bool audio = true;
        std::vector<std::string> canais = {"controle"};
    };
    explicit ParTeste(Opcoes o);
    ParTeste() : ParTeste(Opcoes{}) {}
    ~ParTeste();

    // Called on webrtcbin's thread with each local candidate ("candidate:..." text).
    std::function<void(int mline, const std::string& candidato)> aoCandidato;

    std::string oferta();
    void aplicarResposta(const std::string& sdp);
    void adicionarCandidato(int mline, const std::string& candidato);

    void mandarTexto(int canal, const std::string& t);
    void mandarBinario(int canal, const std::vector<uint8_t>& d);
    void fecharCanal(int canal);
    // Stops the pipeline: the peer goes silent at once, as a closed or crashed browser does.
    void parar();

    // Waits until `pronto` holds (checked under the lock) or the time is over.
    bool esperar(const std::function<bool()>& pronto,
                 std::chrono::milliseconds ate = std::chrono::seconds(10));

    std::mutex mu;  // guards the records below
    std::condition_variable cv;
    std::vector<MensagemRecebida> mensagens;
    std::vector<RtpRecebido> rtp;
    std::vector<bool> abertos;
    std::vector<bool> fechados;
    bool conectado = false;

    // Internal, for the C callbacks.
    void registrar(const std::function<void()>& f);
    int indice(GstWebRTCDataChannel* dc);
    Posse<GstElement, gst_object_unref> pipeline;
    GstElement* webrtc = nullptr;  // held by the pipeline

  private:
    std::vector<Posse<GstWebRTCDataChannel, g_object_unref>> canais_;
    bool parado_ = false;
};

}  // namespace voq::teste
