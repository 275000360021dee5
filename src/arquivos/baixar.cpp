// One download per "baixar" channel.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "arquivos/arquivos.h"
#include "arquivos/textos.h"
#include "comum/caminho.h"

namespace voq::arquivos {

namespace fs = std::filesystem;

namespace {

// Reads are this many pieces at once: the file system gets large requests (the 49152-byte messages
// alone would cap the rate well below what the channel takes), and each message is a view into
// the buffer, never a copy.
constexpr size_t kPedacosPorLeitura = 21;  // 1032192 bytes

// What the channel's handlers hand to the download's thread. They only store and wake.
struct Espera {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> caminho;  // guarded by mu: the first message
    bool baixou = false;                 // guarded by mu: the buffered amount fell to the low mark
};

}  // namespace

void baixar(const Ctx& sessao, const std::shared_ptr<Canal>& canal,
            const std::shared_ptr<estado::Estado>& est, const std::string& aparelho, const Ambiente& amb) {
    // 1. The download's own context: the channel's close ends it, and so does the return below.
    const Ctx ctx = sessao->filho();
    auto esp = std::make_shared<Espera>();
    const uint64_t aviso = ctx->aoTerminar([esp] {
        std::lock_guard l(esp->mu);
        esp->cv.notify_all();
    });
    struct Fim {
        const Ctx& ctx;
        Canal& canal;
        uint64_t aviso;
        ~Fim() {
            ctx->cancelar();
            ctx->removerAviso(aviso);
            canal.aoMensagem({});
            canal.aoBaixar({});
            canal.aoFechar({});
        }
    } fim{ctx, *canal, aviso};
    canal->aoFechar([ctx] { ctx->cancelar(); });

    // 2. The first message is the path; later ones are ignored.
    canal->aoMensagem([esp](std::string_view dados, bool) {
        std::lock_guard l(esp->mu);
        if (esp->caminho) return;
        esp->caminho = std::string(dados);
        esp->cv.notify_all();
    });

    // 3. Refill from the low mark.
    canal->definirLimiteBaixo(kLimiteBaixo);
    canal->aoBaixar([esp] {
        std::lock_guard l(esp->mu);
        esp->baixou = true;
        esp->cv.notify_all();
    });

    // 4. Wait for the path, silently giving up.
    std::string pedido;
    {
        std::unique_lock l(esp->mu);
        esp->cv.wait_for(l, amb.esperaCaminho, [&] { return esp->caminho || ctx->cancelado(); });
        if (!esp->caminho || ctx->cancelado()) return;
        pedido = std::move(*esp->caminho);
    }

    // 5. Check the path and open the file. The details are looked at before opening as well, so
    //    that a FIFO or a device is refused instead of blocking the open.
    const std::string limpo = limparCaminho(pedido, amb.estilo);
    if (!localValido(limpo, amb.estilo)) return dizerNo(*canal, objeto({{"erro", textos::kCaminhoInvalido}}));
    const fs::path p = caminho(limpo);
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (!ec && !fs::is_regular_file(st)) return dizerNo(*canal, objeto({{"erro", textos::kNaoEArquivo}}));
    std::ifstream arq(p, std::ios::binary);
    if (!arq) return dizerNo(*canal, objeto({{"erro", textos::kArquivoNaoEncontrado}}));
    st = fs::status(p, ec);
    const uintmax_t tamanho = ec ? 0 : fs::file_size(p, ec);
    if (ec || !fs::is_regular_file(st)) return dizerNo(*canal, objeto({{"erro", textos::kNaoEArquivo}}));

    // 6. History, then the header.
    const std::string nome = nomeFinal(limpo, amb.estilo);
    if (est) est->registrar(std::string(textos::kBaixou) + nome, aparelho);
    dizerNo(*canal, objeto({{"nome", nome}, {"bytes", static_cast<int64_t>(tamanho)}}));

    // 7. The contents, keeping at most about kLimiteAlto queued in the channel.
    std::vector<uint8_t> buf(kPedaco * kPedacosPorLeitura);
    auto esperarVaga = [&] {
        while (canal->emEspera() > kLimiteAlto && !ctx->cancelado()) {
            std::unique_lock l(esp->mu);
            esp->cv.wait_for(l, amb.reverificar, [&] { return esp->baixou || ctx->cancelado(); });
            esp->baixou = false;
        }
    };
    while (!ctx->cancelado()) {
        arq.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const size_t lidos = static_cast<size_t>(arq.gcount());
        const bool falhou = arq.bad();
        for (size_t i = 0; i < lidos && !ctx->cancelado(); i += kPedaco) {
            const size_t n = std::min(kPedaco, lidos - i);
            if (canal->mandarBinario(std::span<const uint8_t>(buf.data() + i, n))) return;
            esperarVaga();
        }
        if (ctx->cancelado()) return;
        // 8. A read error ends with its text; the end of the file with "fim", after which the
        //    channel stays open until the controller closes it or the session ends.
        if (falhou) return dizerNo(*canal, objeto({{"erro", textos::kLeituraFalhou}}));
        if (arq.eof() || lidos < buf.size()) {
            dizerNo(*canal, objeto({{"fim", true}}));
            arq.close();
            ctx->esperar();
            return;
        }
    }
}

}  // namespace voq::arquivos
