#include "motor/sessao.h"

#include <mutex>
#include <set>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "comum/base64.h"
#include "comum/log.h"
#include "comum/segredo.h"
#include "comum/tempo.h"
#include "motor/motor.h"

namespace voq::motor {

namespace {

// Reasons sent to the controller in "fim".
constexpr const char* kNaoAutorizado = "este PC ainda não autorizou o seu aparelho";
constexpr const char* kDemorou = "demorou demais. Tente de novo";
constexpr const char* kCanceladoPeloControle = "cancelado";
constexpr const char* kPedidoInvalido = "pedido inválido";
constexpr const char* kConfirme = "confirme com a digital";
constexpr const char* kRemovido = "aparelho removido";
constexpr const char* kNaoSoltou = "a conexão anterior não soltou o PC";

// Live sessions the agent keeps at once, in any state.
constexpr size_t kMaxSessoes = 20;
// Longest session identifier, in bytes.
constexpr size_t kMaxId = 64;

std::mutex muPrazos;
PrazosSessao prazos_;  // guarded by muPrazos

Erro errado(const char* membro) {
    return Erro(std::string("json: o campo \"") + membro + "\" não é válido");
}

// Reads an optional string member that may be written as null.
Erro lerTextoOuNulo(const Json& obj, const char* nome, std::optional<std::string>& destino) {
    const Json* m = membro(obj, nome);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return errado(nome);
    destino = m->get<std::string>();
    return {};
}

const estado::Aparelho* acharAparelho(const estado::Lista* lista, const std::string& id) {
    if (!lista) return nullptr;
    for (const auto& a : lista->Ap)
        if (a.ID == id) return &a;  // the first entry counts when two share an identifier
    return nullptr;
}

// Equal lengths, then equal bytes in time that does not depend on where they differ.
bool mesmaProva(const std::string& esperada, const std::string& recebida) {
    if (esperada.size() != recebida.size()) return false;
    return CRYPTO_memcmp(esperada.data(), recebida.data(), esperada.size()) == 0;
}

const char* acaoDoModo(const std::string& modo) {
    return modo == "tela" ? "controlar" : "ver os arquivos";
}

}  // namespace

// ---- msgSinal ----

Json msgSinalParaJson(const msgSinal& m) {
    Json j = Json::object();
    j["t"] = m.T;
    if (m.SDP) j["sdp"] = objeto({{"type", m.SDP->type}, {"sdp", m.SDP->sdp}});
    if (m.Candidato) {
        const CandidatoIce& c = *m.Candidato;
        Json o = Json::object();
        o["candidate"] = c.candidate;
        o["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
        o["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
        o["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
        j["c"] = std::move(o);
    }
    if (!m.Texto.empty()) j["texto"] = m.Texto;
    if (!m.N.empty()) j["n"] = m.N;
    if (!m.Modo.empty()) j["modo"] = m.Modo;
    if (!m.Ses.empty()) j["ses"] = m.Ses;
    if (!m.Prova.empty()) j["prova"] = m.Prova;
    if (m.Vale) j["vale"] = true;
    if (m.Ass) j["ass"] = estado::assinaturaParaJson(*m.Ass);
    return j;
}

Resultado<msgSinal> msgSinalDeJson(const Json& j) {
    if (!j.is_object()) return Erro("json: a mensagem não é um objeto");
    msgSinal m;
    for (auto [nome, destino] : {std::pair{"t", &m.T},
                                 {"texto", &m.Texto},
                                 {"n", &m.N},
                                 {"modo", &m.Modo},
                                 {"ses", &m.Ses},
                                 {"prova", &m.Prova}})
        if (Erro e = lerTexto(j, nome, *destino)) return e;
    if (Erro e = lerLogico(j, "vale", m.Vale)) return e;

    if (const Json* s = membro(j, "sdp"); s && !s->is_null()) {
        if (!s->is_object()) return errado("sdp");
        Descricao d;
        if (Erro e = lerTexto(*s, "type", d.type)) return e;
        if (Erro e = lerTexto(*s, "sdp", d.sdp)) return e;
        m.SDP = std::move(d);
    }

    if (const Json* c = membro(j, "c"); c && !c->is_null()) {
        if (!c->is_object()) return errado("c");
        CandidatoIce k;
        if (Erro e = lerTexto(*c, "candidate", k.candidate)) return e;
        if (Erro e = lerTextoOuNulo(*c, "sdpMid", k.sdpMid)) return e;
        if (Erro e = lerTextoOuNulo(*c, "usernameFragment", k.usernameFragment)) return e;
        if (const Json* i = membro(*c, "sdpMLineIndex"); i && !i->is_null()) {
            if (!i->is_number_unsigned() || i->get<uint64_t>() > 0xFFFF) return errado("sdpMLineIndex");
            k.sdpMLineIndex = static_cast<uint16_t>(i->get<uint64_t>());
        }
        m.Candidato = std::move(k);
    }

    if (const Json* a = membro(j, "ass"); a && !a->is_null()) {
        estado::assinatura ass;
        if (Erro e = estado::assinaturaDeJson(*a, ass)) return e;
        m.Ass = std::move(ass);
    }
    return m;
}

// ---- time limits ----

PrazosSessao prazosDeSessao() {
    std::lock_guard l(muPrazos);
    return prazos_;
}

void fixarPrazosSessao(const PrazosSessao& p) {
    std::lock_guard l(muPrazos);
    prazos_ = p;
}

// ---- proofs and durations ----

std::string provar(std::string_view segredo, std::string_view texto) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), segredo.data(), static_cast<int>(segredo.size()),
         reinterpret_cast<const unsigned char*>(texto.data()), texto.size(), mac, &n);
    return base64url(std::span<const uint8_t>(mac, n));
}

std::string textoDuracao(std::chrono::nanoseconds d) {
    // Halves round away from zero, so 59.5 s is already a minute.
    int64_t ns = d.count();
    if (ns < 0) ns = 0;
    const int64_t total = (ns + 500'000'000) / 1'000'000'000;
    if (total == 0) return "0s";
    const int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
    std::string r;
    if (h > 0) r += std::to_string(h) + "h";
    if (h > 0 || m > 0) r += std::to_string(m) + "m";
    r += std::to_string(s) + "s";
    return r;
}

// ---- sessao ----

sessao::sessao(std::string id_, std::string ap_, Ctx ctx, Sessoes& ss)
    : SessaoViva(std::move(id_), std::move(ap_)), sessoes(&ss), ctx_(std::move(ctx)) {}

void sessao::parar() {
    ctx_->cancelar();
}

void sessao::mandar(const msgSinal& m) {
    (void)sessoes->encontro->mandar(objeto({{"t", "s"}, {"s", id}, {"m", msgSinalParaJson(m)}}));
}

Resultado<msgSinal> sessao::esperar(const Ctx& ctx, const std::string& tipo, Duracao limite) {
    // One deadline for the whole wait, however many other messages are discarded meanwhile.
    const Prazo ate = std::chrono::steady_clock::now() + limite;
    for (;;) {
        std::optional<msgSinal> m = entra.tirar(ctx, ate);
        if (!m) {
            if (ctx->cancelado()) return ctx->erro();
            return Erro(kDemorou);
        }
        if (m->T == "fim" || m->T == "tchau") return Erro(kCanceladoPeloControle);
        if (m->T == tipo) return std::move(*m);
    }
}

Erro sessao::cuidar(const Ctx& ctx) {
    const PrazosSessao pz = prazosDeSessao();

    // 1. The "ola" that opened the session is already queued.
    auto ola = esperar(ctx, "ola", pz.ola);
    if (!ola) return ola.erro();

    // 2. The device must be on the current list.
    std::shared_ptr<const estado::Lista> lista = sessoes->est->listaAtual();
    const estado::Aparelho* achado = acharAparelho(lista.get(), ap);
    if (!achado) return Erro(kNaoAutorizado);
    const estado::Aparelho aparelho = *achado;

    // 3, 4. The challenge, and whether the key named in "ola" may prove this session.
    nonce = segredo(32);
    bool vale = false;
    std::string segredoDaChave;
    {
        std::lock_guard l(sessoes->mu);
        nome = aparelho.Nome;
        auto it = sessoes->chaves.find(ola->Ses);
        if (it != sessoes->chaves.end() && it->second.ap == ap && !(agora() > it->second.expira)) {
            vale = true;
            segredoDaChave = it->second.segredo;
        }
    }

    // 5, 6. The controller may be asking its user for a passkey meanwhile.
    msgSinal desafio;
    desafio.T = "desafio";
    desafio.N = nonce;
    desafio.Vale = vale;
    mandar(desafio);
    auto oferta = esperar(ctx, "oferta", pz.oferta);
    if (!oferta) return oferta.erro();

    // 7, 8.
    if (!oferta->SDP || oferta->SDP->type != "offer" ||
        (oferta->Modo != "tela" && oferta->Modo != "arquivos"))
        return Erro(kPedidoInvalido);
    const std::string modoPedido = oferta->Modo;
    {
        std::lock_guard l(sessoes->mu);
        modo = modoPedido;
    }

    // 9. The PC number is read with the agent's lock released.
    std::string pc;
    {
        std::lock_guard l(sessoes->est->mu);
        pc = sessoes->est->d.ID;
    }
    const std::string texto = estado::textoControle(pc, nonce, modoPedido, oferta->SDP->sdp);

    // 10. A passkey assertion, when present, is the only proof considered.
    const bool porDigital = oferta->Ass.has_value();
    if (porDigital) {
        if (Erro e = estado::conferirDigital(aparelho, texto, *oferta->Ass)) {
            sessoes->est->registrar("tentativa recusada", aparelho.Nome);
            sessoes->avisar("Tentativa recusada em " + sessoes->nomePC,
                            "A digital de " + aparelho.Nome + " não conferiu.", true);
            return e;
        }
    } else if (!vale || !mesmaProva(provar(segredoDaChave, texto), oferta->Prova)) {
        return Erro(kConfirme);
    }

    // 11. The device may have been removed while its user was busy with the passkey.
    if (!acharAparelho(sessoes->est->listaAtual().get(), ap)) return Erro(kRemovido);

    // 12. One screen at a time. The others are cancelled under the lock but waited for outside it,
    // since their tasks need the lock to leave the table.
    if (modoPedido == "tela") {
        std::vector<std::shared_ptr<SessaoViva>> outras;
        {
            std::lock_guard l(sessoes->mu);
            for (auto& [k, v] : sessoes->ses)
                if (v.get() != this && v->modo == "tela") {
                    v->parar();
                    outras.push_back(v);
                }
        }
        for (auto& o : outras) {
            auto outra = std::dynamic_pointer_cast<sessao>(o);
            if (!outra) continue;
            // Our own cancellation also ends the wait: two screen sessions that cancel each other
            // must not both sit out the time limit waiting for the other.
            Ctx limite = ctx->comPrazo(pz.soltar);
            if (!outra->fim.esperar(limite)) {
                if (ctx->cancelado()) return ctx->erro();
                return Erro(kNaoSoltou);
            }
        }
    }

    // 13. Start of the session. A session proved with a session key sends no start notice: the
    // device already announced itself with a passkey when the key was made.
    const std::string acao = acaoDoModo(modoPedido);
    const auto inicio = std::chrono::steady_clock::now();
    sessoes->est->registrar("começou a " + acao, aparelho.Nome);
    if (porDigital)
        sessoes->avisar(aparelho.Nome + " começou a " + acao,
                        "PC: " + sessoes->nomePC + ". Se não foi você, remova esse aparelho agora.", true);

    // 14.
    //     An exception from the engine is its error: the history and the notice below still go out.
    std::shared_ptr<Motor> motor = sessoes->motor;
    Erro r;
    try {
        r = motor ? motor->conduzir(ctx, *this, *oferta) : Erro(kMotorIndisponivel);
    } catch (...) {
        r = erroDaExcecao();
        logar("sessão: " + r.texto());
    }

    // 15.
    const std::string duracao = textoDuracao(std::chrono::steady_clock::now() - inicio);
    sessoes->est->registrar("parou de " + acao + " (" + duracao + ")", aparelho.Nome);
    sessoes->avisar(aparelho.Nome + " parou de " + acao,
                    "PC: " + sessoes->nomePC + ". Durou " + duracao + ".", false);
    return r;
}

void sessao::rodar() {
    // What a library throws inside the session (out of descriptors or memory, say) ends this
    // session like any other failure: the controller gets "fim" with the reason.
    Erro r;
    try {
        r = cuidar(ctx_);
    } catch (...) {
        r = erroDaExcecao();
        logar("sessão: " + r.texto());
    }
    ctx_->cancelar();
    {
        std::lock_guard l(sessoes->mu);
        auto it = sessoes->ses.find(id);
        if (it != sessoes->ses.end() && it->second.get() == this) sessoes->ses.erase(it);
    }
    fim.levantar();
    msgSinal fimMsg;
    fimMsg.T = "fim";
    if (r) fimMsg.Texto = r.texto();
    mandar(fimMsg);
}

std::pair<std::string, std::string> sessao::novaChave() {
    const auto validade = prazosDeSessao().validadeChave;
    std::lock_guard l(sessoes->mu);
    const Instante agora_ = agora();
    for (auto it = sessoes->chaves.begin(); it != sessoes->chaves.end();) {
        if (it->second.ap == ap || agora_ > it->second.expira)
            it = sessoes->chaves.erase(it);
        else
            ++it;
    }
    std::string idChave = segredo(12);
    std::string segredoChave = segredo(32);
    sessoes->chaves[idChave] = chave{ap, segredoChave, agora_ + validade};
    return {idChave, segredoChave};
}

// ---- Sessoes ----

Sessoes::Sessoes(std::shared_ptr<estado::Estado> est_, std::shared_ptr<central::Encontro> encontro_,
                 std::shared_ptr<Motor> motor_, std::string nomePC_, bool teste_)
    : est(std::move(est_)),
      encontro(std::move(encontro_)),
      nomePC(std::move(nomePC_)),
      teste(teste_),
      motor(std::move(motor_)) {}

Sessoes::~Sessoes() {
    // Sessions still running end as cancelled ones do; their end notices are joined too, since
    // the group is waited for before it closes.
    encerrarTudo();
    tarefas_.esperar();
}

void Sessoes::sinal(const Ctx& ctx, const central::envelope& e) {
    // 1. A bad identifier or an undecodable record is dropped without an answer.
    if (e.S.empty() || e.S.size() > kMaxId) return;
    auto m = msgSinalDeJson(e.M);
    if (!m) return;

    // 2-5. Only the lookup, the creation and a non-blocking offer happen under the lock; a new
    // session's task is started after it (starting joins the tasks that have ended).
    std::shared_ptr<sessao> nova;
    {
        std::lock_guard l(mu);
        std::shared_ptr<sessao> s;
        if (auto it = ses.find(e.S); it != ses.end()) {
            s = std::dynamic_pointer_cast<sessao>(it->second);
            // Only the device that opened the session may speak in it: another one could otherwise
            // end it or feed it candidates just by naming its identifier.
            if (!s || s->ap != e.Ap) return;
        } else {
            if (m->T != "ola" || ses.size() >= kMaxSessoes || parando_) return;
            s = std::make_shared<sessao>(e.S, e.Ap, ctx->filho(), *this);
            ses.emplace(e.S, s);
            nova = s;
        }
        s->entra.oferecer(std::move(*m));  // a full queue drops the message
    }
    if (nova && !tarefas_.iniciar([nova] { nova->rodar(); }, "sessão")) {
        // The agent is stopping: the session never starts.
        std::lock_guard l(mu);
        if (auto it = ses.find(nova->id); it != ses.end() && it->second == nova) ses.erase(it);
    }
}

void Sessoes::derrubarForaDaLista() {
    // 1. The list is read before `mu` is taken (the two locks never nest).
    std::set<std::string> aceitos;
    if (auto lista = est->listaAtual())
        for (const auto& a : lista->Ap)
            aceitos.insert(a.ID);

    // 2. Keys go at once; sessions are collected and told to stop after `mu` is released.
    std::vector<std::shared_ptr<SessaoViva>> parar;
    {
        std::lock_guard l(mu);
        std::erase_if(chaves, [&](const auto& par) { return !aceitos.count(par.second.ap); });
        for (const auto& [id, s] : ses)
            if (s && !aceitos.count(s->ap)) parar.push_back(s);
    }
    for (const auto& s : parar)
        s->parar();
}

void Sessoes::encerrarTudo() {
    // Keys go at once under the lock. Sessions are only told to stop, and each leaves `ses` from its
    // own task, so the table is walked, not emptied. Stopping cancels the session's context, whose
    // end callbacks run on this thread; they are run after the lock is released so that none of
    // them can ever wait on it.
    std::vector<std::shared_ptr<SessaoViva>> parar;
    {
        std::lock_guard l(mu);
        chaves.clear();
        for (const auto& [id, s] : ses)
            if (s) parar.push_back(s);
    }
    for (const auto& s : parar)
        s->parar();
}

std::vector<std::string> Sessoes::encerrar(Prazo ate) {
    // No session opens from now on; the live ones end as when the owner ends all control. The
    // notices of their end still go out, so the group closes only after the wait.
    {
        std::lock_guard l(mu);
        parando_ = true;
    }
    encerrarTudo();
    std::vector<std::string> restantes = tarefas_.esperarAte(ate);
    tarefas_.fechar();
    return restantes;
}

void Sessoes::avisar(std::string titulo, std::string texto, bool avisa) {
    // The task holds the link, not the table: the notice needs nothing else.
    tarefas_.iniciar([e = encontro, titulo = std::move(titulo), texto = std::move(texto),
                      avisa] { (void)e->aviso(titulo, texto, avisa); },
                     "aviso");
}

std::string Sessoes::controlando() const {
    std::lock_guard l(mu);
    std::string r;
    for (const auto& [id, s] : ses) {
        if (!s || s->modo.empty()) continue;  // still in its handshake
        if (!r.empty()) r += ", ";
        r += s->nome;
    }
    return r;
}

std::string sessao::modoAtual() const {
    std::lock_guard l(sessoes->mu);
    return modo;
}

std::string sessao::nomeAtual() const {
    std::lock_guard l(sessoes->mu);
    return nome;
}

}  // namespace voq::motor
