#include "estado/digital.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>

#include "comum/base64.h"
#include "comum/config.h"

namespace voq::estado {

namespace {

constexpr const char* kRecusada = "digital recusada: ";
constexpr int64_t kES256 = -7;
constexpr int64_t kRS256 = -257;
constexpr size_t kTamanhoAD = 37;  // rpIdHash (32) + flags (1) + signature counter (4)
constexpr uint8_t kPresente = 0x01;
constexpr uint8_t kVerificado = 0x04;
constexpr int kMinimoRSA = 2048;

Erro recusa(const char* razao) {
    return Erro(std::string(kRecusada) + razao);
}

// OpenSSL keeps failures in a per-thread queue; a check that fails must not leave entries behind
// for whoever calls OpenSSL next on this thread.
struct LimpaErrosOpenSSL {
    ~LimpaErrosOpenSSL() { ERR_clear_error(); }
};

using Resumo = std::array<uint8_t, 32>;

std::optional<Resumo> sha256(std::string_view a, std::string_view b = {}) {
    Resumo r{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), r.data(), &n) != 1 || n != r.size())
        return std::nullopt;
    return r;
}

std::string_view comoTexto(const Resumo& r) {
    return {reinterpret_cast<const char*>(r.data()), r.size()};
}

bool iguaisTempoConstante(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The relying-party identifier: the host of the base URL without scheme, port or brackets.
std::string hostDe(std::string_view base) {
    if (auto i = base.find("://"); i != std::string_view::npos) base.remove_prefix(i + 3);
    base = base.substr(0, base.find_first_of("/?#"));
    if (auto arroba = base.rfind('@'); arroba != std::string_view::npos) base.remove_prefix(arroba + 1);
    if (!base.empty() && base.front() == '[') {
        auto fim = base.find(']');
        return std::string(base.substr(1, fim == std::string_view::npos ? std::string_view::npos : fim - 1));
    }
    return std::string(base.substr(0, base.find(':')));
}

struct LivraChave {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Chave = std::unique_ptr<EVP_PKEY, LivraChave>;

// A DER SubjectPublicKeyInfo that fills the whole input, nothing after it.
Chave lerChave(std::string_view der) {
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* fim = p + der.size();
    Chave k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (k && p != fim) k.reset();
    return k;
}

// Verifies `sig` over the SHA-256 digest `resumo` with the key; `rsa` picks PKCS #1 v1.5 padding.
// ECDSA signatures must be DER: OpenSSL refuses any other encoding, including raw r||s.
bool verificar(EVP_PKEY* chave, bool rsa, const Resumo& resumo, std::string_view sig) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, chave, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           resumo.data(), resumo.size()) == 1;
}

}  // namespace

std::string textoLista(std::string_view json) {
    std::string t = "voq-lista\n";
    t += json;
    return t;
}

std::string textoControle(std::string_view pc, std::string_view nonce, std::string_view modo,
                          std::string_view sdp) {
    std::string t = "voq-controle\n";
    t.append(pc).append("\n").append(nonce).append("\n").append(modo).append("\n").append(sdp);
    return t;
}

Json assinaturaParaJson(const assinatura& a) {
    Json j = Json::object();
    j["id"] = a.ID;
    j["ad"] = a.AD;
    j["cd"] = a.CD;
    j["sig"] = a.Sig;
    return j;
}

Erro assinaturaDeJson(const Json& j, assinatura& a) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Erro("json: a assinatura não é um objeto");
    if (Erro e = lerTexto(j, "id", a.ID)) return e;
    if (Erro e = lerTexto(j, "ad", a.AD)) return e;
    if (Erro e = lerTexto(j, "cd", a.CD)) return e;
    if (Erro e = lerTexto(j, "sig", a.Sig)) return e;
    return {};
}

Erro conferirDigital(const Aparelho& ap, std::string_view texto, const assinatura& ass) {
    LimpaErrosOpenSSL limpa;
    const std::string& base = config::baseEncontro();

    // 1. Encodings, the authenticator data's length, and the credential.
    auto ad = deBase64url(ass.AD);
    auto cd = deBase64url(ass.CD);
    auto sig = deBase64url(ass.Sig);
    auto pub = deBase64url(ap.Pub);
    if (!ad || !cd || !sig || !pub || ad->size() < kTamanhoAD || ass.ID != ap.Cred) return recusa("formato");

    // 2. A get assertion made at the rendezvous origin. A member of the wrong type means the
    // client data does not decode, which is the same refusal as text that is not JSON.
    std::string tipo, desafio, origem;
    {
        auto j = analisarJson(*cd);
        if (!j || !j->is_object() || lerTexto(*j, "type", tipo) || lerTexto(*j, "challenge", desafio) ||
            lerTexto(*j, "origin", origem))
            return recusa("origem");
        if (tipo != "webauthn.get" || origem != base) return recusa("origem");
    }

    // 3. The challenge is the digest of exactly this text.
    auto resumoTexto = sha256(texto);
    if (!resumoTexto || !iguaisTempoConstante(desafio, base64url(std::span<const uint8_t>(*resumoTexto))))
        return recusa("desafio");

    // 4. Our relying party, and a user both present and verified.
    auto resumoRp = sha256(hostDe(base));
    const uint8_t flags = static_cast<uint8_t>((*ad)[32]);
    if (!resumoRp || !iguaisTempoConstante(std::string_view(*ad).substr(0, 32), comoTexto(*resumoRp)) ||
        (flags & (kPresente | kVerificado)) != (kPresente | kVerificado))
        return recusa("biometria");

    // 5. The stored key.
    Chave chave = lerChave(*pub);
    if (!chave) return recusa("chave");

    // 6. What the authenticator signed: its data followed by the client data digest.
    auto resumoCd = sha256(*cd);
    if (!resumoCd) return recusa("assinatura");
    auto resumo = sha256(*ad, comoTexto(*resumoCd));
    if (!resumo) return recusa("assinatura");

    // 7. The key type must match the algorithm the device enrolled with.
    bool ok = false;
    if (ap.Alg == kES256 && EVP_PKEY_is_a(chave.get(), "EC")) {
        ok = verificar(chave.get(), false, *resumo, *sig);
    } else if (ap.Alg == kRS256 && EVP_PKEY_is_a(chave.get(), "RSA") &&
               EVP_PKEY_get_bits(chave.get()) >= kMinimoRSA) {
        ok = verificar(chave.get(), true, *resumo, *sig);
    }
    return ok ? Erro() : recusa("assinatura");
}

Erro Estado::trocarLista(const std::string& json, const assinatura& ass) {
    // 1. Only a paired PC takes changes.
    std::shared_ptr<const Lista> atual = listaAtual();
    if (!atual) return Erro("este PC ainda não foi autorizado");

    // 2-3. The very next number of the same account.
    auto nova = lerLista(json);
    if (!nova) return nova.erro();
    if (atual->V == INT64_MAX || nova->V != atual->V + 1 || nova->Conta != atual->Conta)
        return Erro("lista fora de ordem");

    // 4. The signer must be on the current list (it may be missing from the new one).
    const Aparelho* quem = nullptr;
    for (const auto& a : atual->Ap) {
        if (a.Cred == ass.ID) {
            quem = &a;
            break;
        }
    }
    if (!quem) return Erro("assinada por aparelho desconhecido");

    // 5. Verified with no lock held.
    if (Erro e = conferirDigital(*quem, textoLista(json), ass)) return e;

    // 6. Stored only if nothing replaced the list it was checked against.
    return guardarListaSobre(json, atual);
}

}  // namespace voq::estado
