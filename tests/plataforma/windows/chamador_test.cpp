// The owner of a loopback connection through the system's TCP table, and durable file
// replacement, on the Windows backend.

#include "plataforma/chamador.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"
#include "plataforma/duravel.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {
namespace {

PontoTcp pontoDe(const sockaddr_in& a) {
    PontoTcp p;
    std::memcpy(p.ip, &a.sin_addr, 4);
    p.porta = ntohs(a.sin_port);
    return p;
}

// A connection this process makes to itself is owned by this process's user, in its session.
TEST(Chamador, ConexaoDoProprioProcesso) {
    WSADATA w;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
    SOCKET ouvinte = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ouvinte, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ouvinte, 1), 0);
    int n = sizeof a;
    ASSERT_EQ(getsockname(ouvinte, reinterpret_cast<sockaddr*>(&a), &n), 0);
    SOCKET cliente = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(cliente, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SOCKET aceito = accept(ouvinte, nullptr, nullptr);
    ASSERT_NE(aceito, INVALID_SOCKET);
    sockaddr_in c{}, s{};
    n = sizeof c;
    ASSERT_EQ(getpeername(aceito, reinterpret_cast<sockaddr*>(&c), &n), 0);
    n = sizeof s;
    ASSERT_EQ(getsockname(aceito, reinterpret_cast<sockaddr*>(&s), &n), 0);

    auto dono = donoDaConexao(pontoDe(c), pontoDe(s));
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine) {
        // Wine lists the connection but names no owning process (PID 0): the row is found and
        // refused as ownerless, which is the safe side.
        ASSERT_FALSE(dono);
        EXPECT_EQ(dono.erro().texto(), "a conexão já foi fechada pelo seu processo");
    } else {
        ASSERT_TRUE(dono) << dono.erro().texto();
        EXPECT_EQ(dono->id.rfind("S-1-", 0), 0u) << dono->id;
        DWORD sessao = 0;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &sessao));
        EXPECT_EQ(dono->sessao, static_cast<int64_t>(sessao));
    }
    // The process's own user, when it has no console user token (Wine runs everything elevated,
    // but not as LocalSystem).
    const Conta console = contaDoConsole();
    EXPECT_EQ(console.id.rfind("S-1-", 0), 0u) << console.id;
    if (!wine) {
        EXPECT_EQ(console.id, dono->id);
    }

    // A port nobody uses is no connection.
    PontoTcp outro = pontoDe(c);
    outro.porta = static_cast<uint16_t>(outro.porta + 1);
    auto nenhum = donoDaConexao(outro, pontoDe(s));
    ASSERT_FALSE(nenhum);
    EXPECT_EQ(nenhum.erro().texto(), "conexão não encontrada");

    closesocket(aceito);
    closesocket(cliente);
    closesocket(ouvinte);
    WSACleanup();
}

TEST(Duravel, GravaTrocaEFalhaSemSobras) {
    namespace fs = std::filesystem;
    const teste::PastaTemp pasta{"voq-duravel"};
    const std::string novo = paraUtf8((pasta / L"pc.json.novo").wstring());
    const std::string final = paraUtf8((pasta / L"pc.json").wstring());
    ASSERT_FALSE(gravarDuravel(final, "velho"));
    ASSERT_FALSE(gravarDuravel(novo, "{\"id\":\"1\"}"));
    ASSERT_FALSE(trocarDuravel(novo, final));
    EXPECT_FALSE(fs::exists(pasta / L"pc.json.novo"));
    EXPECT_EQ(teste::lerTudo(pasta / L"pc.json"), "{\"id\":\"1\"}");
    const Erro e = gravarDuravel(paraUtf8((pasta / L"falta" / L"x").wstring()), "x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.texto().rfind("open ", 0), 0u) << e.texto();
    EXPECT_TRUE(trocarDuravel(novo, final));
}

}  // namespace
}  // namespace voq::plataforma
