#include "plataforma/rede.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// after the winsock headers, which it needs (kept apart so that sorting leaves the order alone)
#include <iphlpapi.h>

#include <vector>

#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

std::vector<uint8_t> mascaraDePrefixo(size_t bytes, unsigned prefixo) {
    std::vector<uint8_t> m(bytes, 0);
    for (size_t i = 0; i < bytes && prefixo > 0; i++) {
        const unsigned n = prefixo >= 8 ? 8 : prefixo;
        m[i] = static_cast<uint8_t>(0xFF00u >> n);
        prefixo -= n;
    }
    return m;
}

}  // namespace

std::vector<InterfaceRede> interfacesDeRede() {
    std::vector<InterfaceRede> lista;
    // The table's size can grow between the sizing call and the real one (an adapter coming up),
    // hence a few tries with the size the system asks for.
    ULONG tam = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    for (int tentativa = 0; tentativa < 4 && r == ERROR_BUFFER_OVERFLOW; tentativa++) {
        buf.resize(tam);
        r = GetAdaptersAddresses(AF_UNSPEC,
                                 GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &tam);
    }
    if (r != NO_ERROR) return lista;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        InterfaceRede i;
        if (a->FriendlyName) i.nome = paraUtf8(a->FriendlyName);
        i.mac.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            EnderecoIp e;
            if (sa->sa_family == AF_INET) {
                const auto* b =
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                e.ip.assign(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                const auto* b =
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                e.ip.assign(b, b + 16);
            } else {
                continue;
            }
            e.mascara = mascaraDePrefixo(e.ip.size(), u->OnLinkPrefixLength);
            i.enderecos.push_back(std::move(e));
        }
        lista.push_back(std::move(i));
    }
    return lista;
}

}  // namespace voq::plataforma
