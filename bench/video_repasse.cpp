// RTP relay figures: packets per second through one relay (loopback socket in, track sink out) and
// the time one packet spends between the sender's sendto and the track's write.
//
//   bench_video_repasse [packets]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "midia/repasse.h"

using namespace voq;
using Clock = std::chrono::steady_clock;

namespace {

struct Contadora : midia::Saida {
    std::atomic<uint64_t> n{0};
    std::atomic<int64_t> ultimo{0};  // steady ns of the last write
    Erro escrever(std::span<const uint8_t>) override {
        ultimo.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        n.fetch_add(1, std::memory_order_release);
        return {};
    }
};

std::vector<uint8_t> pacote(uint16_t seq, uint32_t ssrc) {
    std::vector<uint8_t> p(1100, 0x5A);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[4] = p[5] = p[6] = p[7] = 0;
    for (int i = 0; i < 4; ++i)
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    auto saida = std::make_shared<Contadora>();
    auto r = midia::novoRepasse(saida, 90000);
    if (!r) {
        std::fprintf(stderr, "relay: %s\n", r.erro().texto().c_str());
        return 1;
    }
    midia::repasse& rep = **r;
    // The sender stands in for the encoder: it sends from the port the relay expects.
    auto origem = rep.novaOrigem();
    if (!origem) {
        std::fprintf(stderr, "relay: %s\n", origem.erro().texto().c_str());
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in para{};
    para.sin_family = AF_INET;
    para.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    para.sin_port = htons(static_cast<uint16_t>(origem->rtp));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&para), sizeof para) != 0) {
        std::perror("bind");
        return 1;
    }
    para.sin_port = htons(static_cast<uint16_t>(rep.porta()));
    auto enviar = [&](const std::vector<uint8_t>& p) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&para), sizeof para);
    };

    std::atomic<bool> fim{false};
    std::thread leitor([&] {
        std::vector<uint8_t> buf(2048);
        while (!fim.load())
            (void)rep.um(buf);  // time-outs while the sender pauses
    });

    // 1. Throughput: 1100-byte packets (FFmpeg's pkt_size), at most 256 in flight so the socket
    // buffer never overflows and every packet is counted; one SSRC change every 10000 packets.
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < total; ++i) {
        while (i - saida->n.load(std::memory_order_acquire) >= 256)
            std::this_thread::yield();
        enviar(pacote(static_cast<uint16_t>(i), static_cast<uint32_t>(i / 10000 + 1)));
    }
    while (saida->n.load() < total)
        std::this_thread::yield();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("relay throughput: %llu packets in %.3f s = %.0f packets/s (%.1f Mbit/s of RTP)\n",
                static_cast<unsigned long long>(total), s, total / s, total * 1100 * 8 / s / 1e6);

    // 2. Latency, one packet at a time: sendto -> relay read, parse, rewrite -> track write.
    std::vector<double> us;
    const int amostras = 20000;
    for (int i = 0; i < amostras; ++i) {
        const uint64_t antes = saida->n.load();
        const auto t = Clock::now();
        enviar(pacote(static_cast<uint16_t>(i), 99));
        while (saida->n.load(std::memory_order_acquire) == antes) {
        }
        us.push_back((saida->ultimo.load() - t.time_since_epoch().count()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "added latency per packet (sendto to track write, %d samples): median %.1f us, p99 %.1f us, max %.1f "
        "us\n",
        amostras, us[us.size() / 2], us[us.size() * 99 / 100], us.back());

    fim = true;
    rep.fechar();
    leitor.join();
    close(fd);
    return 0;
}
