#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "apoio.h"
#include "central/rede.h"

namespace voq::teste {
namespace {

using plataforma::EnderecoIp;
using plataforma::InterfaceRede;

EnderecoIp v4(std::initializer_list<uint8_t> ip, std::initializer_list<uint8_t> mascara) {
    return {ip, mascara};
}

std::vector<uint8_t> mapeado(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

std::string texto(const central::rede::Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::vector<std::string> textos(const std::vector<central::rede::Ipv4>& v) {
    std::vector<std::string> r;
    for (const auto& a : v)
        r.push_back(texto(a));
    return r;
}

const std::vector<uint8_t> kMac1 = {0x00, 0x1A, 0x2b, 0x3C, 0x4d, 0x5E};
const std::vector<uint8_t> kMac2 = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};

TEST(PlacaDeRede, PrimeiraInterfaceComOEnderecoEMacDeSeisBytes) {
    const central::rede::Ipv4 local{192, 168, 1, 20};
    struct Caso {
        const char* nome;
        std::vector<InterfaceRede> ifs;
        std::string esperado;
    };
    const Caso casos[] = {
        {"sem interfaces", {}, ""},
        {"nenhuma com o endereço", {{"eth0", kMac1, {v4({10, 0, 0, 2}, {255, 0, 0, 0})}}}, ""},
        {"achada, em maiúsculas com dois-pontos",
         {{"eth0", kMac1, {v4({192, 168, 1, 20}, {255, 255, 255, 0})}}},
         "00:1A:2B:3C:4D:5E"},
        {"túnel com o mesmo IP é pulado",
         {{"tun0", {1, 2, 3, 4}, {v4({192, 168, 1, 20}, {255, 255, 255, 255})}},
          {"wlan0", kMac2, {v4({192, 168, 1, 20}, {255, 255, 255, 0})}}},
         "AA:BB:CC:DD:EE:0F"},
        {"sem MAC é pulado", {{"ppp0", {}, {v4({192, 168, 1, 20}, {255, 255, 255, 255})}}}, ""},
        {"forma mapeada em IPv6 conta",
         {{"eth0", kMac1, {{mapeado(192, 168, 1, 20), std::vector<uint8_t>(16, 0xFF)}}}},
         "00:1A:2B:3C:4D:5E"},
        {"a primeira na ordem do sistema",
         {{"eth0", kMac1, {v4({10, 1, 1, 1}, {255, 0, 0, 0}), v4({192, 168, 1, 20}, {255, 255, 255, 0})}},
          {"eth1", kMac2, {v4({192, 168, 1, 20}, {255, 255, 255, 0})}}},
         "00:1A:2B:3C:4D:5E"},
    };
    for (const auto& c : casos)
        EXPECT_EQ(central::rede::macDoEndereco(c.ifs, local), c.esperado) << c.nome;
}

TEST(PlacaDeRede, DaUmMacCompletoOuNada) {
    // Whatever this machine's routes are, the answer has the MAC text format or is empty; it
    // sends nothing (a connected UDP socket only picks the route).
    std::string mac = central::placaDeRede();
    if (!mac.empty()) {
        ASSERT_EQ(mac.size(), 17u);
        EXPECT_TRUE(central::rede::lerMac(mac).has_value());
        EXPECT_EQ(central::rede::textoMac(*central::rede::lerMac(mac)), mac);
    }
}

TEST(Acordar, LeituraDoMac) {
    const central::rede::Mac esperado{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct Caso {
        const char* texto;
        bool vale;
    };
    const Caso casos[] = {
        {"00:1A:2B:3C:4D:5E", true},   {"001a2b3c4d5e", true},       {"00:1a:2B:3c:4D:5e", true},
        {"0:01A2B:3C4D5E", true},  // only the colons go; grouping is not checked
        {"00-1A-2B-3C-4D-5E", false},  {"00:1A:2B:3C:4D", false},    {"00:1A:2B:3C:4D:5E:6F", false},
        {"00:1A:2B:3C:4D:5", false},   {"00:1A:2B:3C:4D:5G", false}, {"", false},
        {" 00:1A:2B:3C:4D:5E", false},
    };
    for (const auto& c : casos) {
        auto m = central::rede::lerMac(c.texto);
        EXPECT_EQ(m.has_value(), c.vale) << c.texto;
        if (m && c.vale) {
            EXPECT_EQ(*m, esperado) << c.texto;
        }
    }
}

TEST(Acordar, PacoteMagico) {
    const central::rede::Mac mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::string p = central::rede::pacoteMagico(mac);
    ASSERT_EQ(p.size(), 102u);
    EXPECT_EQ(p.substr(0, 6), std::string(6, '\xFF'));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p.substr(6 + 6 * i, 6), std::string(reinterpret_cast<const char*>(mac.data()), 6)) << i;
}

TEST(Acordar, Destinos) {
    struct Caso {
        const char* nome;
        std::vector<InterfaceRede> ifs;
        std::vector<std::string> esperado;
    };
    const Caso casos[] = {
        {"192.168.1.20/24",
         {{"eth0", kMac1, {v4({192, 168, 1, 20}, {255, 255, 255, 0})}}},
         {"255.255.255.255", "192.168.1.255"}},
        {"só endereços que não são privados",
         {{"eth0",
           kMac1,
           {v4({100, 64, 3, 4}, {255, 192, 0, 0}), v4({8, 8, 4, 4}, {255, 255, 255, 0}),
            v4({127, 0, 0, 1}, {255, 0, 0, 0}), v4({172, 32, 0, 1}, {255, 255, 0, 0}),
            v4({169, 254, 1, 1}, {255, 255, 0, 0})}},
          {"v6",
           kMac2,
           {{std::vector<uint8_t>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
             std::vector<uint8_t>(16, 0xFF)}}}},
         {"255.255.255.255"}},
        {"as três faixas, em ordem, repetidos mantidos",
         {{"a", kMac1, {v4({10, 1, 2, 3}, {255, 0, 0, 0}), v4({172, 31, 200, 9}, {255, 240, 0, 0})}},
          {"b", kMac2, {v4({192, 168, 7, 9}, {255, 255, 252, 0}), v4({192, 168, 7, 10}, {255, 255, 252, 0})}},
          {"c", {}, {v4({172, 16, 0, 5}, {255, 255, 255, 255})}}},
         {"255.255.255.255", "10.255.255.255", "172.31.255.255", "192.168.7.255", "192.168.7.255",
          "172.16.0.5"}},
        {"forma mapeada com máscara de 16 bytes",
         {{"eth0",
           kMac1,
           {{mapeado(10, 0, 5, 1),
             {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0}}}}},
         {"255.255.255.255", "10.0.5.255"}},
        {"sem interfaces", {}, {"255.255.255.255"}},
    };
    for (const auto& c : casos)
        EXPECT_EQ(textos(central::rede::destinosAcordar(c.ifs)), c.esperado) << c.nome;
}

// ---- The real thing, inside network namespaces this test makes ----

int sh(const std::string& comando) {
    return std::system((comando + " >/dev/null 2>&1").c_str());
}

// Two namespaces joined by a veth pair: the agent's side "a" has 192.168.77.1/24 (and a default
// route through the pair, so that the limited broadcast has a way out), the listener's side "b"
// 192.168.77.2/24. Nothing here touches the machine's own interfaces.
class Namespaces {
  public:
    Namespaces() {
        const std::string sufixo = std::to_string(getpid());
        a = "voqa" + sufixo;
        b = "voqb" + sufixo;
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip -n " + a + " link add va type veth peer name vb netns " + b) == 0 &&
             sh("ip -n " + a + " addr add 192.168.77.1/24 dev va") == 0 &&
             sh("ip -n " + b + " addr add 192.168.77.2/24 dev vb") == 0 &&
             sh("ip -n " + a + " link set va up") == 0 && sh("ip -n " + b + " link set vb up") == 0 &&
             sh("ip -n " + a + " route add default dev va") == 0;
    }
    ~Namespaces() {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
    std::string a, b;
    bool ok = false;
};

TEST(Acordar, CincoVezesCadaDestinoDentroDeUmNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "precisa de root para criar namespaces de rede (ip netns)";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "o comando ip não está disponível";
    Namespaces ns;
    ASSERT_TRUE(ns.ok) << "não foi possível montar os namespaces";

    // The listener: a thread that joins namespace "b" (network namespaces are per thread), so its
    // socket exists only there.
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> porDestino;  // destination → payloads
    std::atomic<bool> pronto{false}, falhou{false}, acabar{false};
    std::thread ouvinte([&] {
        int fdNs = open(("/run/netns/" + ns.b).c_str(), O_RDONLY | O_CLOEXEC);
        if (fdNs < 0 || setns(fdNs, CLONE_NEWNET) != 0) {
            falhou = true;
            pronto = true;
            return;
        }
        close(fdNs);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int um = 1;
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &um, sizeof um);
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &um, sizeof um);
        timeval tv{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in end{};
        end.sin_family = AF_INET;
        end.sin_port = htons(9);
        end.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0) falhou = true;
        pronto = true;
        while (!acabar && !falhou) {
            char dados[2048];
            char controle[256];
            iovec iov{dados, sizeof dados};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = controle;
            msg.msg_controllen = sizeof controle;
            ssize_t n = recvmsg(s, &msg, 0);
            if (n < 0) continue;
            std::string destino = "?";
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    char t[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &info.ipi_addr, t, sizeof t);
                    destino = t;
                }
            std::lock_guard l(mu);
            porDestino[destino].emplace_back(dados, static_cast<size_t>(n));
        }
        close(s);
    });
    while (!pronto)
        std::this_thread::sleep_for(1ms);
    if (falhou) {
        acabar = true;
        ouvinte.join();
        FAIL() << "o ouvinte não entrou no namespace";
    }

    // The wake-up itself runs in namespace "a" in a process of its own.
    FILE* p = popen(("ip netns exec " + ns.a + " " + VOQ_ACORDAR_NO_NS + " 00:1a:2B:3c:4D:5e").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string destinos;
    char linha[128];
    while (std::fgets(linha, sizeof linha, p))
        destinos += linha;
    EXPECT_EQ(pclose(p), 0);
    std::this_thread::sleep_for(300ms);  // the last packets are in flight
    acabar = true;
    ouvinte.join();

    // Loopback is down in a fresh namespace; the pair's side is the only private address.
    EXPECT_EQ(destinos, "255.255.255.255\n192.168.77.255\n");
    const std::string pacote = central::rede::pacoteMagico({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    std::lock_guard l(mu);
    ASSERT_EQ(porDestino.size(), 2u);
    for (const char* d : {"255.255.255.255", "192.168.77.255"}) {
        ASSERT_EQ(porDestino[d].size(), 5u) << d;
        for (const auto& carga : porDestino[d])
            EXPECT_EQ(carga, pacote) << d;
    }
}

}  // namespace
}  // namespace voq::teste
