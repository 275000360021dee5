#pragma once
// A bench for driving sessions through Sessoes::sinal: a real store in a temporary folder with two
// listed devices, an agent whose sends are captured by its `espiao`, and an engine that runs until
// the session ends.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/acesso.h"
#include "apoio/esperar.h"
#include "central/agente.h"
#include "comum/base64.h"
#include "comum/config.h"
#include "comum/tempo.h"
#include "estado/apoio.h"
#include "motor/motor.h"
#include "motor/sessao.h"

namespace voq::teste {

using namespace std::chrono_literals;

// Long enough never to fire in a healthy run; only a hang guard, never a speed assertion.
constexpr auto kGuarda = 10s;
inline const std::string kPC = "243089204";

// Threads of this process, the finished ones gone.
inline size_t fiosDoProcesso() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator i("/proc/self/task", ec), fim; !ec && i != fim; i.increment(ec))
        n++;
    return n;
}

// Every value the agent hands to `mandar`, in order.
class Gravador {
  public:
    void gravar(const Json& j) {
        std::lock_guard l(mu_);
        itens_.push_back(j);
        cv_.notify_all();
    }

    // The first value not yet taken that satisfies `p`, waiting for it if needed.
    std::optional<Json> tomar(const std::function<bool(const Json&)>& p) {
        std::unique_lock l(mu_);
        std::optional<Json> r;
        cv_.wait_for(l, kGuarda, [&] {
            for (size_t i = 0; i < itens_.size(); i++)
                if (!tomados_.count(i) && p(itens_[i])) {
                    tomados_.insert(i);
                    r = itens_[i];
                    return true;
                }
            return false;
        });
        return r;
    }

    // Every value sent so far that satisfies `p`, taken or not.
    std::vector<Json> todos(const std::function<bool(const Json&)>& p) {
        std::lock_guard l(mu_);
        std::vector<Json> r;
        for (auto& j : itens_)
            if (p(j)) r.push_back(j);
        return r;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> itens_;
    std::set<size_t> tomados_;
};

// An engine that stands for the real one: notes each session it runs, reads the session's queue
// until "tchau" or the end of the context, and answers `resultado`. With `segurar` on it then keeps
// the session until `soltar()` (an engine that does not let go).
class MotorTeste : public motor::Motor {
  public:
    Erro resultado;
    bool lancar = false;  // throws resultado's text instead of returning it
    bool darChave = false;
    bool segurar = false;

    Erro conduzir(const Ctx& ctx, motor::sessao& s, const motor::msgSinal& oferta) override {
        std::string modo;
        { modo = s.modoAtual(); }
        std::optional<std::pair<std::string, std::string>> chave;
        if (darChave) chave = s.novaChave();
        {
            std::lock_guard l(mu_);
            rodando_[s.id] = modo;
            ofertas_[s.id] = oferta.SDP ? oferta.SDP->sdp : "";
            if (chave) chaves_[s.id] = *chave;
            cv_.notify_all();
        }
        for (;;) {
            auto m = s.entra.tirar(ctx);
            if (!m) break;
            {
                std::lock_guard l(mu_);
                vistos_[s.id].push_back(m->T);
            }
            if (m->T == "tchau") break;
        }
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !segurar || solto_; });
        rodando_.erase(s.id);
        cv_.notify_all();
        if (lancar) throw std::runtime_error(resultado.texto());
        return resultado;
    }

    // Waits until the engine runs session `id`; gives the mode the session had then.
    std::optional<std::string> esperarInicio(const std::string& id) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, kGuarda, [&] { return rodando_.count(id) > 0; })) return std::nullopt;
        return rodando_[id];
    }
    bool rodando(const std::string& id) {
        std::lock_guard l(mu_);
        return rodando_.count(id) > 0;
    }
    bool jaRodou(const std::string& id) {
        std::lock_guard l(mu_);
        return ofertas_.count(id) > 0;
    }
    std::vector<std::string> vistos(const std::string& id) {
        std::lock_guard l(mu_);
        return vistos_[id];
    }
    std::string oferta(const std::string& id) {
        std::lock_guard l(mu_);
        return ofertas_[id];
    }
    std::pair<std::string, std::string> chave(const std::string& id) {
        std::lock_guard l(mu_);
        return chaves_[id];
    }
    void soltar() {
        std::lock_guard l(mu_);
        solto_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> rodando_;
    std::map<std::string, std::string> ofertas_;
    std::map<std::string, std::vector<std::string>> vistos_;
    std::map<std::string, std::pair<std::string, std::string>> chaves_;
    bool solto_ = false;
};

inline std::string hmacTexto(const std::string& chave, const std::string& texto) {
    unsigned char r[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), chave.data(), static_cast<int>(chave.size()),
         reinterpret_cast<const unsigned char*>(texto.data()), texto.size(), r, &n);
    return base64url(std::span<const uint8_t>(r, n));
}

class Bancada : public ::testing::Test {
  protected:
    PastaTemp pasta;
    Credencial ana = credencial("importada-es256.json", "ap-ana", -7);
    Credencial bia = credencial("importada-rs256-2048.json", "ap-bia", -257);
    std::shared_ptr<estado::Estado> est;
    std::shared_ptr<central::Agente> ag;
    std::shared_ptr<motor::Sessoes> sessoes;
    std::shared_ptr<MotorTeste> motor = std::make_shared<MotorTeste>();
    std::shared_ptr<Gravador> grav = std::make_shared<Gravador>();
    Ctx ctx = Contexto::raiz();
    std::string sdp;
    size_t fiosAntes_ = 0;  // threads once the agent is set up

    void SetUp() override {
        config::definirBaseEncontro(kBase);
        motor::fixarPrazosSessao(motor::PrazosSessao{});
        ana.ap.Nome = "Telefone da Ana";
        bia.ap.Nome = "Notebook da Bia";
        sdp = lerFixture("ofertas/offer-video-audio-recvonly-datachannel.sdp");
        ASSERT_NE(sdp.find("\r\n"), std::string::npos);

        auto e = estado::abrirEstado(pasta.str());
        ASSERT_TRUE(e.ok()) << e.erro().texto();
        est = *e;
        {
            std::lock_guard l(est->mu);
            est->d.ID = kPC;
        }
        listar({ana.ap, bia.ap});

        ag = std::make_shared<central::Agente>(est, true);
        sessoes = std::make_shared<motor::Sessoes>(est, ag, motor, ag->nomePC, true);
        ag->ligarSessoes(sessoes);
        auto g = grav;
        ag->espiao = [g](const Json& j) { g->gravar(j); };
        // Everything below watches the sends; without the seam each wait would only time out.
        (void)ag->mandar(objeto({{"t", "sonda"}}));
        ASSERT_EQ(grav->todos([](const Json& j) { return j.value("t", "") == "sonda"; }).size(), 1u)
            << "Agente::mandar não passa pelo espiao";
        // The deadline thread of contexts starts with the first deadline and stays: start it now,
        // so that it counts among the threads before the test.
        (void)Contexto::raiz()->comPrazo(kGuarda);
        fiosAntes_ = fiosDoProcesso();
    }

    void TearDown() override {
        motor->soltar();
        ctx->cancelar();
        esperarQue(
            [&] {
                std::lock_guard l(AcessoSessoes::mu(*sessoes));
                return AcessoSessoes::ses(*sessoes).empty();
            },
            kGuarda, 1ms);
        // A session's thread leaves the table before it sends "fim", and notices go out from
        // threads of their own; the table's group joins them only when the table goes, and the
        // fixture may keep it: wait for them to be gone, so that none is still running, or freeing
        // its OpenSSL state, while the process exits and the leak check runs.
        esperarQue([&] { return !fiosAntes_ || fiosDoProcesso() <= fiosAntes_; }, kGuarda, 1ms);
        fixarRelogio({});
        motor::fixarPrazosSessao(motor::PrazosSessao{});
    }

    void listar(const std::vector<estado::Aparelho>& aps) {
        estado::Lista l;
        l.V = 1;
        l.Conta = "conta-1";
        l.Ap = aps;
        ASSERT_FALSE(est->guardarLista(textoDe(l)));
    }

    void enviar(const std::string& s, const std::string& ap, Json m) {
        central::envelope e;
        e.T = "s";
        e.S = s;
        e.Ap = ap;
        e.M = std::move(m);
        sessoes->sinal(ctx, e);
    }

    // The next record of kind `tipo` sent to session `s`; null when none came.
    Json recebido(const std::string& s, const std::string& tipo) {
        auto j = grav->tomar([&](const Json& v) {
            return v.value("t", "") == "s" && v.value("s", "") == s && v.contains("m") &&
                   v["m"].value("t", "") == tipo;
        });
        return j ? (*j)["m"] : Json();
    }

    // Every record sent to session `s`.
    std::vector<Json> todosDe(const std::string& s) {
        auto v = grav->todos([&](const Json& j) { return j.value("t", "") == "s" && j.value("s", "") == s; });
        for (auto& j : v)
            j = j["m"];
        return v;
    }

    // The next notice with this title; null when none came.
    Json aviso(const std::string& titulo) {
        auto j = grav->tomar(
            [&](const Json& v) { return v.value("t", "") == "aviso" && v.value("titulo", "") == titulo; });
        return j ? *j : Json();
    }

    // Opens session `s` for device `ap` and gives the "desafio" it got.
    Json abrir(const std::string& s, const std::string& ap, const std::string& ses = "") {
        Json ola = objeto({{"t", "ola"}});
        if (!ses.empty()) ola["ses"] = ses;
        enviar(s, ap, ola);
        return recebido(s, "desafio");
    }

    std::string texto(const std::string& n, const std::string& modo) const {
        return "voq-controle\n" + kPC + "\n" + n + "\n" + modo + "\n" + sdp;
    }

    Json oferta(const std::string& modo) const {
        return objeto({{"t", "oferta"}, {"sdp", objeto({{"type", "offer"}, {"sdp", sdp}})}, {"modo", modo}});
    }
    Json ofertaDigital(const Credencial& c, const std::string& n, const std::string& modo) const {
        Json o = oferta(modo);
        o["ass"] = estado::assinaturaParaJson(assinar(c, texto(n, modo)));
        return o;
    }
    Json ofertaProva(const std::string& segredo, const std::string& n, const std::string& modo) const {
        Json o = oferta(modo);
        o["prova"] = hmacTexto(segredo, texto(n, modo));
        return o;
    }

    // Opens a passkey session and waits until the engine runs it.
    void abrirComDigital(const std::string& s, const Credencial& c, const std::string& modo) {
        Json d = abrir(s, c.ap.ID);
        ASSERT_TRUE(d.is_object()) << s;
        enviar(s, c.ap.ID, ofertaDigital(c, d["n"].get<std::string>(), modo));
        ASSERT_TRUE(motor->esperarInicio(s)) << s;
    }

    // Ends the session from the controller's side and gives its "fim".
    Json encerrar(const std::string& s, const std::string& ap) {
        enviar(s, ap, objeto({{"t", "tchau"}}));
        return recebido(s, "fim");
    }

    // The history as (kind, device) pairs, in file order.
    std::vector<std::pair<std::string, std::string>> historico() {
        std::vector<std::pair<std::string, std::string>> r;
        std::istringstream in(lerTudo(pasta / estado::kArquivoHistorico));
        for (std::string linha; std::getline(in, linha);) {
            Json j = Json::parse(linha);
            r.emplace_back(j["tipo"].get<std::string>(), j["aparelho"].get<std::string>());
        }
        return r;
    }

    size_t sessoesVivas() {
        std::lock_guard l(AcessoSessoes::mu(*sessoes));
        return AcessoSessoes::ses(*sessoes).size();
    }
};

}  // namespace voq::teste
