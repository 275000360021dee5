#include "plataforma/chamador.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which they need
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// The token's user as a Conta; false when the token cannot be read.
bool contaDoToken(HANDLE token, Conta& c) {
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    if (n == 0) return false;
    std::vector<unsigned char> buf(n);
    if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    MemoriaLocal<wchar_t> texto;
    if (!ConvertSidToStringSidW(sid, saida(texto))) return false;
    c.id = paraUtf8(texto.get());

    wchar_t nome[256], dominio[256];
    DWORD nn = 256, nd = 256;
    SID_NAME_USE uso;
    if (LookupAccountSidW(nullptr, sid, nome, &nn, dominio, &nd, &uso))
        c.nome = paraUtf8(dominio) + "\\" + paraUtf8(nome) + " (" + c.id + ")";
    else
        c.nome = c.id;
    c.sistema = IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
    return true;
}

bool contaDoProcesso(DWORD pid, Conta& c) {
    Handle processo(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!processo) return false;
    Handle token;
    if (!OpenProcessToken(processo.get(), TOKEN_QUERY, saida(token))) return false;
    if (!contaDoToken(token.get(), c)) return false;
    DWORD sessao = 0;
    if (ProcessIdToSessionId(pid, &sessao)) c.sessao = sessao;
    return true;
}

}  // namespace

Resultado<Conta> donoDaConexao(const PontoTcp& cliente, const PontoTcp& servidor) {
    std::vector<unsigned char> buf;
    DWORD n = 0;
    DWORD r = ERROR_INSUFFICIENT_BUFFER;
    for (int tentativa = 0; tentativa < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++tentativa) {
        buf.resize(n ? n : 16384);
        n = static_cast<DWORD>(buf.size());
        r = GetExtendedTcpTable(buf.data(), &n, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (r != NO_ERROR) return Erro("GetExtendedTcpTable: erro " + std::to_string(r));

    auto igual = [](DWORD endereco, DWORD porta, const PontoTcp& p) {
        // Both are in network byte order, the port in the low 16 bits.
        return std::memcmp(&endereco, p.ip, 4) == 0 && ntohs(static_cast<u_short>(porta)) == p.porta;
    };
    const auto* tabela = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < tabela->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& l = tabela->table[i];
        if (!igual(l.dwLocalAddr, l.dwLocalPort, cliente) || !igual(l.dwRemoteAddr, l.dwRemotePort, servidor))
            continue;
        // PID 0 holds connections that no process owns any more (TIME_WAIT).
        if (l.dwOwningPid == 0) return Erro("a conexão já foi fechada pelo seu processo");
        Conta c;
        if (!contaDoProcesso(l.dwOwningPid, c))
            return Erro("não consegui ler o dono do processo " + std::to_string(l.dwOwningPid));
        return c;
    }
    return Erro("conexão não encontrada");
}

Conta contaDoConsole() {
    Conta c;
    const DWORD sessao = WTSGetActiveConsoleSessionId();
    if (Handle token; sessao != 0xFFFFFFFF && WTSQueryUserToken(sessao, saida(token))) {
        if (contaDoToken(token.get(), c)) {
            c.sessao = sessao;
            return c;
        }
    }
    // No console session user known (not running as LocalSystem, or nobody logged on): this
    // process's own user, in any session.
    c = Conta();
    if (Handle token; OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, saida(token)))
        contaDoToken(token.get(), c);
    return c;
}

}  // namespace voq::plataforma
