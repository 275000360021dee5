// The bare screen path for bench/latencia.mjs: FFmpeg's x11grab with the agent's own command line
// sending RTP to a loopback socket, every datagram written straight into a WebRTC video track of
// the same wrapper the agent uses. No agent: no session, no relay renumbering, no video loop.
// What the agent adds on top of this shows as the difference of the two runs.
//
// Signalling is one JSON object per line. stdin: {"t":"oferta","sdp","kbps","alt","fps","x","y",
// "l","a"} (the monitor's rectangle), then {"t":"c","c":{candidate, sdpMid, sdpMLineIndex}}.
// stdout: {"t":"resposta","sdp"}, {"t":"c","c":{...}}, {"t":"estado","e":...}, {"t":"ffmpeg",
// "pid"}. Ends when stdin closes. Needs DISPLAY and test mode's loopback candidates.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/json.h"
#include "midia/ffmpeg.h"
#include "webrtc/webrtc.h"

extern char** environ;

using namespace voq;

namespace {

std::mutex muSaida;
void dizer(const Json& j) {
    std::lock_guard g(muSaida);
    std::cout << compacto(j) << std::endl;
}

int inteiro(const Json& j, const char* nome, int padrao) {
    const Json* v = membro(j, nome);
    return v && v->is_number_integer() ? v->get<int>() : padrao;
}

}  // namespace

int main() {
    webrtc::AjustesWebrtc aj;
    aj.teste = true;
    auto api = webrtc::novaApiWebrtc(aj);
    if (!api) {
        std::fprintf(stderr, "webrtc: %s\n", api.erro().texto().c_str());
        return 1;
    }
    auto pc = api->novaConexao({});
    if (!pc) {
        std::fprintf(stderr, "conexão: %s\n", pc.erro().texto().c_str());
        return 1;
    }
    webrtc::ConexaoPar& par = **pc;
    auto trilha = webrtc::Trilha::nova(webrtc::TipoTrilha::video);
    auto rem = par.adicionarTrilha(trilha);
    if (!rem) {
        std::fprintf(stderr, "trilha: %s\n", rem.erro().texto().c_str());
        return 1;
    }
    std::thread([r = *rem] {
        std::vector<uint8_t> b(1500);
        while (r->lerRtcp(b)) {
        }
    }).detach();

    std::atomic<bool> conectada{false};
    par.aoCandidato([](const webrtc::CandidatoGelo& c) {
        if (c.candidato.empty()) return;
        dizer(
            objeto({{"t", "c"},
                    {"c", objeto({{"candidate", c.candidato},
                                  {"sdpMid", c.sdpMid ? Json(*c.sdpMid) : Json()},
                                  {"sdpMLineIndex", c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json()}})}}));
    });
    par.aoEstado([&](webrtc::EstadoConexao e) {
        if (e == webrtc::EstadoConexao::conectada) conectada = true;
        dizer(objeto({{"t", "estado"}, {"e", webrtc::nomeEstado(e)}}));
    });

    Json oferta;
    std::string linha;
    while (std::getline(std::cin, linha)) {
        auto j = analisarJson(linha);
        if (!j) continue;
        const Json* t = membro(*j, "t");
        if (!t || !t->is_string()) continue;
        if (*t == "oferta") {
            oferta = *j;
            auto r = par.responder(membro(*j, "sdp")->get<std::string>(), [](const std::string& sdp) {
                dizer(objeto({{"t", "resposta"}, {"sdp", sdp}}));
            });
            if (!r) {
                std::fprintf(stderr, "resposta: %s\n", r.erro().texto().c_str());
                return 1;
            }
            break;
        }
    }

    // Remote candidates until stdin closes, on a thread of their own.
    std::atomic<bool> fim{false};
    std::thread leitor([&] {
        std::string l;
        while (std::getline(std::cin, l)) {
            auto j = analisarJson(l);
            if (!j) continue;
            const Json* c = membro(*j, "c");
            if (!c || !c->is_object()) continue;
            webrtc::CandidatoGelo g;
            g.candidato = membro(*c, "candidate") ? membro(*c, "candidate")->get<std::string>() : "";
            const Json* mid = membro(*c, "sdpMid");
            if (mid && mid->is_string()) g.sdpMid = mid->get<std::string>();
            const Json* idx = membro(*c, "sdpMLineIndex");
            if (idx && idx->is_number_integer()) g.sdpMLineIndex = idx->get<int>();
            if (Erro e = par.adicionarCandidato(g))
                std::fprintf(stderr, "candidato: %s\n", e.texto().c_str());
        }
        fim = true;
    });

    while (!conectada && !fim)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in em{};
    em.sin_family = AF_INET;
    em.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof em;
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (bind(fd, reinterpret_cast<sockaddr*>(&em), sizeof em) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&em), &n) != 0) {
        std::perror("udp");
        return 1;
    }
    timeval espera{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);

    midia::CapturaX11 x;
    x.tela = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
    x.X = inteiro(oferta, "x", 0);
    x.Y = inteiro(oferta, "y", 0);
    x.L = inteiro(oferta, "l", 0);
    x.A = inteiro(oferta, "a", 0);
    x.fios = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    const auto args = midia::argsVideoX11(inteiro(oferta, "kbps", 6000), inteiro(oferta, "alt", 0),
                                          inteiro(oferta, "fps", 60), 3, ntohs(em.sin_port), x);
    std::vector<char*> argv{const_cast<char*>("ffmpeg")};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t ff = 0;
    // The RTP muxer prints its SDP on standard output, which is our signalling.
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    const int falhou = posix_spawnp(&ff, "ffmpeg", &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (falhou != 0) {
        std::perror("ffmpeg");
        return 1;
    }
    dizer(objeto({{"t", "ffmpeg"}, {"pid", ff}}));

    std::vector<uint8_t> b(2048);
    while (!fim) {
        const ssize_t r = recv(fd, b.data(), b.size(), 0);
        // A packet the track refuses (closed once the peer left) is simply not measured.
        if (r >= 12 && !(b[1] >= 192 && b[1] <= 223))
            (void)trilha->escrever(std::span<const uint8_t>(b.data(), size_t(r)));
    }
    kill(ff, SIGTERM);
    waitpid(ff, nullptr, 0);
    close(fd);
    leitor.join();
    par.fechar();
    return 0;
}
