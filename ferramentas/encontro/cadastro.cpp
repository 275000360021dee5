/*
 * Keeps PCs and controller devices in memory, loads them from one JSON file and writes them back
 * whole. Tokens are stored as digests: novoPC and cadastrar hand a token out once, and
 * autenticarPC and entrar later compare the digest of what is presented. A PC's pairing is its
 * account plus a short history of list texts, started by parear, extended by listaEnviada, rolled
 * back by confirmarV and cleared by soltar. None of the changing methods writes the file, so the
 * caller has to run salvar afterwards.
 */
#include "encontro/cadastro.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "comum/base64.h"
#include "comum/segredo.h"

namespace voq::encontro {

namespace {

// Cap on PCCadastrado::listas, which also limits how far back confirmarV can follow a PC.
constexpr size_t kListasGuardadas = 8;

bool idValido(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

// The key must be one the agent can verify with the named algorithm; catching a wrong record here
// gives the page a clear error at enrolment instead of a refused passkey much later.
bool chaveServe(const std::string& pubB64, int64_t alg) {
    auto der = deBase64url(pubB64);
    if (!der || der->empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_PUBKEY moves p past the bytes it consumed; the check for trailing data below depends on
    // that.
    EVP_PKEY* chave = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (!chave) return false;
    bool serve = false;
    // In COSE, -7 is ECDSA with SHA-256 and -257 is RSA PKCS#1 v1.5 with SHA-256. Any other number
    // leaves serve false.
    if (alg == -7) serve = EVP_PKEY_is_a(chave, "EC") && EVP_PKEY_get_bits(chave) == 256;
    if (alg == -257) serve = EVP_PKEY_is_a(chave, "RSA") && EVP_PKEY_get_bits(chave) >= 2048;
    // A valid key followed by extra bytes is refused: the parser has to stop exactly at the end of
    // the buffer.
    bool inteira = p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    EVP_PKEY_free(chave);
    return serve && inteira;
}

// Reads the number of a list text, and its account when asked. 0 stands for "no usable number", so
// real lists count from 1.
int64_t numeroDaLista(const std::string& texto, std::string* conta = nullptr) {
    auto j = analisarJson(texto);
    if (!j) return 0;
    int64_t v = 0;
    if (lerInteiro(*j, "v", v)) return 0;
    if (conta && lerTexto(*j, "conta", *conta)) conta->clear();
    return v;
}

Erro ilegivel(const std::string& causa) {
    return Erro("estado ilegível: " + causa);
}

}  // namespace

// Parsed from the newest text on each call, so the number cannot drift from the list it belongs
// to.
int64_t PCCadastrado::v() const {
    return listas.empty() ? 0 : numeroDaLista(listas.back());
}

std::string Cadastro::resumo(std::string_view token) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
    return base64url(std::span<const uint8_t>(md, n));
}

namespace {
// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// hence the size test in front of it.
bool mesmoResumo(const std::string& guardado, std::string_view token) {
    std::string r = Cadastro::resumo(token);
    return r.size() == guardado.size() && CRYPTO_memcmp(r.data(), guardado.data(), r.size()) == 0;
}
}  // namespace

// One bad record fails the whole load; carrying on without it would lose that record at the next
// salvar.
Resultado<Cadastro> Cadastro::abrir(std::filesystem::path arquivo) {
    Cadastro c;
    c.arquivo_ = std::move(arquivo);
    if (c.arquivo_.empty()) return c;
    std::ifstream f(c.arquivo_, std::ios::binary);
    if (!f) {
        // Only a file that does not exist counts as an empty store. One that exists but cannot be
        // opened is reported, so a later save does not overwrite it.
        if (!std::filesystem::exists(c.arquivo_)) return c;
        return ilegivel(std::strerror(errno));
    }
    std::stringstream ss;
    ss << f.rdbuf();
    auto j = analisarJson(ss.str());
    if (!j) return ilegivel(j.erro().texto());
    if (!j->is_object()) return ilegivel("não é um objeto");

    if (const Json* pcs = membro(*j, "pcs"); pcs && pcs->is_array()) {
        for (const auto& item : *pcs) {
            PCCadastrado pc;
            Erro e;
            // The first error sticks in e and skips the remaining reads, so the message names the
            // field that failed first.
            if (!e) e = lerTexto(item, "id", pc.id);
            if (!e) e = lerTexto(item, "senha", pc.senha);
            if (!e) e = lerTexto(item, "nome", pc.nome);
            if (!e) e = lerTexto(item, "mac", pc.mac);
            if (!e) e = lerTexto(item, "conta", pc.conta);
            if (e) return ilegivel(e.texto());
            if (const Json* ls = membro(item, "listas"); ls && ls->is_array())
                for (const auto& l : *ls)
                    if (l.is_string()) pc.listas.push_back(l.get<std::string>());
            if (pc.id.empty()) return ilegivel("PC sem número");
            // std::move is only a cast here: the index expression reads pc.id before the
            // assignment moves the record, so the key is intact. A repeated id replaces the
            // earlier record.
            c.pcs_[pc.id] = std::move(pc);
        }
    }
    if (const Json* aps = membro(*j, "aparelhos"); aps && aps->is_array()) {
        for (const auto& item : *aps) {
            AparelhoCadastrado a;
            Erro e;
            if (!e) e = lerTexto(item, "id", a.id);
            if (!e) e = lerTexto(item, "nome", a.nome);
            if (!e) e = lerTexto(item, "cred", a.cred);
            if (!e) e = lerTexto(item, "pub", a.pub);
            if (!e) e = lerInteiro(item, "alg", a.alg);
            if (!e) e = lerTexto(item, "conta", a.conta);
            if (!e) e = lerTexto(item, "senha", a.senha);
            if (e) return ilegivel(e.texto());
            if (a.id.empty() || a.conta.empty()) return ilegivel("aparelho sem identificador ou conta");
            c.aparelhos_.push_back(std::move(a));
        }
    }
    return c;
}

Erro Cadastro::salvar() const {
    if (arquivo_.empty()) return {};
    Json j = Json::object();
    j["pcs"] = Json::array();
    for (const auto& [id, pc] : pcs_)
        j["pcs"].push_back(objeto({{"id", pc.id},
                                   {"senha", pc.senha},
                                   {"nome", pc.nome},
                                   {"mac", pc.mac},
                                   {"conta", pc.conta},
                                   {"listas", pc.listas}}));
    j["aparelhos"] = Json::array();
    for (const auto& a : aparelhos_)
        j["aparelhos"].push_back(objeto({{"id", a.id},
                                         {"nome", a.nome},
                                         {"cred", a.cred},
                                         {"pub", a.pub},
                                         {"alg", a.alg},
                                         {"conta", a.conta},
                                         {"senha", a.senha}}));
    std::string texto = compacto(j);

    std::filesystem::path novo = arquivo_;
    novo += ".novo";
    // Mode 0600 keeps a newly created file private to its owner, and O_TRUNC discards what an
    // interrupted save may have left under the temporary name.
    int fd = ::open(novo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Erro(std::string("estado: ") + std::strerror(errno));
    size_t feito = 0;
    while (feito < texto.size()) {
        // write may take only part of the text, so the loop resumes at feito; an interrupted call
        // is simply repeated.
        ssize_t n = ::write(fd, texto.data() + feito, texto.size() - feito);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Erro e(std::string("estado: ") + std::strerror(errno));
            ::close(fd);
            return e;
        }
        feito += static_cast<size_t>(n);
    }
    // Durable before the rename, so a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return Erro(std::string("estado: ") + std::strerror(errno));
    std::error_code ec;
    // The temporary file sits beside the target, so both are normally on one filesystem, where
    // rename replaces the old file in a single step.
    std::filesystem::rename(novo, arquivo_, ec);
    if (ec) return Erro("estado: " + ec.message());
    return {};
}

Cadastro::NovoPC Cadastro::novoPC(const std::string& nome, const std::string& mac) {
    std::string id;
    do {
        uint64_t n = 0;
        bytesAleatorios(std::span(reinterpret_cast<uint8_t*>(&n), sizeof n));
        // Maps the random number to 100000000..999999999, nine digits with no leading zero. For
        // example n = 900000005 leaves remainder 5 and gives 100000005. The loop draws again if
        // the number is taken.
        id = std::to_string(100000000 + n % 900000000);
    } while (pcs_.count(id));
    std::string token = segredo(32);
    PCCadastrado& pc = pcs_[id];
    pc.id = id;
    // Only the digest goes into the record; the returned token is the sole plain copy.
    pc.senha = resumo(token);
    pc.nome = nome;
    pc.mac = mac;
    return {id, token};
}

PCCadastrado* Cadastro::autenticarPC(std::string_view autorizacao) {
    constexpr std::string_view prefixo = "Bearer ";
    // The size test uses <= so that a header holding the bare prefix, with no credentials after
    // it, is refused as well.
    if (autorizacao.size() <= prefixo.size() || !mesmoNome(autorizacao.substr(0, prefixo.size()), prefixo))
        return nullptr;
    autorizacao.remove_prefix(prefixo.size());
    // Splits at the first dot. PC numbers are digits only, so any later dot belongs to the token.
    size_t ponto = autorizacao.find('.');
    if (ponto == std::string_view::npos) return nullptr;
    auto it = pcs_.find(std::string(autorizacao.substr(0, ponto)));
    if (it == pcs_.end() || !mesmoResumo(it->second.senha, autorizacao.substr(ponto + 1))) return nullptr;
    // Points into a std::map, whose nodes stay put when other PCs are added.
    return &it->second;
}

PCCadastrado* Cadastro::pc(const std::string& id) {
    auto it = pcs_.find(id);
    return it == pcs_.end() ? nullptr : &it->second;
}

// Every check comes before the push_back, so a refused record leaves the store untouched.
Resultado<Cadastro::Cadastrado> Cadastro::cadastrar(const Json& registro, const std::string& conta) {
    if (!registro.is_object()) return Erro("cadastro inválido");
    AparelhoCadastrado a;
    if (lerTexto(registro, "id", a.id) || lerTexto(registro, "nome", a.nome) ||
        lerTexto(registro, "cred", a.cred) || lerTexto(registro, "pub", a.pub) ||
        lerInteiro(registro, "alg", a.alg))
        return Erro("cadastro inválido");
    if (a.nome.empty() || a.nome.size() > 100) return Erro("dê um nome de até 100 letras ao aparelho");
    if (a.alg != -7 && a.alg != -257) return Erro("algoritmo da chave não suportado");
    if (a.cred.empty() || a.cred.size() > 1024 || !deBase64url(a.cred)) return Erro("credencial inválida");
    if (!chaveServe(a.pub, a.alg)) return Erro("chave pública inválida");
    // Three cases: without an id a random one is drawn until it is unused, a malformed one is
    // refused, and so is one already taken. Ids are therefore unique across accounts, which entrar
    // relies on.
    if (a.id.empty()) {
        do
            a.id = segredo(9);
        while (std::any_of(aparelhos_.begin(), aparelhos_.end(), [&](auto& x) { return x.id == a.id; }));
    } else if (!idValido(a.id)) {
        return Erro("identificador do aparelho inválido");
    } else if (std::any_of(aparelhos_.begin(), aparelhos_.end(), [&](auto& x) { return x.id == a.id; })) {
        return Erro("identificador do aparelho já usado");
    }
    a.conta = conta.empty() ? segredo(9) : conta;
    // Two devices of one account with the same credential would make the list ambiguous.
    if (std::any_of(aparelhos_.begin(), aparelhos_.end(),
                    [&](auto& x) { return x.conta == a.conta && x.cred == a.cred; }))
        return Erro("essa credencial já está cadastrada");
    std::string token = segredo(32);
    a.senha = resumo(token);
    aparelhos_.push_back(std::move(a));
    // push_back on a deque does not move existing elements, so this pointer stays good when
    // further devices are enrolled.
    return Cadastrado{&aparelhos_.back(), token};
}

AparelhoCadastrado* Cadastro::entrar(const std::string& ap, const std::string& token) {
    for (auto& a : aparelhos_)
        if (a.id == ap) return mesmoResumo(a.senha, token) ? &a : nullptr;
    return nullptr;
}

std::vector<const AparelhoCadastrado*> Cadastro::aparelhosDaConta(const std::string& conta) const {
    std::vector<const AparelhoCadastrado*> r;
    for (const auto& a : aparelhos_)
        if (a.conta == conta) r.push_back(&a);
    return r;
}

std::vector<const PCCadastrado*> Cadastro::pcsDaConta(const std::string& conta) const {
    std::vector<const PCCadastrado*> r;
    for (const auto& [id, pc] : pcs_)
        if (!conta.empty() && pc.conta == conta) r.push_back(&pc);
    return r;
}

// Leaves out each device's conta and senha, which belong to the server; the account appears once,
// at the top level.
std::string textoDaLista(int64_t v, const std::string& conta,
                         const std::vector<const AparelhoCadastrado*>& aparelhos) {
    Json ap = Json::array();
    for (const auto* a : aparelhos)
        ap.push_back(
            objeto({{"id", a->id}, {"nome", a->nome}, {"cred", a->cred}, {"pub", a->pub}, {"alg", a->alg}}));
    return compacto(objeto({{"v", v}, {"conta", conta}, {"ap", ap}}));
}

std::string Cadastro::primeiraLista(const std::string& conta) const {
    return textoDaLista(1, conta, aparelhosDaConta(conta));
}

void Cadastro::parear(PCCadastrado& pc, const std::string& conta, const std::string& lista) {
    pc.conta = conta;
    // Replaces the whole history, so no list from an earlier pairing can be rolled back to.
    pc.listas = {lista};
}

void Cadastro::soltar(PCCadastrado& pc) {
    pc.conta.clear();
    pc.listas.clear();
}

// Accepts only the direct successor for the paired account: a PC at list 3 takes 4, while 3, 5 or
// a list of another account is ignored without an error.
void Cadastro::listaEnviada(PCCadastrado& pc, const std::string& json) {
    std::string conta;
    int64_t v = numeroDaLista(json, &conta);
    if (pc.conta.empty() || conta != pc.conta || v != pc.v() + 1) return;
    pc.listas.push_back(json);
    // The ninth list pushes out the oldest, so at most eight remain.
    if (pc.listas.size() > kListasGuardadas) pc.listas.erase(pc.listas.begin());
}

// Rolls the history back to the number the PC reports: with lists 3, 4 and 5 stored and v = 4, the
// search stops at 4 and resize(2) leaves 3 and 4. A positive number that is not in the history
// changes nothing.
void Cadastro::confirmarV(PCCadastrado& pc, int64_t v) {
    if (v <= 0) {
        soltar(pc);
        return;
    }
    for (size_t i = pc.listas.size(); i-- > 0;) {
        if (numeroDaLista(pc.listas[i]) == v) {
            pc.listas.resize(i + 1);
            return;
        }
    }
}

}  // namespace voq::encontro
