// Answer time and connect time of the WebRTC wrapper on loopback, against a webrtcbin offerer,
// in a network namespace of its own (run as root). Prints the figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apoio/ligacao_webrtc.h"

using namespace std::chrono;
using namespace voq;

// Runs the requested number of connect cycles, 20 by default, and gives up with status 1 at the
// first cycle that fails, so the closing figures cover complete runs only.
int main(int argc, char** argv) {
    // The floor of 1 also covers an argument atoi reads as 0, and keeps the vectors non-empty for
    // front() and mediana below.
    const int ciclos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::string motivo;
    if (!teste::isolarRede(motivo)) {
        std::fprintf(stderr, "sem namespace de rede: %s\n", motivo.c_str());
        return 1;
    }
    webrtc::AjustesWebrtc a;
    a.teste = true;
    auto api = webrtc::novaApiWebrtc(a);
    if (!api) {
        std::fprintf(stderr, "%s\n", api.erro().texto().c_str());
        return 1;
    }
    std::vector<double> respostas, conexoes, canais;
    for (int i = 0; i < ciclos; ++i) {
        // Built inside the loop, so the pair is torn down before the next cycle starts.
        teste::Ligacao l(*api);
        auto video = webrtc::Trilha::nova(webrtc::TipoTrilha::video);
        auto audio = webrtc::Trilha::nova(webrtc::TipoTrilha::audio);
        for (const auto& t : {video, audio}) {
            if (auto r = l.pc->adicionarTrilha(t); !r) {
                std::fprintf(stderr, "ciclo %d: %s\n", i, r.erro().texto().c_str());
                return 1;
            }
        }
        const std::string oferta = l.par->oferta();
        auto t0 = steady_clock::now();
        steady_clock::time_point tResposta;
        auto r = l.pc->responder(oferta, [&](const std::string& s) {
            // Stamped before the answer is applied, so the offerer's own work counts towards the
            // connect time and not the answer time.
            tResposta = steady_clock::now();
            l.par->aplicarResposta(s);
        });
        if (!r) {
            std::fprintf(stderr, "ciclo %d: %s\n", i, r.erro().texto().c_str());
            return 1;
        }
        bool ok = l.esperarEstado(webrtc::EstadoConexao::conectada, seconds(10));
        auto tConectada = steady_clock::now();
        bool canal = l.esperarCanais(1, seconds(10));
        // Taken after the wait for the connected state, so the channel figure is at least as large
        // as the connected one, even if the channel opened first.
        auto tCanal = steady_clock::now();
        if (!ok || !canal) {
            std::fprintf(stderr, "ciclo %d: não conectou\n", i);
            return 1;
        }
        auto ms = [](auto d) { return duration<double, std::milli>(d).count(); };
        respostas.push_back(ms(tResposta - t0));
        conexoes.push_back(ms(tConectada - tResposta));
        canais.push_back(ms(tCanal - tResposta));
        std::printf("ciclo %2d: resposta %7.1f ms, conectada %7.1f ms depois, canal %7.1f ms depois\n", i,
                    respostas.back(), conexoes.back(), canais.back());
    }
    // Takes a copy, so sorting leaves the cycle order intact and respostas.front() is still the
    // first cycle. An even count gives the upper middle value: with 20 cycles, index 10, the
    // eleventh smallest.
    auto mediana = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "primeira resposta %.1f ms; medianas: resposta %.1f ms, conexão %.1f ms, canal %.1f ms (%d ciclos)\n",
        respostas.front(), mediana(respostas), mediana(conexoes), mediana(canais), ciclos);
    return 0;
}
