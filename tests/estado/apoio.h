#pragma once
// Helpers shared by the store and trust tests: file modes, and signing
// new assertions with the test credentials whose private keys are in the fixtures.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "apoio/arquivo.h"
#include "apoio/digesto.h"
#include "apoio/pasta_temp.h"
#include "comum/base64.h"
#include "comum/json.h"
#include "estado/digital.h"

namespace voq::teste {

namespace fs = std::filesystem;

inline const std::string kFixtures = utf8(fixture("passkeys"));
inline const std::string kBase = "http://localhost:47800";

inline unsigned modo(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

inline Json jsonDe(const std::string& p) {
    return Json::parse(lerTudo(p));
}

struct LivraChave {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// One of the credentials of chaves_de_teste/, able to sign new assertions.
struct Credencial {
    estado::Aparelho ap;
    std::shared_ptr<EVP_PKEY> privada;
};

inline Credencial credencial(const std::string& arquivo, const std::string& id, int64_t alg) {
    Json j = Json::parse(lerFixture("passkeys/chaves_de_teste/" + arquivo));
    Credencial c;
    c.ap.ID = id;
    c.ap.Nome = "aparelho " + id;
    c.ap.Cred = j["credentialId_b64url"].get<std::string>();
    c.ap.Pub = j["pub_spki_b64url"].get<std::string>();
    c.ap.Alg = alg;
    std::string der = deBase64(j["privateKey_pkcs8_b64"].get<std::string>()).value();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    c.privada.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), LivraChave());
    EXPECT_TRUE(c.privada) << arquivo;
    return c;
}

inline Credencial es256() {
    return credencial("importada-es256.json", "disp-es", -7);
}
inline Credencial rs256() {
    return credencial("importada-rs256-2048.json", "disp-rs", -257);
}
inline Credencial rs1024() {
    return credencial("importada-rs256-1024.json", "disp-rs1024", -257);
}

// What a browser would send for `texto`: authenticator data = SHA-256(rpId) + flags + counter,
// client data with the challenge, signature over the data followed by the client data digest.
struct Pedido {
    std::string origem = kBase;
    std::string rpId = "localhost";
    uint8_t flags = 0x05;
    uint32_t contador = 1;
};

inline estado::assinatura assinar(const Credencial& c, std::string_view texto, const Pedido& p = {}) {
    std::string ad = sha256(p.rpId);
    ad += char(p.flags);
    for (int i = 3; i >= 0; i--)
        ad += char((p.contador >> (8 * i)) & 0xFF);
    Json cdj = Json::object();
    cdj["type"] = "webauthn.get";
    cdj["challenge"] = base64url(sha256(texto));
    cdj["origin"] = p.origem;
    cdj["crossOrigin"] = false;
    std::string cd = cdj.dump();
    std::string mensagem = ad + sha256(cd);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, c.privada.get()) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(mensagem.data()),
                       mensagem.size()) == 1) {
        sig.resize(n);
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(mensagem.data()), mensagem.size());
        sig.resize(n);
    }
    EXPECT_FALSE(sig.empty());
    ERR_clear_error();
    return {c.ap.Cred, base64url(ad), base64url(cd), base64url(sig)};
}

inline std::string textoDe(const estado::Lista& l) {
    return compacto(estado::listaParaJson(l));
}

}  // namespace voq::teste
