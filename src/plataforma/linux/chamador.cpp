#include "plataforma/chamador.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "comum/posse.h"

namespace voq::plataforma {

namespace {

Conta contaDoUid(uid_t uid) {
    Conta c;
    c.id = std::to_string(uid);
    c.nome = "uid " + c.id;
    std::vector<char> buf(16384);
    passwd pw{}, *r = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &r) == 0 && r && r->pw_name)
        c.nome += std::string(" (") + r->pw_name + ")";
    c.sistema = uid == 0;
    return c;
}

// "0100007F:1E8C" (tcp) or "0000000000000000FFFF00000100007F:1E8C" (tcp6) into an IPv4 endpoint.
// The kernel prints each 32-bit word of the address as it lies in memory, so copying the parsed
// word back gives the address's bytes in network order. Other IPv6 addresses give false.
bool lerPonto(const std::string& campo, PontoTcp& p) {
    const size_t dois = campo.find(':');
    if (dois == std::string::npos) return false;
    const std::string hex = campo.substr(0, dois);
    if (hex.size() != 8 && hex.size() != 32) return false;
    uint8_t bytes[16];
    for (size_t w = 0; w < hex.size() / 8; ++w) {
        char* fim = nullptr;
        const std::string palavra = hex.substr(w * 8, 8);
        const uint32_t v = static_cast<uint32_t>(std::strtoul(palavra.c_str(), &fim, 16));
        if (*fim) return false;
        std::memcpy(bytes + 4 * w, &v, 4);
    }
    if (hex.size() == 8) {
        std::memcpy(p.ip, bytes, 4);
    } else {
        static const uint8_t kMapeado[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, kMapeado, 12) != 0) return false;
        std::memcpy(p.ip, bytes + 12, 4);
    }
    char* fim = nullptr;
    const unsigned long porta = std::strtoul(campo.c_str() + dois + 1, &fim, 16);
    if (*fim || porta > 65535) return false;
    p.porta = static_cast<uint16_t>(porta);
    return true;
}

bool igual(const PontoTcp& a, const PontoTcp& b) {
    return a.porta == b.porta && std::memcmp(a.ip, b.ip, 4) == 0;
}

}  // namespace

Resultado<Conta> donoDaConexao(const PontoTcp& cliente, const PontoTcp& servidor) {
    bool semDono = false;
    for (const char* tabela : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(tabela);
        std::string linha;
        std::getline(in, linha);  // the column titles
        while (std::getline(in, linha)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream campos(linha);
            std::string sl, local, remoto, st, filas, temporizador, retr, uid, tempo, inode;
            if (!(campos >> sl >> local >> remoto >> st >> filas >> temporizador >> retr >> uid >> tempo >>
                  inode))
                continue;
            PontoTcp l, r;
            if (!lerPonto(local, l) || !lerPonto(remoto, r) || !igual(l, cliente) || !igual(r, servidor))
                continue;
            if (inode == "0") {
                semDono = true;  // closed by its process; the row's uid no longer says who it was
                continue;
            }
            char* fim = nullptr;
            const unsigned long u = std::strtoul(uid.c_str(), &fim, 10);
            if (*fim || uid.empty()) continue;
            return contaDoUid(static_cast<uid_t>(u));
        }
    }
    return Erro(semDono ? "a conexão já foi fechada pelo seu processo" : "conexão não encontrada");
}

Conta contaDoConsole() {
    Posse<char, ::free> sessao;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", saida(sessao), &uid) >= 0) return contaDoUid(uid);
    return contaDoUid(geteuid());
}

}  // namespace voq::plataforma
