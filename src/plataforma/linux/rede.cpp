#include "plataforma/rede.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace voq::plataforma {

namespace {

std::vector<uint8_t> bytesDe(const sockaddr* sa) {
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        return {b, b + 4};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        return {b, b + 16};
    }
    return {};
}

InterfaceRede& daInterface(std::vector<InterfaceRede>& lista, const char* nome) {
    for (auto& i : lista)
        if (i.nome == nome) return i;
    lista.push_back(InterfaceRede{nome, {}, {}});
    return lista.back();
}

}  // namespace

std::vector<InterfaceRede> interfacesDeRede() {
    std::vector<InterfaceRede> lista;
    ifaddrs* todos = nullptr;
    if (getifaddrs(&todos) != 0) return lista;
    // getifaddrs gives one entry per (interface, address): the AF_PACKET entries (which carry the
    // hardware address) come first, in interface index order, then the IP ones. Grouping by name in
    // order of first appearance keeps the system's interface order.
    for (ifaddrs* e = todos; e; e = e->ifa_next) {
        if (!e->ifa_name) continue;
        InterfaceRede& i = daInterface(lista, e->ifa_name);
        if (!e->ifa_addr) continue;
        const int familia = e->ifa_addr->sa_family;
        if (familia == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
            const size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : 0;
            i.mac.assign(ll->sll_addr, ll->sll_addr + n);
        } else if (familia == AF_INET || familia == AF_INET6) {
            EnderecoIp a{bytesDe(e->ifa_addr), bytesDe(e->ifa_netmask)};
            if (a.mascara.size() != a.ip.size()) a.mascara.assign(a.ip.size(), 0);
            i.enderecos.push_back(std::move(a));
        }
    }
    freeifaddrs(todos);
    return lista;
}

}  // namespace voq::plataforma
