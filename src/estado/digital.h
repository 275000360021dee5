#pragma once
// Trust rules: signed device-list changes and the check of a WebAuthn assertion (a passkey).

#include <string>
#include <string_view>

#include "comum/erro.h"
#include "comum/json.h"
#include "estado/estado.h"

namespace voq::estado {

// A WebAuthn assertion as the controller sends it; every member in unpadded URL-safe base64 except
// ID, which is compared as text with the device's Cred.
struct assinatura {
    std::string ID;   // "id": credential identifier
    std::string AD;   // "ad": authenticator data
    std::string CD;   // "cd": client data JSON bytes
    std::string Sig;  // "sig": DER ECDSA (ES256) or PKCS #1 v1.5 (RS256) signature
};

// "id", "ad", "cd", "sig", all four always written.
Json assinaturaParaJson(const assinatura& a);
// Reads an object (null leaves `destino` empty); a member of the wrong type is an error.
Erro assinaturaDeJson(const Json& j, assinatura& destino);

// Checks that `ass` was made by `ap` over `texto` at the rendezvous origin with the user present
// and verified. Failure: "digital recusada: " followed by the reason word ("formato", "origem",
// "desafio", "biometria", "chave", "assinatura").
Erro conferirDigital(const Aparelho& ap, std::string_view texto, const assinatura& ass);

// The signed texts: a list change, and a session request.
std::string textoLista(std::string_view json);
std::string textoControle(std::string_view pc, std::string_view nonce, std::string_view modo,
                          std::string_view sdp);

}  // namespace voq::estado
