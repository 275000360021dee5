// The peer connection of one authenticated session: the PC answers the controller's offer, adds the
// screen and sound tracks in a "tela" session, hands the data channels to input and file access,
// trickles candidates both ways and decides when the session is over.

#include <atomic>
#include <mutex>
#include <utility>

#include "comum/config.h"
#include "comum/json.h"
#include "comum/log.h"
#include "comum/sinal.h"
#include "comum/tarefas.h"
#include "entrada/comando.h"
#include "entrada/mesa.h"
#include "motor/canal.h"
#include "motor/motor_webrtc.h"
#include "motor/sessao.h"
#include "motor/trilha.h"
#include "plataforma/janela.h"

namespace voq::motor {

namespace {

// What one session's handlers share. Held by shared_ptr from every callback, so a callback that is
// still under way while the connection closes finds it alive.
struct Conducao : std::enable_shared_from_this<Conducao> {
    Ctx ctx;
    bool tela = false;
    bool teste = false;
    std::shared_ptr<sessao> dona;  // keeps the session alive for late callbacks; may be null
    sessao* s = nullptr;
    std::string aparelho;  // the device name, for the history lines of file access
    GanchosMotor g;

    std::shared_ptr<webrtc::Trilha> trilhaVideo, trilhaAudio;
    std::shared_ptr<midia::Video> video;
    std::shared_ptr<entrada::Entrada> entrada;  // "tela" only
    // The session's tasks: the watcher (with the video run), audio, clipboard, the banner and
    // the file requests; joined by the clean-up before the connection closes, closed after it.
    Grupo grupo;
    // The RTCP readers, which end only with the connection: joined after it has closed.
    Grupo rtcp;

    Sinal conectado;  // raised once, the first time the connection comes up
    std::once_flag umaVez;
    std::atomic<bool> naoCompletou{false};

    // The control sender. `muControle` also serialises every send on it.
    std::mutex muControle;
    std::shared_ptr<webrtc::Canal> controle;  // guarded by muControle: the latest "controle" channel

    std::mutex muEnvios;
    std::vector<std::shared_ptr<CanalArquivos>> envios;  // guarded by muEnvios

    void mandarControle(const Json& valor) {
        std::lock_guard l(muControle);
        if (!controle || !controle->aberto()) return;
        (void)controle->mandarTexto(compacto(valor));
    }

    // Each time a control channel opens: a new session key, the monitors and the pointer.
    void inicio() {
        const auto [x, y] = entrada ? entrada->posicao() : std::pair{0.5, 0.5};
        const auto [id, segredo] = s->novaChave();
        mandarControle(objeto({{"t", "inicio"},
                               {"ses", id},
                               {"chave", segredo},
                               {"telas", entrada::paraJson(g.telas())},
                               {"x", x},
                               {"y", y}}));
    }

    void rotear(const webrtc::Mensagem& m) {
        std::optional<entrada::comando> c = entrada::lerComando(m.dados);
        if (!c) return;
        if (c->T == "q") {
            video->qualidade(static_cast<int>(c->Q), static_cast<int>(c->Alt), static_cast<int>(c->Fps));
        } else if (c->T == "rede") {
            video->rede(c->Perda, c->Rtt);
        } else if (c->T == "tela") {
            const std::vector<plataforma::Tela> ts = g.telas();
            if (c->N < 0 || c->N >= static_cast<int64_t>(ts.size())) return;
            const plataforma::Tela& t = ts[static_cast<size_t>(c->N)];
            if (entrada) entrada->tela(t.X, t.Y, t.L, t.A);
            video->tela(static_cast<int>(c->N));
        } else if (entrada) {
            entrada->mandar(std::move(*c));
        }
    }

    // The announced-channel handler: short work only, on webrtcbin's thread.
    void canal(const std::shared_ptr<webrtc::Canal>& c) {
        const std::string& rotulo = c->rotulo();
        if (rotulo == "controle" && tela) {
            {
                std::lock_guard l(muControle);
                controle = c;
            }
            comandos(c);
            // Each opening hands out a new key; the control sender uses whichever channel is
            // remembered by then.
            c->aoAbrir([self = shared_from_this()] { self->inicio(); });
        } else if (rotulo == "mouse" && tela) {
            comandos(c);
        } else if (rotulo == "pasta") {
            // The handler holds the channel; the wrapper drops it when the channel closes.
            // Each request is answered by a task of its own; after the session's end they are
            // dropped.
            auto a = CanalArquivos::de(c);
            a->aoMensagem([a, self = shared_from_this()](std::string_view dados, bool) {
                self->grupo.iniciar([a, amb = self->g.arquivos,
                                     d = std::string(dados)] { arquivos::responderPasta(*a, d, amb()); },
                                    "pasta");
            });
        } else if (rotulo == "baixar") {
            auto a = CanalArquivos::de(c);
            grupo.iniciar([a, ctx = ctx, amb = g.arquivos, est = s->sessoes->est,
                           nome = aparelho] { arquivos::baixar(ctx, a, est, nome, amb()); },
                          "baixar");
        } else if (rotulo == "enviar") {
            // The upload handlers refer to the adapter by a bare pointer: it must live as long
            // as the channel can deliver, so the session keeps it until its end.
            auto a = CanalArquivos::de(c);
            {
                std::lock_guard l(muEnvios);
                envios.push_back(a);
            }
            arquivos::receber(ctx, a, s->sessoes->est, aparelho, g.arquivos());
        } else {
            c->fechar();
        }
    }

    void comandos(const std::shared_ptr<webrtc::Canal>& c) {
        // The wrapper drops the handler (and with it this reference) when the channel closes.
        c->aoMensagem([self = shared_from_this()](const webrtc::Mensagem& m) { self->rotear(m); });
    }

    // Waits for the first of: the end of the session, the connection, the time limit.
    void vigiar() {
        Ctx limite = ctx->comPrazo(g.semConexao);
        const bool veio = conectado.esperar(limite);
        limite->cancelar();
        if (!veio) {
            if (ctx->cancelado()) return;
            naoCompletou = true;
            ctx->cancelar();
            return;
        }
        if (!tela) return;
        if (!teste) grupo.iniciar(g.faixa, "faixa");
        g.telaLigada(true);
        AoSair desligar{[this] { g.telaLigada(false); }};
        if (g.audio) grupo.iniciar([this] { g.audio(ctx, trilhaAudio); }, "som");
        grupo.iniciar(
            [this] {
                g.clipboard(ctx, [this](const std::string& texto) {
                    mandarControle(objeto({{"t", "clip"}, {"texto", texto}}));
                });
            },
            "área de transferência");
        g.video(ctx, *video);
    }
};

// Reads incoming RTCP and throws it away until the connection closes; this keeps the
// interceptors fed with receiver reports and NACKs.
void lerRtcp(Grupo& g, std::shared_ptr<webrtc::Remetente> r) {
    g.iniciar(
        [r = std::move(r)] {
            std::vector<uint8_t> buf(1500);
            while (r->lerRtcp(buf)) {
            }
        },
        "rtcp");
}

class MotorWebrtc final : public Motor {
  public:
    MotorWebrtc(webrtc::ApiWebrtc api, GanchosMotor g)
        : api_(std::move(api)), gelo_(api_.gelo()), g_(std::move(g)) {}

    Erro conduzir(const Ctx& ctx, sessao& s, const msgSinal& oferta) override;

  private:
    const webrtc::ApiWebrtc api_;
    const std::vector<std::string> gelo_;
    const GanchosMotor g_;
};

// Stands in when the WebRTC implementation could not start: every session ends with its reason.
class MotorSemWebrtc final : public Motor {
  public:
    explicit MotorSemWebrtc(Erro e) : e_(std::move(e)) {}
    Erro conduzir(const Ctx&, sessao&, const msgSinal&) override { return e_; }

  private:
    const Erro e_;
};

Erro MotorWebrtc::conduzir(const Ctx& ctx, sessao& s, const msgSinal& oferta) {
    auto k = std::make_shared<Conducao>();
    k->ctx = ctx;
    k->s = &s;
    k->g = g_;
    k->teste = s.sessoes->teste;

    // 1.
    k->tela = s.modoAtual() == "tela";
    k->aparelho = s.nomeAtual();
    k->dona = s.shared_from_this();

    // 2. From here on every way out runs the clean-up of step 12, in its order.
    auto criada = api_.novaConexao(gelo_);
    if (!criada) return criada.erro();
    std::shared_ptr<webrtc::ConexaoPar> pc = std::move(*criada);
    AoSair limpar{[&] {
        ctx->cancelar();
        k->grupo.encerrar();
        if (k->entrada) k->entrada->fechar();
        pc->fechar();
        k->rtcp.encerrar();
    }};

    // 3.
    k->trilhaVideo = webrtc::Trilha::nova(webrtc::TipoTrilha::video);
    k->trilhaAudio = webrtc::Trilha::nova(webrtc::TipoTrilha::audio);

    // 4.
    if (k->tela) {
        for (const auto& t : {k->trilhaVideo, k->trilhaAudio}) {
            auto r = pc->adicionarTrilha(t);
            if (!r) return r.erro();
            lerRtcp(k->rtcp, std::move(*r));
        }
    }

    // 5.
    k->video = std::make_shared<midia::Video>(std::make_shared<SaidaTrilha>(k->trilhaVideo));
    k->video->ambiente.telas = [telas = k->g.telas] {
        std::vector<midia::RetanguloTela> r;
        for (const plataforma::Tela& t : telas())
            r.push_back({t.X, t.Y, t.L, t.A});
        return r;
    };

    // 6.
    if (k->tela) k->entrada = k->g.entrada();

    // 7. The handlers run on the wrapper's threads; they hold the shared state, not this frame.
    pc->aoCanal([k](std::shared_ptr<webrtc::Canal> c) { k->canal(c); });
    pc->aoCandidato([k](const webrtc::CandidatoGelo& c) {
        if (c.candidato.empty()) return;  // the end of gathering sends nothing
        msgSinal m;
        m.T = "c";
        CandidatoIce cand;
        cand.candidate = c.candidato;
        cand.sdpMid = c.sdpMid;
        if (c.sdpMLineIndex && *c.sdpMLineIndex >= 0 && *c.sdpMLineIndex <= 0xFFFF)
            cand.sdpMLineIndex = static_cast<uint16_t>(*c.sdpMLineIndex);
        m.Candidato = std::move(cand);
        k->s->mandar(m);
    });
    pc->aoEstado([k](webrtc::EstadoConexao e) {
        if (e == webrtc::EstadoConexao::conectada) {
            std::call_once(k->umaVez, [&] { k->conectado.levantar(); });
        } else if (e == webrtc::EstadoConexao::falhou || e == webrtc::EstadoConexao::fechada) {
            k->ctx->cancelar();
        }
    });

    // 8.
    // Group tasks use the bare pointer: the clean-up waits for them while `k` is still held here.
    k->grupo.iniciar([c = k.get()] { c->vigiar(); });

    // 9, 10. The answer goes out from inside responder, before any local candidate.
    auto resposta = pc->responder(oferta.SDP ? oferta.SDP->sdp : std::string(), [&s](const std::string& sdp) {
        msgSinal m;
        m.T = "resposta";
        m.SDP = Descricao{"answer", sdp};
        s.mandar(m);
    });
    if (!resposta) return resposta.erro();

    // 11.
    for (;;) {
        std::optional<msgSinal> m = s.entra.tirar(ctx);
        if (!m) break;
        if (m->T == "c") {
            if (!m->Candidato) continue;
            webrtc::CandidatoGelo c;
            c.candidato = m->Candidato->candidate;
            c.sdpMid = m->Candidato->sdpMid;
            if (m->Candidato->sdpMLineIndex) c.sdpMLineIndex = *m->Candidato->sdpMLineIndex;
            if (Erro e = pc->adicionarCandidato(c)) logar("candidato: " + e.texto());
        } else if (m->T == "tchau") {
            return Erro();
        } else if (m->T == "fim") {
            if (pc->estado() != webrtc::EstadoConexao::conectada) return Erro();
        }
    }
    if (k->naoCompletou) return Erro(kNaoCompletou);
    return Erro();
}

}  // namespace

GanchosMotor GanchosMotor::doSistema() {
    GanchosMotor g;
    g.telas = entrada::listarTelas;
    g.entrada = [] { return entrada::novaEntrada(); };
    g.video = [](const Ctx& ctx, midia::Video& v) { v.rodar(ctx); };
    g.audio = rodarAudioNaTrilha;
    g.clipboard = [](const Ctx& ctx, const std::function<void(const std::string&)>& f) {
        entrada::vigiarClipboard(ctx, f);
    };
    g.telaLigada = [](bool ligar) { entrada::manterTelaLigada(ligar); };
    g.faixa = [] { plataforma::abrirJanelaNaSessao("faixa"); };
    g.arquivos = arquivos::ambienteDoSistema;
    return g;
}

webrtc::AjustesWebrtc ajustesDoMotor(bool teste) {
    webrtc::AjustesWebrtc a;
    a.teste = teste;
    a.hostStun = config::hostStun();
    a.desconectado = std::chrono::seconds(6);
    a.falhou = std::chrono::seconds(15);
    return a;
}

std::shared_ptr<Motor> novoMotor(Resultado<webrtc::ApiWebrtc> api, GanchosMotor g) {
    if (!api) {
        logar("webrtc: " + api.erro().texto());
        return std::make_shared<MotorSemWebrtc>(api.erro());
    }
    const GanchosMotor s = GanchosMotor::doSistema();
    if (!g.telas) g.telas = s.telas;
    if (!g.entrada) g.entrada = s.entrada;
    if (!g.video) g.video = s.video;
    if (!g.clipboard) g.clipboard = s.clipboard;
    if (!g.telaLigada) g.telaLigada = s.telaLigada;
    if (!g.faixa) g.faixa = s.faixa;
    if (!g.arquivos) g.arquivos = s.arquivos;
    return std::make_shared<MotorWebrtc>(std::move(*api), std::move(g));
}

}  // namespace voq::motor
