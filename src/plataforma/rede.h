#pragma once
// Network interfaces as the system lists them: hardware address and IP addresses with netmasks.
// Used to find the PC's own MAC and the broadcast addresses for Wake-on-LAN.

#include <cstdint>
#include <string>
#include <vector>

namespace voq::plataforma {

// One address of an interface. Both are kept in the system's byte form: 4 bytes for IPv4, 16 for
// IPv6 (an IPv4-mapped IPv6 form stays 16 bytes; callers treat it as IPv4).
struct EnderecoIp {
    std::vector<uint8_t> ip;
    std::vector<uint8_t> mascara;  // same length as ip
};

struct InterfaceRede {
    std::string nome;
    std::vector<uint8_t> mac;  // hardware address; empty or of another length for tunnels and the like
    std::vector<EnderecoIp> enderecos;
};

// Every interface in the order the system lists them, each with its addresses. A failure while
// listing gives what was gathered so far (at worst an empty list); it is never reported.
std::vector<InterfaceRede> interfacesDeRede();

}  // namespace voq::plataforma
