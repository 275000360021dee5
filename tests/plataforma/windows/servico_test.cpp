// The service with the real service control manager: created for a test executable that runs the
// product's service role (tests/plataforma/windows/apoio/servico_falso.cpp), started, its agent
// started in the console session on "winsta0\default" about a tick later, killed and replaced no
// sooner than 3 s after its previous start, an INTERROGATE answered and a PAUSE changing nothing, a
// missing program file logged as "abrir:" and retried every 3 s, and on stop the agent asked to
// stop through its event (it ends on its own), then its in-job grandchild gone while the
// break-away grandchild (the window's stand-in) still runs; "servico.log" emptied at the start.
//
// What Wine cannot show (DESIGN.md): another session than 1 (SetTokenInformation(TokenSessionId)
// succeeds and changes nothing), the failure actions, and a restart of a service that died; the
// session change and the restart rules are the supervisor's tick tables on Linux.

#include "plataforma/servico.h"

#include <windows.h>
// after windows.h
#include <userenv.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/esperar.h"
#include "sistema/servico/dados.h"

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long msAgora() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return static_cast<long long>(
        ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000);
}

template <class F>
bool ate(F f, std::chrono::milliseconds limite) {
    return teste::esperarQue(f, limite, 10ms);
}

bool vivo(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool r = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return r;
}

void matar(DWORD pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(h, 9);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    }
}

// The data folder as the service sees it: ProgramData of the environment a service gets (the
// system's, CreateEnvironmentBlock without a token; under Wine that is not the test's own).
fs::path dadosDoServico() {
    void* bloco = nullptr;
    std::wstring pd;
    if (CreateEnvironmentBlock(&bloco, nullptr, FALSE)) {
        for (const wchar_t* v = static_cast<const wchar_t*>(bloco); *v; v += wcslen(v) + 1)
            if (_wcsnicmp(v, L"ProgramData=", 12) == 0) pd = v + 12;
        DestroyEnvironmentBlock(bloco);
    }
    if (pd.empty()) return fs::path(voq::sistema::pastaDados());
    return fs::path(pd) / L"VOQ Pelumo";
}

struct Agente {
    DWORD pid = 0;
    long long inicio = 0;
    DWORD sessao = 0;
    std::string mesa;
    DWORD neto = 0, janela = 0;
};

std::vector<Agente> agentes(const fs::path& arquivo) {
    std::ifstream in(arquivo);
    std::vector<Agente> r;
    std::string linha;
    while (std::getline(in, linha)) {
        std::istringstream ss(linha);
        Agente a;
        if (ss >> a.pid >> a.inicio >> a.sessao >> a.mesa >> a.neto >> a.janela) r.push_back(a);
    }
    return r;
}

SERVICE_STATUS_PROCESS estado(SC_HANDLE s) {
    SERVICE_STATUS_PROCESS st{};
    DWORD n = 0;
    QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n);
    return st;
}

// Deletion is deferred: a service being deleted keeps its name until its last handle closes.
void apagar(SC_HANDLE scm) {
    SC_HANDLE s = OpenServiceW(scm, kNomeServico, SERVICE_ALL_ACCESS);
    if (!s) return;
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    ate([&] { return estado(s).dwCurrentState == SERVICE_STOPPED; }, 10s);
    DeleteService(s);
    CloseServiceHandle(s);
    ate(
        [&] {
            SC_HANDLE t = OpenServiceW(scm, kNomeServico, SERVICE_QUERY_STATUS);
            if (t) CloseServiceHandle(t);
            return t == nullptr;
        },
        10s);
}

TEST(Servico, ForaDoScmNaoEServico) {
    // A console process (its parent is not services.exe): not a service, the body never runs.
    bool rodou = false;
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(servirComoServico([&](Fila<PedidoServico>&, const RelatarStatus&) { rodou = true; }));
    EXPECT_FALSE(rodou);
    std::printf("servirComoServico fora do SCM: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
}

TEST(Servico, ComOScmDeVerdade) {
    const fs::path dados = dadosDoServico();
    fs::create_directories(dados);
    fs::remove(dados / "agentes.txt");
    fs::remove(dados / "paradas.txt");
    std::ofstream(dados / "servico.log") << "linhas da execução anterior\n";
    wchar_t proprio[MAX_PATH];
    GetModuleFileNameW(nullptr, proprio, MAX_PATH);
    const fs::path exe = fs::path(proprio).parent_path() / L"voq-servico-falso.exe";
    ASSERT_TRUE(fs::exists(exe)) << exe.string();

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr) << GetLastError();
    apagar(scm);  // left by an interrupted run
    const std::wstring linha = L"\"" + exe.wstring() + L"\"";
    SC_HANDLE s = CreateServiceW(scm, kNomeServico, L"VOQ Pelumo", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                 linha.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    std::vector<DWORD> sobras;  // processes to end whatever happens
    struct Limpeza {
        SC_HANDLE scm, s;
        std::vector<DWORD>& sobras;
        ~Limpeza() {
            for (DWORD p : sobras)
                matar(p);
            CloseServiceHandle(s);
            apagar(scm);
            CloseServiceHandle(scm);
        }
    } limpeza{scm, s, sobras};

    // 1. START_PENDING -> RUNNING, accepting stop and shut-down only.
    const long long t0 = msAgora();
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(ate([&] { return estado(s).dwCurrentState == SERVICE_RUNNING; }, 10s));
    const long long tRodando = msAgora();
    EXPECT_EQ(estado(s).dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    // 2. The agent on the first tick, in the console session, on winsta0\default, with both
    //    grandchildren running.
    std::vector<Agente> lista;
    ASSERT_TRUE(ate([&] { return (lista = agentes(dados / "agentes.txt")).size() >= 1; }, 10s));
    const Agente a1 = lista[0];
    sobras.insert(sobras.end(), {a1.pid, a1.neto, a1.janela});
    EXPECT_EQ(a1.sessao, WTSGetActiveConsoleSessionId());
    EXPECT_EQ(a1.mesa, "winsta0\\default");
    EXPECT_GE(a1.inicio - t0, 900) << "o agente deve vir no primeiro tique, 1 s depois da partida";
    EXPECT_TRUE(vivo(a1.pid) && vivo(a1.neto) && vivo(a1.janela));
    std::ifstream velho(dados / "servico.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(velho), {}).find("anterior"), std::string::npos);

    // 3. Killed right after its start: its job is closed on the next tick (the in-job grandchild
    //    ends, the break-away one does not), and the next agent starts 3 s after the previous one.
    const long long tMorte = msAgora();
    matar(a1.pid);
    EXPECT_TRUE(ate([&] { return !vivo(a1.neto); }, 3s)) << "o neto no job sobreviveu ao fim do agente";
    EXPECT_TRUE(vivo(a1.janela));
    ASSERT_TRUE(ate([&] { return (lista = agentes(dados / "agentes.txt")).size() >= 2; }, 10s));
    const Agente a2 = lista[1];
    sobras.insert(sobras.end(), {a2.pid, a2.neto, a2.janela});
    // The records come from the agents themselves, each some way into its own start (the first
    // load of the program is the slowest): the service's own calls are 3 s apart or more.
    EXPECT_GE(a2.inicio - a1.inicio, 2800) << "partidas mais próximas que 3 s";

    // 4. INTERROGATE is answered with the running status; PAUSE (not accepted) changes nothing.
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(estado(s).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    const BOOL pausou = ControlService(s, SERVICE_CONTROL_PAUSE, &st);
    const DWORD erroPausa = pausou ? 0 : GetLastError();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(estado(s).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(vivo(a2.pid));
    EXPECT_EQ(agentes(dados / "agentes.txt").size(), 2u);

    // 5. The program file missing (renamed away, as an update does with a running program): the
    //    start fails, "abrir:" and the system's error go to servico.log, and the start is tried
    //    again every 3 s, no sooner; with the file back, the agent starts again.
    fs::path longe = exe;
    longe += L".velho";
    fs::rename(exe, longe);
    struct Volta {
        fs::path de, para;
        ~Volta() {
            std::error_code ec;
            if (fs::exists(de)) fs::rename(de, para, ec);
        }
    } volta{longe, exe};
    const auto abrires = [&] {
        std::ifstream in(dados / "servico.log");
        int n = 0;
        std::string l;
        while (std::getline(in, l))
            if (l.find(" abrir: CreateProcessAsUser: ") != std::string::npos) ++n;
        return n;
    };
    matar(a2.pid);
    EXPECT_TRUE(ate([&] { return abrires() >= 1; }, 5s)) << "nenhuma linha \"abrir:\" em servico.log";
    std::this_thread::sleep_for(3500ms);
    const int tentativas = abrires();
    EXPECT_GE(tentativas, 2);
    EXPECT_LE(tentativas, 3) << "partidas que falham mais depressa que a cada 3 s";
    fs::rename(longe, exe);
    ASSERT_TRUE(ate([&] { return (lista = agentes(dados / "agentes.txt")).size() >= 3; }, 5s));
    const Agente a3 = lista[2];
    sobras.insert(sobras.end(), {a3.pid, a3.neto, a3.janela});

    // 6. STOP: STOP_PENDING -> STOPPED with exit code 0; the agent was asked to stop and ended on
    //    its own (the agents killed before were never asked), its in-job grandchild is gone with
    //    the job, the windows' stand-ins still run.
    const long long tParar = msAgora();
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    ASSERT_TRUE(ate([&] { return estado(s).dwCurrentState == SERVICE_STOPPED; }, 15s));
    const long long tParado = msAgora();
    const SERVICE_STATUS_PROCESS fim = estado(s);
    EXPECT_EQ(fim.dwWin32ExitCode, 0u);
    EXPECT_EQ(fim.dwServiceSpecificExitCode, 0u);
    EXPECT_FALSE(vivo(a3.pid));
    EXPECT_FALSE(vivo(a3.neto));
    EXPECT_TRUE(vivo(a3.janela));
    EXPECT_TRUE(vivo(a1.janela));
    std::ifstream paradas(dados / "paradas.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(paradas), {}), std::to_string(a3.pid) + "\n");
    std::ifstream log(dados / "servico.log");
    EXPECT_NE(
        std::string(std::istreambuf_iterator<char>(log), {}).find(" parada: o agente terminou a pedido"),
        std::string::npos);

    std::printf(
        "serviço sob Wine: RUNNING %lld ms após StartService; primeiro agente %lld ms após RUNNING; "
        "reinício %lld ms após a morte (partidas a %lld ms); pausa: %s (%lu); parada %lld ms\n",
        tRodando - t0, a1.inicio - tRodando, a2.inicio - tMorte, a2.inicio - a1.inicio,
        pausou ? "aceita" : "recusada", erroPausa, tParado - tParar);
}

}  // namespace
}  // namespace voq::plataforma
