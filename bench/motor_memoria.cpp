// Memory of the engine over many sessions in one process: the real engine against a scripted
// webrtcbin controller (as in the engine tests), in a network namespace with only lo up. The
// sessions take turns: a "tela" one (stand-in video and sound writing RTP into the tracks, the
// input task on a fake desktop, "controle" and "mouse"), and an "arquivos" one (a listing, a
// download of a few MiB, an upload, and a download whose channel the controller closes halfway).
// After each session has ended it prints the resident size, the heap in use as malloc counts it
// over all its arenas (what the program holds; the rest of the resident size is the allocator's
// and the libraries' caches), the threads and the open descriptors; at the end the growth per
// pair of sessions over the second half of the run. Each controller is let go with its session,
// so what stays is the agent's. glibc keeps freed memory in one arena per thread that used it (up
// to 8 per core), so the resident size climbs for a while with a flat heap; MALLOC_ARENA_MAX=2
// in the environment shows the figures without that.
//
//   bench_motor_memoria [sessions [tela|arquivos]]   (default 24 taking turns; run as root)

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "entrada/falso.h"
#include "motor/bancada.h"

using namespace voq;
using namespace voq::teste;

namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in kB ("VmRSS", "Threads"), -1 when absent.
long campoStatus(const std::string& nome) {
    std::ifstream in("/proc/self/status");
    std::string linha;
    while (std::getline(in, linha))
        if (linha.rfind(nome + ":", 0) == 0) return std::atol(linha.c_str() + nome.size() + 1);
    return -1;
}

long descritores() {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); ++it)
        n++;
    return n;
}

// Bytes handed out by malloc and not freed (small blocks plus mmap'ed ones).
double heapMiB() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

size_t binarios(ParTeste& p, int canal) {
    size_t n = 0;
    for (auto& m : p.mensagens)
        if (m.canal == canal && !m.texto) n += m.dados.size();
    return n;
}

bool sessaoTela(BancadaMotor& b, const std::string& id) {
    auto c = b.controle(id, ParTeste::Opcoes{.canais = {"controle", "mouse"}});
    if (!c->conectar("tela")) return false;
    if (c->textoQue(0, [](const Json& j) { return j.value("t", "") == "inicio"; }).is_null()) return false;
    if (!c->par->esperar([&] { return c->par->rtp.size() >= 100; })) return false;
    c->par->mandarTexto(1, R"({"t":"q","q":3000,"alt":720,"fps":30})");
    for (int i = 0; i < 20; i++)
        c->par->mandarTexto(0, R"({"t":"m","x":0.5,"y":0.5})");
    c->enviar(objeto({{"t", "tchau"}}));
    const bool ok = c->esperar("fim").is_object();
    b.esquecer(id);
    return ok;
}

bool sessaoArquivos(BancadaMotor& b, const std::string& id, const fs::path& pasta) {
    auto c = b.controle(
        id,
        ParTeste::Opcoes{.video = false, .audio = false, .canais = {"pasta", "baixar", "enviar", "baixar"}});
    if (!c->conectar("arquivos")) return false;
    if (!c->par->esperar([&] {
            return c->par->abertos[0] && c->par->abertos[1] && c->par->abertos[2] && c->par->abertos[3];
        }))
        return false;
    c->par->mandarTexto(0, R"({"n":1,"p":""})");
    if (c->textoQue(0, [](const Json& j) { return j.value("fim", false); }).is_null()) return false;
    c->par->mandarTexto(1, (pasta / "medio.bin").string());
    if (c->textoQue(
             1, [](const Json& j) { return j.value("fim", false); }, 30s)
            .is_null())
        return false;
    c->par->mandarTexto(2, R"({"nome":")" + id + R"(.bin","bytes":1048576})");
    if (c->textoQue(2, [](const Json& j) { return j.value("pode", false); }).is_null()) return false;
    for (int i = 0; i < 32; i++)
        c->par->mandarBinario(2, std::vector<uint8_t>(32768, static_cast<uint8_t>(i)));
    if (c->textoQue(
             2, [](const Json& j) { return j.contains("salvo"); }, 30s)
            .is_null())
        return false;
    c->par->mandarTexto(3, (pasta / "grande.bin").string());
    if (!c->par->esperar([&] { return binarios(*c->par, 3) >= (1u << 20); }, 30s)) return false;
    c->par->fecharCanal(3);
    if (!c->par->esperar([&] { return c->par->fechados[3]; })) return false;
    c->enviar(objeto({{"t", "tchau"}}));
    const bool ok = c->esperar("fim").is_object();
    b.esquecer(id);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 24;
    const std::string modo = argc > 2 ? argv[2] : "";
    std::string motivo;
    if (!isolarRede(motivo)) {
        std::fprintf(stderr, "sem namespace de rede próprio: %s\n", motivo.c_str());
        return 1;
    }
    SistemaFalso falso;
    {
        std::lock_guard l(falso.mu);
        falso.telas_ = {{0, 0, 1920, 1080}};
        falso.cursor_ = plataforma::Ponto{480, 270};
    }
    BancadaMotor b;
    const fs::path pasta = b.pasta.str();
    fs::create_directories(pasta / "Downloads");
    gravar((pasta / "medio.bin").string(), std::string(4 << 20, 'm'));
    gravar((pasta / "grande.bin").string(), std::string(32 << 20, 'g'));

    motor::GanchosMotor g;
    g.entrada = [] { return entrada::novaEntrada(); };
    g.video = [](const Ctx& ctx, midia::Video& v) {
        for (uint16_t i = 0; !ctx->cancelado(); i++) {
            (void)v.trilha->escrever(pacoteRtp(i, i * 3000u, 96, 1200));
            dormir(ctx, 5ms);
        }
    };
    g.audio = [](const Ctx& ctx, const std::shared_ptr<webrtc::Trilha>& t) {
        for (uint16_t i = 0; !ctx->cancelado(); i++) {
            (void)t->escrever(pacoteRtp(i, i * 960u, 111, 1200));
            dormir(ctx, 20ms);
        }
    };
    g.clipboard = [](const Ctx& ctx, const std::function<void(const std::string&)>&) { ctx->esperar(); };
    g.telaLigada = [](bool) {};
    g.faixa = [] {};
    g.arquivos = [pasta] {
        arquivos::Ambiente a;
        a.estilo = plataforma::estiloCaminho();
        a.casa = pasta.string();
        a.inicial = (pasta / "Downloads").string();
        a.recebidos = (pasta / "Downloads" / "VOQ Pelumo").string();
        a.discos = {"/"};
        return a;
    };
    b.sessoes->motor = motor::novoMotor(webrtc::novaApiWebrtc(motor::ajustesDoMotor(true)), g);

    std::vector<double> rss, heap;
    std::printf("sessão  modo      RSS MiB  heap MiB  fios  descritores\n");
    for (int i = 0; i < n; i++) {
        const bool tela = modo == "tela" || (modo != "arquivos" && i % 2 == 0);
        const std::string id = "m" + std::to_string(i);
        if (!(tela ? sessaoTela(b, id) : sessaoArquivos(b, id, pasta))) {
            std::fprintf(stderr, "a sessão %d não completou\n", i);
            return 1;
        }
        for (auto fim = std::chrono::steady_clock::now() + 20s;
             b.quantasSessoes() > 0 && std::chrono::steady_clock::now() < fim;)
            std::this_thread::sleep_for(1ms);
        // Threads of the session still winding down (the detached file tasks, the wrapper's
        // event thread) get a moment, so that they are not counted as kept.
        std::this_thread::sleep_for(300ms);
        rss.push_back(static_cast<double>(campoStatus("VmRSS")) / 1024);
        heap.push_back(heapMiB());
        std::printf("%6d  %-8s %8.1f  %8.1f  %4ld  %11ld\n", i, tela ? "tela" : "arquivos", rss.back(),
                    heap.back(), campoStatus("Threads"), descritores());
        std::fflush(stdout);
    }
    // Over the second half, in whole pairs of sessions (one of each mode).
    const size_t de = static_cast<size_t>(n / 2) & ~size_t{1};
    const size_t pares = (static_cast<size_t>(n) - 1 - de) / 2;
    if (pares > 0) {
        const size_t ate = de + 2 * pares;
        std::printf("crescimento por par de sessões (da %zu à %zu): RSS %.2f MiB, heap %.2f MiB\n", de, ate,
                    (rss[ate] - rss[de]) / static_cast<double>(pares),
                    (heap[ate] - heap[de]) / static_cast<double>(pares));
    }
    malloc_trim(0);
    std::printf("depois de malloc_trim: RSS %.1f MiB, heap %.1f MiB\n",
                static_cast<double>(campoStatus("VmRSS")) / 1024, heapMiB());
    return 0;
}
