// Download throughput: a temporary file served by `baixar` through an in-memory data channel whose
// transport copies each message and drains 1 MiB every time the sender looks at the queue, so the 4 MiB
// back-pressure loop runs for real. The file was just written, so both passes read from the page cache: the
// figure is the cost of this code path (reads, slicing, waits), not of a disk.
//
//   bench_arquivos_baixar [MiB]   (default 512)

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "arquivos/arquivos.h"

namespace fs = std::filesystem;
using namespace voq;

namespace {

class CanalContador : public arquivos::Canal {
  public:
    std::string rotulo() const override { return "baixar"; }
    Erro mandarTexto(std::string_view t) override {
        std::lock_guard l(mu_);
        if (t == R"({"fim":true})") fim_ = true;
        return {};
    }
    Erro mandarBinario(std::span<const uint8_t> d) override {
        // The transport copies every message out of the caller's buffer (webrtcbin into a GBytes).
        std::memcpy(copia_.data(), d.data(), d.size());
        bytes_ += d.size();
        fila_ += d.size();
        return {};
    }
    uint64_t emEspera() const override {
        // A transport that drains 1 MiB between two looks and then fires the low event.
        std::lock_guard l(mu_);
        if (fila_ > arquivos::kLimiteAlto) {
            fila_ -= std::min<uint64_t>(fila_, 1 << 20);
            if (fila_ <= arquivos::kLimiteBaixo && baixa_) baixa_();
        }
        return fila_;
    }
    void definirLimiteBaixo(uint64_t) override {}
    void aoMensagem(AoMensagem f) override {
        std::lock_guard l(mu_);
        msg_ = std::move(f);
    }
    void aoBaixar(Aviso f) override {
        std::lock_guard l(mu_);
        baixa_ = std::move(f);
    }
    void aoFechar(Aviso f) override {
        std::lock_guard l(mu_);
        fechar_ = std::move(f);
    }
    void fechar() override {}

    void pedir(const std::string& caminho) {
        AoMensagem f;
        for (;;) {
            {
                std::lock_guard l(mu_);
                f = msg_;
            }
            if (f) break;
            std::this_thread::yield();
        }
        f(caminho, false);
    }
    bool terminou() {
        std::lock_guard l(mu_);
        return fim_;
    }
    uint64_t bytes() const { return bytes_; }

  private:
    mutable std::mutex mu_;
    mutable uint64_t fila_ = 0;
    std::atomic<uint64_t> bytes_{0};
    std::vector<uint8_t> copia_ = std::vector<uint8_t>(arquivos::kPedaco);
    bool fim_ = false;
    AoMensagem msg_;
    Aviso baixa_, fechar_;
};

double passar(const std::string& caminho, uint64_t esperado, const arquivos::Ambiente& amb) {
    auto canal = std::make_shared<CanalContador>();
    Ctx sessao = Contexto::raiz();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread fio([&] { arquivos::baixar(sessao, canal, nullptr, "bench", amb); });
    canal->pedir(caminho);
    while (!canal->terminou())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = std::chrono::steady_clock::now();
    sessao->cancelar();
    fio.join();
    if (canal->bytes() != esperado)
        std::fprintf(stderr, "faltaram bytes: %llu\n", (unsigned long long)canal->bytes());
    return double(esperado) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    std::string modelo = (std::filesystem::temp_directory_path() / "voq-bench-baixar-XXXXXX").string();
    if (!mkdtemp(modelo.data())) return 1;
    const fs::path pasta = modelo;
    const fs::path arq = pasta / "grande.bin";
    {
        std::ofstream out(arq, std::ios::binary);
        std::vector<char> bloco(1 << 20);
        for (size_t i = 0; i < bloco.size(); ++i)
            bloco[i] = static_cast<char>(i * 131 + 7);
        for (uint64_t i = 0; i < mib; ++i)
            out.write(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    }
    arquivos::Ambiente amb;
    amb.estilo = plataforma::EstiloCaminho::posix;
    const uint64_t total = mib << 20;
    const double primeira = passar(arq.string(), total, amb);
    const double segunda = passar(arq.string(), total, amb);
    std::printf("baixar: %llu MiB em pedaços de %zu bytes: %.0f MB/s (1ª passada), %.0f MB/s (2ª passada)\n",
                (unsigned long long)mib, arquivos::kPedaco, primeira, segunda);
    fs::remove_all(pasta);
    return 0;
}
