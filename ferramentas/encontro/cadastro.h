#pragma once
// What the rendezvous server remembers: registered PCs, enrolled controller devices and the
// accounts that group them. Pure data and rules, no network; the server calls it from its single
// network thread, so nothing here locks.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comum/erro.h"
#include "comum/json.h"

namespace voq::encontro {

// One enrolled controller device. The first five members are exactly an `Aparelho` of the
// device list; `conta` and `senha` are the server's own.
struct AparelhoCadastrado {
    std::string id;
    std::string nome;
    std::string cred;   // credential id as the browser gives it (base64url), never re-encoded
    std::string pub;    // DER SubjectPublicKeyInfo, unpadded base64url
    int64_t alg = 0;    // COSE: -7 or -257
    std::string conta;  // account it belongs to
    std::string senha;  // SHA-256 of its login token, base64url; the token itself is never kept
};

struct PCCadastrado {
    std::string id;     // nine digits
    std::string senha;  // SHA-256 of its token, base64url
    std::string nome;
    std::string mac;
    std::string conta;  // empty while unpaired
    // Device-list texts this server sent to the PC (pairing, then each forwarded change), oldest
    // first; the last is what the server believes the PC holds. Kept short; see `confirmarV`.
    std::vector<std::string> listas;

    const std::string* listaAtual() const { return listas.empty() ? nullptr : &listas.back(); }
    int64_t v() const;  // number of listaAtual(), 0 without one
};

class Cadastro {
  public:
    // Opens the store. With an empty path everything lives in memory only. A missing file is an
    // empty store; a file that cannot be read or parsed is an error (never silently replaced).
    static Resultado<Cadastro> abrir(std::filesystem::path arquivo);

    // Registration of a PC: a fresh nine-digit number and a fresh token (returned only here).
    struct NovoPC {
        std::string id, token;
    };
    NovoPC novoPC(const std::string& nome, const std::string& mac);

    // The PC named by an "Authorization" header value "Bearer <id>.<token>", or null.
    PCCadastrado* autenticarPC(std::string_view autorizacao);
    PCCadastrado* pc(const std::string& id);

    // Enrols a device from a record {"id" (optional), "nome", "cred", "pub", "alg"}. With an empty
    // `conta` a new account is made for it. Gives the device and its login token.
    struct Cadastrado {
        AparelhoCadastrado* ap;
        std::string token;
    };
    Resultado<Cadastrado> cadastrar(const Json& registro, const std::string& conta);

    AparelhoCadastrado* entrar(const std::string& ap, const std::string& token);
    std::vector<const AparelhoCadastrado*> aparelhosDaConta(const std::string& conta) const;
    std::vector<const PCCadastrado*> pcsDaConta(const std::string& conta) const;

    // The first device list for a PC of the account: {"v":1,"conta","ap":[every device]}.
    std::string primeiraLista(const std::string& conta) const;

    // The PC accepted pairing with this list.
    void parear(PCCadastrado& pc, const std::string& conta, const std::string& lista);
    // The PC is unpaired (withdrawal by its owner or by a controller).
    void soltar(PCCadastrado& pc);
    // A list change was forwarded to the PC; remembered when it is the next one of the account.
    void listaEnviada(PCCadastrado& pc, const std::string& json);
    // The PC reported the number of the list it holds (in "oi"): follow it back when a forwarded
    // change was refused, and forget the pairing when it holds none.
    void confirmarV(PCCadastrado& pc, int64_t v);

    // Writes the store to its file (atomically: a temporary file moved over the old one).
    // Without a file nothing happens.
    Erro salvar() const;

    static std::string resumo(std::string_view token);  // SHA-256, base64url

  private:
    std::filesystem::path arquivo_;
    std::map<std::string, PCCadastrado> pcs_;
    std::deque<AparelhoCadastrado> aparelhos_;  // enrolment order (lists keep it); stable addresses
};

// Device-list text from devices, in the exact member order of a `Lista`.
std::string textoDaLista(int64_t v, const std::string& conta,
                         const std::vector<const AparelhoCadastrado*>& aparelhos);

}  // namespace voq::encontro
