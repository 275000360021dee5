// Handshake latency on the PC's side: from "ola" to the "desafio" it sends, and from "oferta" (with
// a passkey assertion, ES256 and RS256, or a session-key proof) to the start of the engine. The
// rendezvous link is left out: the agent's sends are captured where they leave `mandar`.
//
//   bench_sessao_handshake [rounds]   (default 300)

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "central/agente.h"
#include "comum/base64.h"
#include "comum/config.h"
#include "estado/digital.h"
#include "motor/motor.h"
#include "motor/sessao.h"

using namespace voq;
using Relogio = std::chrono::steady_clock;

namespace {

std::string lerTudo(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256(std::string_view d) {
    unsigned char r[32];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), r, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(r), n);
}

struct Credencial {
    estado::Aparelho ap;
    EVP_PKEY* privada = nullptr;
};

Credencial credencial(const std::string& arquivo, const std::string& id, int64_t alg) {
    Json j = Json::parse(lerTudo(std::string(VOQ_FIXTURES) + "/passkeys/chaves_de_teste/" + arquivo));
    Credencial c;
    c.ap = estado::Aparelho{id, "aparelho " + id, j["credentialId_b64url"], j["pub_spki_b64url"], alg};
    std::string der = deBase64(j["privateKey_pkcs8_b64"].get<std::string>()).value();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    c.privada = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!c.privada) {
        std::fprintf(stderr, "chave ilegível: %s\n", arquivo.c_str());
        std::exit(1);
    }
    return c;
}

// What a browser sends for `texto` (relying party "localhost", user present and verified).
estado::assinatura assinar(const Credencial& c, const std::string& texto) {
    std::string ad = sha256("localhost") + std::string("\x05\x00\x00\x00\x01", 5);
    std::string cd = compacto(objeto({{"type", "webauthn.get"},
                                      {"challenge", base64url(sha256(texto))},
                                      {"origin", config::baseEncontro()}}));
    std::string msg = ad + sha256(cd);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, c.privada);
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    sig.resize(n);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return {c.ap.Cred, base64url(ad), base64url(cd), base64url(sig)};
}

// Waits for values handed to `mandar`.
class Captura {
  public:
    void gravar(const Json& j) {
        std::lock_guard l(mu_);
        if (j.value("t", "") == "s") itens_.push_back({Relogio::now(), j});
        cv_.notify_all();
    }
    // The time and record of the first message of kind `tipo` for session `s`, consumed.
    std::pair<Relogio::time_point, Json> esperar(const std::string& s, const std::string& tipo) {
        std::unique_lock l(mu_);
        std::pair<Relogio::time_point, Json> r;
        bool ok = cv_.wait_for(l, std::chrono::seconds(20), [&] {
            for (auto it = itens_.begin(); it != itens_.end(); ++it)
                if (it->second["s"] == s && it->second["m"]["t"] == tipo) {
                    r = {it->first, it->second["m"]};
                    itens_.erase(it);
                    return true;
                }
            return false;
        });
        if (!ok) {
            std::fprintf(stderr, "sem \"%s\" da sessão %s\n", tipo.c_str(), s.c_str());
            std::exit(1);
        }
        return r;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<Relogio::time_point, Json>> itens_;
};

// Notes when each session reaches the engine, hands out a session key, and lets go on "tchau".
class MotorMedido : public motor::Motor {
  public:
    Erro conduzir(const Ctx& ctx, motor::sessao& s, const motor::msgSinal&) override {
        auto t = Relogio::now();
        auto k = s.novaChave();
        {
            std::lock_guard l(mu_);
            inicio_ = t;
            chave_ = k;
            pronto_ = true;
            cv_.notify_all();
        }
        while (auto m = s.entra.tirar(ctx))
            if (m->T == "tchau") break;
        return {};
    }
    std::pair<Relogio::time_point, std::pair<std::string, std::string>> esperar() {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return pronto_; })) {
            std::fprintf(stderr, "a sessão não chegou ao motor\n");
            std::exit(1);
        }
        pronto_ = false;
        return {inicio_, chave_};
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool pronto_ = false;
    Relogio::time_point inicio_;
    std::pair<std::string, std::string> chave_;
};

struct Serie {
    const char* nome;
    std::vector<double> us;
    void imprimir() {
        std::sort(us.begin(), us.end());
        auto q = [&](double f) { return us[std::min(us.size() - 1, size_t(f * us.size()))]; };
        std::printf("%-36s n=%zu  mediana %8.1f us  p95 %8.1f us  máx %8.1f us\n", nome, us.size(), q(0.5),
                    q(0.95), us.back());
    }
};

double micros(Relogio::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int voltas = argc > 1 ? std::atoi(argv[1]) : 300;
    config::definirBaseEncontro("http://localhost:47800");

    std::string modelo = (std::filesystem::temp_directory_path() / "voq-bench-XXXXXX").string();
    if (!mkdtemp(modelo.data())) return 1;
    auto est = estado::abrirEstado(modelo);
    if (!est) return 1;
    Credencial es = credencial("importada-es256.json", "ap-es", -7);
    Credencial rs = credencial("importada-rs256-2048.json", "ap-rs", -257);
    {
        std::lock_guard l((*est)->mu);
        (*est)->d.ID = "243089204";
    }
    estado::Lista lista{1, "conta", {es.ap, rs.ap}};
    if ((*est)->guardarLista(compacto(estado::listaParaJson(lista)))) return 1;

    auto ag = std::make_shared<central::Agente>(*est, true);
    auto motor = std::make_shared<MotorMedido>();
    auto cap = std::make_shared<Captura>();
    auto sessoes = std::make_shared<motor::Sessoes>(*est, ag, motor, ag->nomePC, true);
    ag->ligarSessoes(sessoes);
    ag->espiao = [cap](const Json& j) { cap->gravar(j); };
    Ctx ctx = Contexto::raiz();
    const std::string sdp =
        lerTudo(std::string(VOQ_FIXTURES) + "/ofertas/offer-video-audio-recvonly-datachannel.sdp");

    auto enviar = [&](const std::string& s, const std::string& ap, Json m) {
        central::envelope e;
        e.T = "s";
        e.S = s;
        e.Ap = ap;
        e.M = std::move(m);
        sessoes->sinal(ctx, e);
    };

    Serie ola{"ola -> desafio", {}}, ofES{"oferta ES256 -> conduzir", {}},
        ofRS{"oferta RS256 -> conduzir", {}}, ofChave{"oferta com chave -> conduzir", {}};
    std::pair<std::string, std::string> chave;
    for (int i = 0; i < voltas; i++) {
        for (int tipo = 0; tipo < 3; tipo++) {
            const Credencial& c = tipo == 1 ? rs : es;
            const std::string s = "b" + std::to_string(i) + "-" + std::to_string(tipo);
            Json m = objeto({{"t", "ola"}});
            if (tipo == 2) m["ses"] = chave.first;
            auto t0 = Relogio::now();
            enviar(s, c.ap.ID, m);
            auto [t1, desafio] = cap->esperar(s, "desafio");
            ola.us.push_back(micros(t1 - t0));

            const std::string n = desafio["n"];
            const std::string modo = "tela";
            const std::string texto = estado::textoControle("243089204", n, modo, sdp);
            Json of =
                objeto({{"t", "oferta"}, {"sdp", objeto({{"type", "offer"}, {"sdp", sdp}})}, {"modo", modo}});
            if (tipo == 2)
                of["prova"] = motor::provar(chave.second, texto);
            else
                of["ass"] = estado::assinaturaParaJson(assinar(c, texto));
            auto t2 = Relogio::now();
            enviar(s, c.ap.ID, of);
            auto [t3, k] = motor->esperar();
            (tipo == 0 ? ofES : tipo == 1 ? ofRS : ofChave).us.push_back(micros(t3 - t2));
            if (c.ap.ID == es.ap.ID) chave = k;
            enviar(s, c.ap.ID, objeto({{"t", "tchau"}}));
            cap->esperar(s, "fim");
        }
    }
    ola.imprimir();
    ofES.imprimir();
    ofRS.imprimir();
    ofChave.imprimir();
    std::filesystem::remove_all(modelo);
    EVP_PKEY_free(es.privada);
    EVP_PKEY_free(rs.privada);
    return 0;
}
