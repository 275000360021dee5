#pragma once
// The pure parts of the PC's own MAC and of Wake-on-LAN, apart from the sockets so that tests can
// feed them any interface list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/rede.h"

namespace voq::central::rede {

using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

// Six bytes as upper-case hex pairs joined by ":" (17 characters).
std::string textoMac(const Mac& mac);

// The MAC text of the first interface, in list order, holding the address `local` with a 6-byte
// hardware address; empty when none does.
std::string macDoEndereco(const std::vector<plataforma::InterfaceRede>& interfaces, const Ipv4& local);

// Every ":" removed, the rest decoded as hex digits of either case; exactly 6 bytes or none.
std::optional<Mac> lerMac(std::string_view texto);

// Six 0xFF bytes, then the MAC 16 times: 102 bytes.
std::string pacoteMagico(const Mac& mac);

// 255.255.255.255 first, then the directed broadcast of every private IPv4 address (10/8,
// 172.16/12, 192.168/16; IPv4-mapped forms count) in interface and address order, duplicates kept.
std::vector<Ipv4> destinosAcordar(const std::vector<plataforma::InterfaceRede>& interfaces);

// The IPv4 form of an address of 4 bytes or an IPv4-mapped one of 16; none otherwise.
std::optional<Ipv4> comoIpv4(const std::vector<uint8_t>& ip);

}  // namespace voq::central::rede
