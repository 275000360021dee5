#pragma once
// A scripted controller for the real engine: a webrtcbin offerer (tests/apoio/par_webrtc) that
// talks to the agent only through Sessoes::sinal and the agent's outgoing messages, proving itself
// with a passkey assertion made from the fixtures' test credentials, as a browser would.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apoio/acesso.h"
#include "apoio/esperar.h"
#include "apoio/ligacao_webrtc.h"
#include "apoio/par_webrtc.h"
#include "central/agente.h"
#include "comum/config.h"
#include "estado/apoio.h"
#include "motor/motor_webrtc.h"
#include "motor/sessao.h"

namespace voq::teste {

using namespace std::chrono_literals;

inline const std::string kNumeroPC = "581204377";

// An RTP packet as FFmpeg's muxer writes it (payload type 96 for video, 111 for Opus, its own
// SSRC), `tamanho` bytes in all.
inline std::vector<uint8_t> pacoteRtp(uint16_t seq, uint32_t ts, uint8_t pt = 96, size_t tamanho = 200) {
    std::vector<uint8_t> p(tamanho, 0xAB);
    p[0] = 0x80;
    p[1] = pt;
    p[2] = seq >> 8, p[3] = seq & 0xff;
    p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
    p[8] = 0x11, p[9] = 0x22, p[10] = 0x33, p[11] = 0x44;
    p[12] = 0x1c, p[13] = 0x85;
    return p;
}

// One controller session: its peer, what the agent sent it, and its own sends.
class Controle {
  public:
    Controle(std::shared_ptr<motor::Sessoes> sessoes, Ctx ctx, std::string s, Credencial cred,
             ParTeste::Opcoes o)
        : par(std::make_unique<ParTeste>(std::move(o))),
          sessoes_(std::move(sessoes)),
          ctx_(std::move(ctx)),
          s_(std::move(s)),
          cred_(std::move(cred)) {
        par->aoCandidato = [this](int mline, const std::string& c) {
            Json m = objeto({{"t", "c"},
                             {"c", objeto({{"candidate", c},
                                           {"sdpMid", nullptr},
                                           {"sdpMLineIndex", mline},
                                           {"usernameFragment", nullptr}})}});
            std::lock_guard l(muEnvio_);
            if (ofertou_)
                enviar(m);
            else
                retidos_.push_back(std::move(m));  // a browser sends them only after its offer
        };
    }

    ~Controle() { par->parar(); }

    // Whether "resposta" and "c" from the PC reach the peer (false: a controller that never
    // completes the connection).
    bool aplicar = true;

    void enviar(const Json& m) {
        central::envelope e;
        e.T = "s";
        e.S = s_;
        e.Ap = cred_.ap.ID;
        e.M = Json::parse(compacto(m));  // as read off the wire: numbers are unsigned there
        sessoes_->sinal(ctx_, e);
    }

    // "ola" → "desafio" → "oferta" with an assertion over the control text. False when the
    // challenge did not come.
    bool abrir(const std::string& modo) {
        enviar(objeto({{"t", "ola"}}));
        Json d = esperar("desafio");
        if (!d.is_object()) return false;
        const std::string sdp = par->oferta();
        const std::string texto =
            "voq-controle\n" + kNumeroPC + "\n" + d["n"].get<std::string>() + "\n" + modo + "\n" + sdp;
        Json o =
            objeto({{"t", "oferta"}, {"sdp", objeto({{"type", "offer"}, {"sdp", sdp}})}, {"modo", modo}});
        o["ass"] = estado::assinaturaParaJson(assinar(cred_, texto));
        std::lock_guard l(muEnvio_);
        ofertaEnviada = std::chrono::steady_clock::now();
        enviar(o);
        ofertou_ = true;
        for (auto& c : retidos_)
            enviar(c);
        retidos_.clear();
        return true;
    }

    bool conectar(const std::string& modo) {
        return abrir(modo) && par->esperar([&] { return par->conectado; }, 10s);
    }

    // Called with every record the agent sends to this session.
    void chegou(const Json& m) {
        const std::string t = m.value("t", "");
        {
            std::lock_guard l(mu_);
            chegadas_.emplace(t, std::chrono::steady_clock::now());
        }
        if (aplicar && t == "resposta") par->aplicarResposta(m["sdp"]["sdp"].get<std::string>());
        if (aplicar && t == "c")
            par->adicionarCandidato(m["c"].value("sdpMLineIndex", 0), m["c"]["candidate"].get<std::string>());
        std::lock_guard l(mu_);
        recebidos_.push_back(m);
        cv_.notify_all();
    }

    // The first record of kind `t` not taken yet (taking it); null after `ate` (a hang guard).
    Json esperar(const std::string& t, std::chrono::milliseconds ate = 15s) {
        std::unique_lock l(mu_);
        Json r;
        cv_.wait_for(l, ate, [&] {
            for (size_t i = 0; i < recebidos_.size(); i++)
                if (recebidos_[i].value("t", "") == t) {
                    r = recebidos_[i];
                    recebidos_.erase(recebidos_.begin() + static_cast<long>(i));
                    return true;
                }
            return false;
        });
        return r;
    }

    // Messages the peer got on channel `i`, text only.
    std::vector<std::string> textos(int i) {
        std::lock_guard l(par->mu);
        std::vector<std::string> r;
        for (auto& m : par->mensagens)
            if (m.canal == i && m.texto) r.push_back(m.dados);
        return r;
    }

    // Waits for a text on channel `i` that parses as JSON and satisfies `p`.
    Json textoQue(int i, const std::function<bool(const Json&)>& p, std::chrono::milliseconds ate = 10s) {
        Json r;
        par->esperar(
            [&] {
                for (auto& m : par->mensagens)
                    if (m.canal == i && m.texto) {
                        auto j = analisarJson(m.dados);
                        if (j && p(*j)) {
                            r = *j;
                            return true;
                        }
                    }
                return false;
            },
            ate);
        return r;
    }

    // When the first record of kind `t` arrived (the epoch when none did).
    std::chrono::steady_clock::time_point chegada(const std::string& t) {
        std::lock_guard l(mu_);
        auto it = chegadas_.find(t);
        return it == chegadas_.end() ? std::chrono::steady_clock::time_point{} : it->second;
    }

    std::unique_ptr<ParTeste> par;
    std::chrono::steady_clock::time_point ofertaEnviada;

  private:
    std::shared_ptr<motor::Sessoes> sessoes_;
    Ctx ctx_;
    std::string s_;
    Credencial cred_;

    std::mutex muEnvio_;  // keeps the offer ahead of the candidates
    bool ofertou_ = false;
    std::vector<Json> retidos_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> recebidos_;  // not taken yet
    std::map<std::string, std::chrono::steady_clock::time_point> chegadas_;
};

// A store with one listed device and an agent in test mode whose sends go to the controllers.
class BancadaMotor {
  public:
    PastaTemp pasta;
    Credencial ana = credencial("importada-es256.json", "ap-ana", -7);
    std::shared_ptr<estado::Estado> est;
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<motor::Sessoes> sessoes;
    Ctx ctx = Contexto::raiz();

    BancadaMotor() {
        config::definirBaseEncontro(kBase);
        ana.ap.Nome = "Telefone da Ana";
        auto e = estado::abrirEstado(pasta.str());
        if (!e) throw std::runtime_error(e.erro().texto());
        est = *e;
        {
            std::lock_guard l(est->mu);
            est->d.ID = kNumeroPC;
        }
        estado::Lista l;
        l.V = 1;
        l.Conta = "conta-1";
        l.Ap = {ana.ap};
        if (Erro x = est->guardarLista(textoDe(l))) throw std::runtime_error(x.texto());
        ag = std::make_shared<central::Agente>(est, true);
        sessoes = std::make_shared<motor::Sessoes>(est, ag, nullptr, ag->nomePC, true);
        ag->ligarSessoes(sessoes);
        // Notices go out from the table's threads, which may outlive the bench's own records: the
        // spy holds only the shared table.
        ag->espiao = [d = despacho_](const Json& j) {
            if (j.value("t", "") != "s" || !j.contains("m")) return;
            std::lock_guard l(d->mu);
            auto it = d->controles.find(j.value("s", ""));
            if (it != d->controles.end()) it->second->chegou(j["m"]);
        };
    }

    ~BancadaMotor() {
        ctx->cancelar();
        esperarQue(
            [&] {
                std::lock_guard l(AcessoSessoes::mu(*sessoes));
                return AcessoSessoes::ses(*sessoes).empty();
            },
            20s);
        std::map<std::string, std::shared_ptr<Controle>> fora;
        {
            std::lock_guard l(despacho_->mu);
            std::swap(fora, despacho_->controles);
        }
    }

    std::shared_ptr<Controle> controle(const std::string& s, ParTeste::Opcoes o) {
        auto c = std::make_shared<Controle>(sessoes, ctx, s, ana, std::move(o));
        std::lock_guard l(despacho_->mu);
        despacho_->controles[s] = c;
        return c;
    }

    // Forgets a controller: its peer goes with the last reference to it.
    void esquecer(const std::string& s) {
        std::shared_ptr<Controle> fora;
        std::lock_guard l(despacho_->mu);
        auto it = despacho_->controles.find(s);
        if (it == despacho_->controles.end()) return;
        fora = std::move(it->second);
        despacho_->controles.erase(it);
    }

    size_t quantasSessoes() {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        return AcessoSessoes::ses(*sessoes).size();
    }

  private:
    struct Despacho {
        std::mutex mu;  // held while a record is handed over
        std::map<std::string, std::shared_ptr<Controle>> controles;
    };
    std::shared_ptr<Despacho> despacho_ = std::make_shared<Despacho>();
};

}  // namespace voq::teste
