#include "plataforma/instalacao.h"

#include <windows.h>
// after windows.h, which they need
#include <shellapi.h>
#include <winsvc.h>

#include <type_traits>
#include <vector>

#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

std::string comPasta(const std::string& variavel, const std::string& resto) {
    const std::string base = variavelDeAmbiente(variavel);
    return base.empty() ? resto : juntar(base, resto);
}

}  // namespace

std::string juntar(const std::string& pasta, const std::string& nome) {
    if (pasta.empty()) return nome;
    const char fim = pasta.back();
    return fim == '\\' || fim == '/' ? pasta + nome : pasta + "\\" + nome;
}

std::string variavelDeAmbiente(const std::string& nome) {
    const std::wstring n = paraUtf16(nome);
    DWORD tam = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (tam == 0) return "";
    std::wstring v(tam, L'\0');
    tam = GetEnvironmentVariableW(n.c_str(), v.data(), tam);
    v.resize(tam);
    return paraUtf8(v);
}

Lugares lugaresInstalacao() {
    Lugares l;
    l.programa = comPasta("ProgramFiles", "VOQ Pelumo");
    l.exe = juntar(l.programa, "voq-pelumo.exe");
    l.dados = comPasta("ProgramData", "VOQ Pelumo");
    l.atalho = comPasta("ProgramData", "Microsoft\\Windows\\Start Menu\\Programs\\VOQ Pelumo.lnk");
    l.sistema32 = comPasta("SystemRoot", "System32");
    return l;
}

Resultado<Execucao> executar(const std::string& programa, const std::vector<std::string>& argumentos) {
    OpcoesDoFilho o;
    o.cano = Cano::saidaEErro;
    o.esconder = true;
    auto f = criarFilho(programa, argumentos, o);
    if (!f) return f.erro();
    Execucao x;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        // Ends with ERROR_BROKEN_PIPE once the tool (and whatever inherited its handles) is done.
        if (!ReadFile(f->cano.get(), buf, sizeof buf, &n, nullptr)) break;
        x.saida.append(buf, n);
    }
    f->cano.reset();
    WaitForSingleObject(f->processo.get(), INFINITE);
    DWORD codigo = 0;
    if (!GetExitCodeProcess(f->processo.get(), &codigo)) return erroDoSistema("GetExitCodeProcess");
    x.ok = codigo == 0;
    if (!x.ok) x.falha = "exit status " + std::to_string(codigo);
    return x;
}

// --- service control manager ---

// A handle of the service control manager, or of one service.
using ServicoH = Posse<std::remove_pointer_t<SC_HANDLE>, CloseServiceHandle>;

struct Servicos::Estado {
    ServicoH gerenciador;
    ServicoH servico;
};

Servicos::Servicos() : e_(std::make_unique<Estado>()) {}

Servicos::~Servicos() {
    fechar();
    desconectar();
}

Erro Servicos::conectar() {
    desconectar();
    e_->gerenciador.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!e_->gerenciador) return erroDoSistema("OpenSCManager");
    return {};
}

void Servicos::desconectar() {
    e_->gerenciador.reset();
}

bool Servicos::abrir(const std::string& nome) {
    fechar();
    if (!e_->gerenciador) return false;
    e_->servico.reset(OpenServiceW(e_->gerenciador.get(), paraUtf16(nome).c_str(), SERVICE_ALL_ACCESS));
    return e_->servico != nullptr;
}

void Servicos::mandarParar() {
    if (!e_->servico) return;
    SERVICE_STATUS st{};
    ControlService(e_->servico.get(), SERVICE_CONTROL_STOP, &st);
}

bool Servicos::parado() {
    if (!e_->servico) return true;
    SERVICE_STATUS_PROCESS st{};
    DWORD preciso = 0;
    if (!QueryServiceStatusEx(e_->servico.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                              sizeof st, &preciso))
        return true;
    return st.dwCurrentState == SERVICE_STOPPED;
}

Erro Servicos::criar(const ConfigServico& c) {
    fechar();
    if (!e_->gerenciador) return Erro("CreateService: sem conexão com o gerenciador de serviços");
    const std::wstring nome = paraUtf16(c.nome), exibicao = paraUtf16(c.exibicao),
                       binario = paraUtf16(c.binario);
    // No account: LocalSystem. No load-order group, no dependencies.
    e_->servico.reset(CreateServiceW(e_->gerenciador.get(), nome.c_str(), exibicao.c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_IGNORE, binario.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    if (!e_->servico) return erroDoSistema("CreateService");
    std::wstring descricao = paraUtf16(c.descricao);
    SERVICE_DESCRIPTIONW d{descricao.data()};
    ChangeServiceConfig2W(e_->servico.get(), SERVICE_CONFIG_DESCRIPTION, &d);
    return {};
}

Erro Servicos::definirRecuperacao(const Recuperacao& r) {
    if (!e_->servico) return Erro("ChangeServiceConfig2: nenhum serviço aberto");
    std::vector<SC_ACTION> acoes;
    for (uint32_t ms : r.esperasMs)
        acoes.push_back({SC_ACTION_RESTART, ms});
    SERVICE_FAILURE_ACTIONSW f{};
    f.dwResetPeriod = r.zerarSegundos;
    f.cActions = static_cast<DWORD>(acoes.size());
    f.lpsaActions = acoes.data();
    if (!ChangeServiceConfig2W(e_->servico.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &f))
        return erroDoSistema("ChangeServiceConfig2");
    return {};
}

Erro Servicos::iniciar() {
    if (!e_->servico) return Erro("StartService: nenhum serviço aberto");
    if (!StartServiceW(e_->servico.get(), 0, nullptr)) return erroDoSistema("StartService");
    return {};
}

Erro Servicos::apagar() {
    if (!e_->servico) return Erro("DeleteService: nenhum serviço aberto");
    const BOOL ok = DeleteService(e_->servico.get());
    const DWORD erro = GetLastError();
    fechar();
    if (!ok) return erroDoSistema("DeleteService", erro);
    return {};
}

void Servicos::fechar() {
    e_->servico.reset();
}

// --- registry ---

Erro escreverRegistro(const std::string& chave, const std::vector<ValorRegistro>& valores) {
    Chave aberta;
    const LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, paraUtf16(chave).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, saida(aberta), nullptr);
    if (r != ERROR_SUCCESS) return erroDoSistema("RegCreateKeyEx", static_cast<DWORD>(r));
    const HKEY k = aberta.get();
    Erro primeiro;
    for (const ValorRegistro& v : valores) {
        const std::wstring nome = paraUtf16(v.nome);
        LONG s;
        if (v.texto) {
            const std::wstring t = paraUtf16(v.sz);
            s = RegSetValueExW(k, nome.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                               static_cast<DWORD>((t.size() + 1) * sizeof(wchar_t)));
        } else {
            const DWORD d = v.dword;
            s = RegSetValueExW(k, nome.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
        }
        if (s != ERROR_SUCCESS && !primeiro) primeiro = erroDoSistema("RegSetValueEx", static_cast<DWORD>(s));
    }
    return primeiro;
}

Erro apagarRegistro(const std::string& chave) {
    const LONG r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, paraUtf16(chave).c_str());
    if (r != ERROR_SUCCESS) return erroDoSistema("RegDeleteKey", static_cast<DWORD>(r));
    return {};
}

// icacls gives the data folder its access list.
Erro protegerPasta(const std::string&) {
    return {};
}

Elevacao pedirElevado(const std::string& programa, const std::string& parametros) {
    Elevacao el;
    SetLastError(ERROR_SUCCESS);
    const auto h = ShellExecuteW(nullptr, L"runas", paraUtf16(programa).c_str(),
                                 paraUtf16(parametros).c_str(), nullptr, SW_HIDE);
    if (reinterpret_cast<INT_PTR>(h) > 32) {
        el.fim = Elevacao::iniciada;
        return el;
    }
    // ShellExecuteW answers a small code of its own; the reason is in the thread's last error.
    const DWORD e = GetLastError();
    if (e == ERROR_CANCELLED) {
        el.fim = Elevacao::recusada;
        return el;
    }
    el.erro = erroDoSistema("ShellExecute",
                            e != ERROR_SUCCESS ? e : static_cast<DWORD>(reinterpret_cast<INT_PTR>(h)));
    return el;
}

}  // namespace voq::plataforma
