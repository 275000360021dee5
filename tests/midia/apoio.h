#pragma once
// Shared pieces of the media tests: a track that records what it gets, a UDP sender on loopback,
// RTP packets made by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "comum/erro.h"
#include "midia/repasse.h"

namespace voq::teste {

using Pacote = std::vector<uint8_t>;

// The track: keeps every packet written, or fails every write when told to.
struct TrilhaGravada : midia::Saida {
    Erro escrever(std::span<const uint8_t> rtp) override {
        std::lock_guard l(mu);
        if (falhar) return Erro("trilha fechada");
        pacotes.emplace_back(rtp.begin(), rtp.end());
        cv.notify_all();
        return {};
    }
    std::vector<Pacote> copia() {
        std::lock_guard l(mu);
        return pacotes;
    }
    size_t quantos() {
        std::lock_guard l(mu);
        return pacotes.size();
    }
    // Waits (bounded, so a broken run cannot hang) until at least n packets arrived.
    bool esperar(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return pacotes.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Pacote> pacotes;
    bool falhar = false;
};

inline uint16_t seqDe(const Pacote& p) {
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
inline uint32_t tsDe(const Pacote& p) {
    return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}
inline uint32_t ssrcDe(const Pacote& p) {
    return uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
}

// An RTP packet: version 2, marker as given, payload type 96, and `carga` payload bytes.
inline Pacote rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t carga = 20, bool marcador = false) {
    Pacote p(12 + carga, 0xAB);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marcador ? 0x80 : 0) | 96);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

// Sends datagrams to 127.0.0.1:porta, from 127.0.0.1:origem when given (as an encoder told its
// local RTP port does).
struct Remetente {
    explicit Remetente(int porta, int origem = 0) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        destino.sin_family = AF_INET;
        destino.sin_port = htons(static_cast<uint16_t>(porta));
        destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (origem > 0) {
            sockaddr_in local = destino;
            local.sin_port = htons(static_cast<uint16_t>(origem));
            if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
                ADD_FAILURE() << "bind";
        }
    }
    ~Remetente() { close(fd); }
    void enviar(const Pacote& p) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&destino), sizeof destino);
    }
    int fd;
    sockaddr_in destino{};
};

}  // namespace voq::teste
