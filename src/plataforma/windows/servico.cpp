// The service role under the service control manager, the console session, and the agent started
// in it.

#include "plataforma/servico.h"

#include <windows.h>
// after windows.h
#include <sddl.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plataforma/parada.h"
#include "plataforma/sistema.h"
#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// What the dispatcher's callbacks share with servirComoServico. ServiceMain and the control handler
// have fixed signatures, so the body reaches them through this one process-wide record; the
// dispatcher runs one service at a time.
struct Hospede {
    const CorpoServico* corpo = nullptr;
    SERVICE_STATUS_HANDLE status = nullptr;
    Fila<PedidoServico> pedidos{16};
    std::mutex mu;
    StatusServico atual;  // guarded by mu: the last status reported
    DWORD marco = 0;      // guarded by mu: the checkpoint of pending states
};
Hospede* hospede = nullptr;

void relatarAoScm(const StatusServico& s, DWORD saida = NO_ERROR) {
    SERVICE_STATUS st{};
    {
        std::lock_guard l(hospede->mu);
        hospede->atual = s;
        const bool pendente = s.estado == kServicoIniciando || s.estado == kServicoParando;
        hospede->marco = pendente ? hospede->marco + 1 : 0;
        st.dwCheckPoint = hospede->marco;
        // The body's hint (a stop gives the time its waits for the agent take), else 10 s.
        const DWORD dica = s.espera.count() > 0 ? static_cast<DWORD>(s.espera.count()) : 10000;
        st.dwWaitHint = pendente ? dica : 0;
    }
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s.estado;
    st.dwControlsAccepted = s.aceita;
    st.dwWin32ExitCode = saida;
    SetServiceStatus(hospede->status, &st);
}

// On the dispatcher's thread: every request goes to the body's queue with the status last
// reported, and the handler returns at once.
DWORD WINAPI controle(DWORD codigo, DWORD, LPVOID, LPVOID) {
    PedidoServico p;
    p.controle = codigo;
    {
        std::lock_guard l(hospede->mu);
        p.atual = hospede->atual;
    }
    hospede->pedidos.oferecer(p);
    return NO_ERROR;
}

void WINAPI principalDoServico(DWORD, LPWSTR*) {
    hospede->status = RegisterServiceCtrlHandlerExW(kNomeServico, controle, nullptr);
    if (!hospede->status) return;
    (*hospede->corpo)(hospede->pedidos, [](const StatusServico& s) { relatarAoScm(s); });
    relatarAoScm({kServicoParado, 0}, NO_ERROR);
}

// The agent's process, its job and its stop event.
class AgenteWindows : public AgenteNaSessao {
  public:
    AgenteWindows(Handle processo, Handle job, Handle parada)
        : processo_(std::move(processo)), job_(std::move(job)), parada_(std::move(parada)) {}
    ~AgenteWindows() override { fecharJob(); }
    bool terminou() override { return WaitForSingleObject(processo_.get(), 0) == WAIT_OBJECT_0; }
    void pedirParada() override {
        if (job_) SetEvent(parada_.get());
    }
    // Kill-on-close: the agent and everything still in the job end here.
    void fecharJob() override { job_.reset(); }
    bool esperarFim(std::chrono::milliseconds limite) override {
        return WaitForSingleObject(processo_.get(), static_cast<DWORD>(limite.count())) == WAIT_OBJECT_0;
    }

  private:
    Handle processo_;
    Handle job_;
    Handle parada_;
};

std::wstring caminhoProprio() {
    std::wstring p(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
        if (n == 0) return L"";
        if (n < p.size()) {
            p.resize(n);
            return p;
        }
        p.resize(p.size() * 2);
    }
}

// Whether our parent process is services.exe, the only program that starts services. A cheap test
// made before the dispatcher's, which under Wine takes 10 s to fail in a process the SCM did not
// start. When the processes cannot be listed the dispatcher alone decides.
bool filhoDoScm() {
    const Handle foto = handleDeArquivo(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!foto) return true;
    const DWORD eu = GetCurrentProcessId();
    DWORD pai = 0;
    std::vector<std::pair<DWORD, std::wstring>> nomes;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(foto.get(), &e); ok; ok = Process32NextW(foto.get(), &e)) {
        if (e.th32ProcessID == eu) pai = e.th32ParentProcessID;
        nomes.emplace_back(e.th32ProcessID, e.szExeFile);
    }
    for (const auto& [pid, nome] : nomes)
        if (pid == pai && pai != 0) return _wcsicmp(nome.c_str(), L"services.exe") == 0;
    return false;
}

// The agent's stop event (plataforma/parada.h): manual-reset, unset, open to SYSTEM alone (the
// service, and the agent that runs with a copy of its token). A name that already exists was made
// by someone else, with their own security: not ours to use.
Resultado<Handle> eventoDeParada(DWORD pid) {
    MemoriaLocal<void> sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", SDDL_REVISION_1, saida(sd),
                                                              nullptr))
        return erroDoSistema("ConvertStringSecurityDescriptorToSecurityDescriptor");
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd.get();
    sa.bInheritHandle = FALSE;
    Handle h{CreateEventW(&sa, TRUE, FALSE, nomeEventoParada(pid).c_str())};
    const DWORD erro = GetLastError();
    if (!h) return erroDoSistema("CreateEvent", erro);
    if (erro == ERROR_ALREADY_EXISTS) return Erro("CreateEvent: o evento de parada do agente já existia");
    return h;
}

}  // namespace

bool servirComoServico(const CorpoServico& corpo) {
    if (!filhoDoScm()) return false;
    Hospede h;
    h.corpo = &corpo;
    hospede = &h;
    std::wstring nome = kNomeServico;
    SERVICE_TABLE_ENTRYW tabela[] = {{nome.data(), principalDoServico}, {nullptr, nullptr}};
    // Connects to the SCM and returns only when the service has stopped; in a process the SCM did
    // not start it fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063).
    const bool servico = StartServiceCtrlDispatcherW(tabela) != FALSE;
    hospede = nullptr;
    return servico;
}

std::string sessaoDoConsole() {
    const DWORD s = WTSGetActiveConsoleSessionId();
    return s == 0xFFFFFFFF ? "" : std::to_string(s);
}

Resultado<std::unique_ptr<AgenteNaSessao>> abrirNaSessao(const std::string& sessao,
                                                         const std::vector<std::string>& opcoes) {
    DWORD id = 0;
    try {
        id = static_cast<DWORD>(std::stoul(sessao));
    } catch (...) {
        return Erro("sessão inválida: " + sessao);
    }
    // 1-3. A copy of our own token, moved into the session. Both tokens close on every way out.
    Handle proprio, token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, saida(proprio)))
        return erroDoSistema("OpenProcessToken");
    if (!DuplicateTokenEx(proprio.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                          saida(token)))
        return erroDoSistema("DuplicateTokenEx");
    if (!SetTokenInformation(token.get(), TokenSessionId, &id, sizeof id))
        return erroDoSistema("SetTokenInformation");

    // 4. The job: kill on close, break-away allowed (the windows leave it).
    Handle job{CreateJobObjectW(nullptr, nullptr)};
    if (!job) return erroDoSistema("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limite{};
    limite.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limite, sizeof limite))
        return erroDoSistema("SetInformationJobObject");

    // 5. "<path>" servir, and the options the service was given for the agent (none when installed).
    const std::wstring exe = caminhoProprio();
    if (exe.empty()) return erroDoSistema("GetModuleFileName");
    std::wstring linha = L"\"" + exe + L"\" servir";
    for (const std::string& o : opcoes) {
        linha += L' ';
        citarArgumento(linha, paraUtf16(o));
    }

    // 6. Suspended, so that it is in the job before it runs a single instruction.
    std::wstring mesa = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = mesa.data();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token.get(), nullptr, linha.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        return erroDoSistema("CreateProcessAsUser");
    Handle processo{pi.hProcess}, fio{pi.hThread};

    // 7.
    if (!AssignProcessToJobObject(job.get(), processo.get())) {
        const Erro e = erroDoSistema("AssignProcessToJobObject");
        TerminateProcess(processo.get(), 1);
        return e;
    }
    // 8. The stop event, before the agent runs: when it looks for the event, it is there.
    auto parada = eventoDeParada(pi.dwProcessId);
    if (!parada) {
        TerminateProcess(processo.get(), 1);
        return parada.erro();
    }
    // 9.
    if (ResumeThread(fio.get()) == static_cast<DWORD>(-1)) {
        const Erro e = erroDoSistema("ResumeThread");
        TerminateProcess(processo.get(), 1);
        return e;
    }
    return std::unique_ptr<AgenteNaSessao>(
        std::make_unique<AgenteWindows>(std::move(processo), std::move(job), std::move(*parada)));
}

}  // namespace voq::plataforma
