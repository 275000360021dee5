#pragma once
// File access over the controller's data channels: folder listings ("pasta"), one download per
// "baixar" channel and any number of uploads on an "enviar" channel.
//
// How the engine calls this module, from its announced-data-channel handler (on its own thread),
// after wrapping the real channel `c` in a Canal (canal.h) and with the session's context `ctx`,
// the device name `nome` of the session, the agent's state store `est` and the session's task
// group `grupo` (comum/tarefas.h: joined before the session ends):
//
//   "pasta":  c->aoMensagem([c, &grupo](std::string_view d, bool) {
//                 grupo.iniciar([c, d = std::string(d)] { responderPasta(*c, d); }, "pasta");
//             });
//             Every message is one request, answered in a task of its own; the answers of several
//             requests may interleave (each piece carries its request number). Capture the channel
//             weakly if the wrapper's handlers keep it alive.
//   "baixar": grupo.iniciar([=] { baixar(ctx, c, est, nome); }, "baixar");
//             One download; returns when the channel closes or the session's context ends. The
//             Canal contract (messages held until a handler is set) keeps the path from being lost
//             while the task starts.
//   "enviar": receber(ctx, c, est, nome);
//             Installs the upload handlers and returns at once; the pieces are written inside the
//             channel's message handler, under the upload lock.
//
// None of these closes the channel. Every way out of a transfer releases the file; a partly
// received file is deleted on a write failure, on too many bytes, on the channel's close and on
// the end of the session's context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arquivos/caminhos.h"
#include "arquivos/canal.h"
#include "comum/contexto.h"
#include "comum/erro.h"
#include "comum/json.h"
#include "comum/tempo.h"
#include "estado/estado.h"
#include "plataforma/pastas.h"

namespace voq::arquivos {

// What the file channels take from the system. `ambienteDoSistema()` reads it from the platform
// layer on every call (cheap, and the session's user is then always the current one); tests make
// their own with temporary folders and short waits.
struct Ambiente {
    EstiloCaminho estilo = EstiloCaminho::windows;
    std::string casa;                 // the user's profile folder (pastaUsuario)
    std::string inicial;              // listed for an empty "p": the user's Downloads
    std::string recebidos;            // uploads land here: Downloads + "VOQ Pelumo"
    std::vector<std::string> discos;  // drive roots in letter order; "/" alone under POSIX rules
    std::chrono::milliseconds esperaCaminho{20000};  // a "baixar" channel's wait for its path
    std::chrono::milliseconds reverificar{1000};     // buffered-amount recheck while the queue is full
};

Ambiente ambienteDoSistema();

// The user's profile folder (see plataforma::pastaUsuario for how each system finds it).
std::string pastaUsuario();

// One entry of a listing; JSON "Nome", "Pasta", "Bytes", "Quando".
struct item {
    std::string Nome;
    bool Pasta = false;
    int64_t Bytes = 0;  // 0 for folders and other non-regular entries
    Instante Quando;
};

// A listing; JSON "pasta", "acima", "itens", "discos", "casa".
struct Listagem {
    std::string pasta;  // cleaned
    std::string acima;  // "" at a root
    std::vector<item> itens;
    std::vector<std::string> discos;
    std::string casa;
};

inline constexpr size_t kMaxItens = 1000;
inline constexpr size_t kPedaco = 49152;          // listing pieces and download messages
inline constexpr uint64_t kLimiteBaixo = 524288;  // 512 KiB: refill the channel from here
inline constexpr uint64_t kLimiteAlto = 4194304;  // 4 MiB: stop sending above this

// Lists a folder ("" for the default one): folders first, newer first within each group, at most
// kMaxItens entries, names beginning with "." or "$" left out. Errors: "caminho inválido",
// "não consegui abrir a pasta".
Resultado<Listagem> listarPasta(const std::string& p, const Ambiente& amb = ambienteDoSistema());
Json listagemParaJson(const Listagem& l);

// The messages of one answer: the JSON text cut into kPedaco-byte pieces, each
// {"n":N,"fim":F,"b":"<standard base64>"}.
std::vector<std::string> pedacosDaListagem(int64_t n, std::string_view json);

// Answers one request of a "pasta" channel ({"n": number, "p": folder}); a message that does not
// decode gets no answer, an error gets {"n":N,"erro":text}.
void responderPasta(Canal& canal, std::string_view dados, const Ambiente& amb = ambienteDoSistema());

// Writes the value as JSON and sends it as one text message; a failed send is not reported.
void dizerNo(Canal& canal, const Json& valor);

// Serves the one download of a "baixar" channel; returns when the channel closes or `ctx` ends.
// `est` (may be null) gets the history line "baixou " + file name with `aparelho`.
void baixar(const Ctx& ctx, const std::shared_ptr<Canal>& canal, const std::shared_ptr<estado::Estado>& est,
            const std::string& aparelho, const Ambiente& amb = ambienteDoSistema());

// Installs the upload handlers of an "enviar" channel and returns. `est` (may be null) gets
// "enviou " + stored name with `aparelho` for every completed file.
void receber(const Ctx& ctx, const std::shared_ptr<Canal>& canal, const std::shared_ptr<estado::Estado>& est,
             const std::string& aparelho, const Ambiente& amb = ambienteDoSistema());

// The wanted name made safe for the upload folder, or "" when it must be refused: characters
// below 32 and < > : " / \ | ? * become "_", white space is trimmed at both ends and dots and
// blanks at the end; empty, over 200 bytes and reserved device names are refused.
// `comExtensao` tells whether a device name with an extension still is the device.
std::string limparNome(std::string_view desejado,
                       bool (*comExtensao)(const std::string&) = plataforma::dispositivoComExtensao);

// A new file in the upload folder, open for writing.
struct Recebido {
    std::string caminho;  // full path
    std::string nome;     // stored name, numbered when the wanted one was taken
    std::unique_ptr<plataforma::ArquivoNovo> arquivo;
};

// Makes the upload folder when missing and creates the file: the cleaned name, else
// "base (1).ext" up to "base (999).ext". Errors: "nome de arquivo inválido",
// "não consegui criar a pasta", "não consegui gravar".
Resultado<Recebido> criarRecebido(const std::string& desejado, const Ambiente& amb = ambienteDoSistema());

}  // namespace voq::arquivos
