#pragma once
// The state store: the PC's identity and its signed device list in "pc.json", saved so that a
// crash never leaves a half-written file, and the event history "historico.jsonl".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "comum/json.h"

namespace voq::estado {

struct assinatura;  // digital.h

// One authorised device.
struct Aparelho {
    std::string ID;    // device identifier; the server names the controller by it
    std::string Nome;  // shown to the owner and written to the history
    std::string Cred;  // WebAuthn credential identifier, compared as text, never decoded
    std::string Pub;   // DER SubjectPublicKeyInfo in unpadded URL-safe base64
    int64_t Alg = 0;   // COSE algorithm: -7 (ES256) or -257 (RS256)
};

// The list of authorised devices. Valid when V > 0, Conta is not empty and Ap has a device.
struct Lista {
    int64_t V = 0;
    std::string Conta;
    std::vector<Aparelho> Ap;
};

// Decodes and checks a list text. A decoding failure comes back with the decoder's text; a list
// that decodes but is not valid gives "lista de aparelhos vazia".
Resultado<Lista> lerLista(std::string_view texto);

// Members "v", "conta", "ap" and "id", "nome", "cred", "pub", "alg", in that order.
Json listaParaJson(const Lista& l);
Json aparelhoParaJson(const Aparelho& a);

// The identity record saved as "pc.json".
struct dados {
    std::string ID;     // PC number; empty before registration
    std::string Token;  // the PC's bearer credential
    std::string Lista;  // device-list text exactly as accepted; empty when nobody is authorised
};

// "id", "token", "lista", all three always written.
Json dadosParaJson(const dados& d);
// Any order and letter case, unknown members ignored, missing members empty; the error text is the
// parser's or decoder's message.
Resultado<dados> dadosDeJson(std::string_view texto);

inline constexpr const char* kArquivoDados = "pc.json";
inline constexpr const char* kArquivoDadosNovo = "pc.json.novo";
inline constexpr const char* kArquivoHistorico = "historico.jsonl";

class Estado {
  public:
    explicit Estado(std::string pasta) : dir(std::move(pasta)) {}
    Estado(const Estado&) = delete;
    Estado& operator=(const Estado&) = delete;

    // Guards d and lista; serialises saves and history appends. Held only for memory changes and
    // local file writes, never across a network wait, and never together with the agent's or the session
    // table's lock.
    std::mutex mu;
    const std::string dir;
    dados d;                             // guarded by mu
    std::shared_ptr<const Lista> lista;  // guarded by mu; null exactly when d.Lista is empty

    // Writes d to "pc.json" through "pc.json.novo" and a rename. The caller holds mu.
    Erro salvar();

    // Replaces the device list (empty text: no device) without checking any signature; a text
    // that fails lerLista, or a failed save, changes neither the file nor the memory.
    Erro guardarLista(const std::string& texto);

    // As guardarLista, but only while the current list is still `base` (compared by identity):
    // a change checked against one list must not land on top of another that replaced it in the
    // meantime, such as a withdrawal made on the PC. Otherwise "lista fora de ordem".
    Erro guardarListaSobre(const std::string& texto, const std::shared_ptr<const Lista>& base);

    // The published list, or null; it is never modified, so it may be read after mu is released.
    std::shared_ptr<const Lista> listaAtual();

    // Appends one line to the history; a failure loses the event without a word.
    void registrar(const std::string& tipo, const std::string& aparelho);

    // Applies a list change signed by a device of the current list (digital.cpp).
    Erro trocarLista(const std::string& json, const assinatura& ass);

  private:
    Erro guardar(const std::string& texto, const std::shared_ptr<const Lista>* base);
};

// Creates the data folder if needed and loads "pc.json" (absent: an unregistered PC).
Resultado<std::shared_ptr<Estado>> abrirEstado(const std::string& dir);

}  // namespace voq::estado
