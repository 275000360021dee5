#include "central/rede.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "central/agente.h"

namespace voq::central {

namespace asio = boost::asio;
using asio::ip::udp;

namespace rede {

std::string textoMac(const Mac& mac) {
    static const char kHexa[] = "0123456789ABCDEF";
    std::string t;
    for (size_t i = 0; i < mac.size(); i++) {
        if (i) t += ':';
        t += kHexa[mac[i] >> 4];
        t += kHexa[mac[i] & 0xF];
    }
    return t;
}

std::optional<Ipv4> comoIpv4(const std::vector<uint8_t>& ip) {
    if (ip.size() == 4) return Ipv4{ip[0], ip[1], ip[2], ip[3]};
    if (ip.size() == 16) {
        static const uint8_t kMapeado[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        for (size_t i = 0; i < 12; i++)
            if (ip[i] != kMapeado[i]) return std::nullopt;
        return Ipv4{ip[12], ip[13], ip[14], ip[15]};
    }
    return std::nullopt;
}

std::string macDoEndereco(const std::vector<plataforma::InterfaceRede>& interfaces, const Ipv4& local) {
    for (const auto& i : interfaces)
        for (const auto& e : i.enderecos) {
            auto v4 = comoIpv4(e.ip);
            // A tunnel with the same address but no 6-byte hardware address does not end the search.
            if (v4 && *v4 == local && i.mac.size() == 6)
                return textoMac({i.mac[0], i.mac[1], i.mac[2], i.mac[3], i.mac[4], i.mac[5]});
        }
    return "";
}

std::optional<Mac> lerMac(std::string_view texto) {
    std::string hexa;
    for (char c : texto)
        if (c != ':') hexa += c;
    if (hexa.size() != 12) return std::nullopt;
    auto valor = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Mac mac{};
    for (size_t i = 0; i < 6; i++) {
        int a = valor(hexa[2 * i]), b = valor(hexa[2 * i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        mac[i] = static_cast<uint8_t>(a << 4 | b);
    }
    return mac;
}

std::string pacoteMagico(const Mac& mac) {
    std::string p(6, '\xFF');
    for (int i = 0; i < 16; i++)
        p.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return p;
}

namespace {
bool privado(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}
}  // namespace

std::vector<Ipv4> destinosAcordar(const std::vector<plataforma::InterfaceRede>& interfaces) {
    std::vector<Ipv4> d{{255, 255, 255, 255}};
    for (const auto& i : interfaces)
        for (const auto& e : i.enderecos) {
            auto ip = comoIpv4(e.ip);
            if (!ip || !privado(*ip) || e.mascara.size() < 4) continue;
            // The last four bytes of the mask, which is what a 16-byte mask of a mapped address holds.
            const uint8_t* m = e.mascara.data() + e.mascara.size() - 4;
            Ipv4 b;
            for (size_t k = 0; k < 4; k++)
                b[k] = static_cast<uint8_t>((*ip)[k] | static_cast<uint8_t>(~m[k]));
            d.push_back(b);
        }
    return d;
}

}  // namespace rede

std::string placaDeRede() {
    // A "connected" UDP socket makes the system pick the route and the local address without
    // sending anything; any public address does, it only names the way out.
    asio::io_context ioc;
    udp::socket s(ioc);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return "";
    s.connect(udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 53), ec);
    if (ec) return "";
    auto local = s.local_endpoint(ec);
    s.close(ec);
    if (ec || !local.address().is_v4()) return "";
    return rede::macDoEndereco(plataforma::interfacesDeRede(), local.address().to_v4().to_bytes());
}

void acordar(const std::string& mac) {
    auto m = rede::lerMac(mac);
    if (!m) return;
    const std::string pacote = rede::pacoteMagico(*m);
    const auto destinos = rede::destinosAcordar(plataforma::interfacesDeRede());
    asio::io_context ioc;
    for (int passe = 0; passe < 5; passe++) {
        for (const auto& d : destinos) {
            // A fresh socket per packet, as the destinations may sit on different interfaces;
            // whatever fails only skips this destination in this pass.
            boost::system::error_code ec;
            udp::socket s(ioc);
            s.open(udp::v4(), ec);
            if (ec) continue;
            s.set_option(asio::socket_base::broadcast(true), ec);
            if (ec) continue;
            s.send_to(asio::buffer(pacote), udp::endpoint(asio::ip::address_v4(d), 9), 0, ec);
            s.close(ec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
}

}  // namespace voq::central
