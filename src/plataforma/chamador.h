#pragma once
// Who is on the other end of a loopback TCP connection, and who is the user at the console: what
// the page server needs to let only the person at the PC (or the system itself) decide.

#include <cstdint>
#include <string>

#include "comum/erro.h"

namespace voq::plataforma {

// An account that owns a process or a session.
struct Conta {
    std::string id;        // for comparison: the uid in decimal (Linux), the SID text (Windows)
    std::string nome;      // for the log: "uid 1000 (ana)", "PC\ana (S-1-5-21-...)"
    bool sistema = false;  // root, or LocalSystem
    int64_t sessao = -1;   // the Windows session; -1 where unknown or meaningless (Linux)
};

// An IPv4 endpoint: the address in network byte order as 4 bytes, and the port.
struct PontoTcp {
    uint8_t ip[4] = {0, 0, 0, 0};
    uint16_t porta = 0;
};

// The account of the process that owns the TCP socket whose local end is `cliente` and whose
// remote end is `servidor` (the peer's view of a connection this process accepted).
//   Linux:   the socket's row in /proc/net/tcp (and tcp6, for v4-mapped sockets); only a socket that
//            a process still holds (a non-zero inode) counts, since a closed socket's row no longer
//            names its owner; its uid.
//   Windows: the connection's owning process (GetExtendedTcpTable), that process's session and its
//            token user.
// An error when the connection is not found or its owner cannot be read.
Resultado<Conta> donoDaConexao(const PontoTcp& cliente, const PontoTcp& servidor);

// The user of the console session: Windows, the active console session's user
// (WTSGetActiveConsoleSessionId, WTSQueryUserToken) with that session; Linux, the user of seat0's
// active logind session. When no such session is known, the account this process runs as.
Conta contaDoConsole();

}  // namespace voq::plataforma
