// The file channels' messages: a "pasta" request, or a run of "enviar" messages (headers and
// pieces, text or binary) on a channel in memory, with the upload folder in a private temporary
// folder (POSIX rules). The first byte picks which; for uploads each message is a flag byte (bit 0:
// binary) and a length-prefixed text. Beyond not crashing: nothing is ever written outside the
// upload folder, and a closed channel leaves no partial file.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "apoio.h"
#include "arquivos/arquivos.h"
#include "comum/contexto.h"

using namespace voq;
using namespace voq::arquivos;
namespace fs = std::filesystem;

namespace {

// A channel in memory: messages go straight to the handler, sends are counted.
class CanalMemoria : public arquivos::Canal {
  public:
    std::string rotulo() const override { return "enviar"; }
    Erro mandarTexto(std::string_view t) override {
        enviados += t.size();
        return fechado ? Erro("fechado") : Erro();
    }
    Erro mandarBinario(std::span<const uint8_t> d) override {
        enviados += d.size();
        return fechado ? Erro("fechado") : Erro();
    }
    uint64_t emEspera() const override { return 0; }
    void definirLimiteBaixo(uint64_t) override {}
    void aoMensagem(AoMensagem f) override { msg = std::move(f); }
    void aoBaixar(Aviso) override {}
    void aoFechar(Aviso f) override {
        if (fechado && f)
            f();
        else
            aoFim = std::move(f);
    }
    void fechar() override {
        if (fechado) return;
        fechado = true;
        if (aoFim) aoFim();
    }
    AoMensagem msg;
    Aviso aoFim;
    bool fechado = false;
    size_t enviados = 0;
};

// Every regular file under `pasta`, with its size.
size_t arquivosEm(const fs::path& pasta) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(pasta, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
    const fs::path raiz = fuzz::pastaTemporaria();
    static const Ambiente amb = [&] {
        Ambiente a;
        a.estilo = EstiloCaminho::posix;
        a.casa = (raiz / "casa").string();
        a.inicial = (raiz / "casa" / "Downloads").string();
        a.recebidos = (raiz / "casa" / "Downloads" / "VOQ Pelumo").string();
        a.discos = {"/"};
        fs::create_directories(a.inicial);
        return a;
    }();
    if (n == 0) return 0;
    FuzzedDataProvider fdp(dados, n);
    const uint8_t modo = fdp.ConsumeIntegral<uint8_t>();

    if (modo % 2 == 0) {
        // A listing request. Folders outside the private one are listed read-only, as the
        // controller may; the answer only goes to the channel in memory.
        CanalMemoria canal;
        responderPasta(canal, fdp.ConsumeRemainingBytesAsString(), amb);
        return 0;
    }

    auto canal = std::make_shared<CanalMemoria>();
    Ctx ctx = Contexto::raiz();
    receber(ctx, canal, nullptr, "fuzz", amb);
    while (fdp.remaining_bytes() > 0 && canal->msg) {
        const bool binario = fdp.ConsumeIntegral<uint8_t>() & 1;
        const std::string m = fdp.ConsumeRandomLengthString(70000);
        canal->msg(m, binario);
    }
    // The channel closes: whatever was still being received goes.
    const size_t antes = arquivosEm(amb.recebidos);
    canal->fechar();
    ctx->cancelar();
    VOQ_EXIGIR(arquivosEm(amb.recebidos) <= antes);
    // Nothing lands anywhere but in the upload folder.
    VOQ_EXIGIR(arquivosEm(raiz / "casa") == arquivosEm(amb.recebidos));
    std::error_code ec;
    fs::remove_all(amb.recebidos, ec);
    return 0;
}
