// acordar_no_ns MAC: runs the wake-up in whatever network namespace it was started in, after
// printing the destinations it will use, one per line. The Wake-on-LAN test starts it with
// `ip netns exec` inside a namespace of its own, so no broadcast reaches the machine's interfaces.

#include <cstdio>

#include "central/agente.h"
#include "central/rede.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (const auto& d : voq::central::rede::destinosAcordar(voq::plataforma::interfacesDeRede()))
        std::printf("%u.%u.%u.%u\n", d[0], d[1], d[2], d[3]);
    std::fflush(stdout);
    voq::central::acordar(argv[1]);
    return 0;
}
