#pragma once
// What installation, update and removal need of the operating system: where the program goes,
// running a system tool to its end, the service manager, the machine-wide registry, the elevation
// request. The order of the steps and their rules are portable code in sistema/instalacao.h; this
// layer only makes the calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.h"

namespace voq::plataforma {

// The installed layout.
//   Windows: %ProgramFiles%\VOQ Pelumo, %ProgramData%\VOQ Pelumo, the Start-menu shortcut under
//            %ProgramData%, the system tools under %SystemRoot%\System32.
//   Linux:   /opt/voq-pelumo, /var/lib/voq-pelumo, the systemd unit, the desktop entry and the
//            hicolor icon; `sistema32` is empty.
// An unset environment variable leaves its part relative ("VOQ Pelumo" under the current folder).
struct Lugares {
    std::string programa;               // the program folder
    std::string exe;                    // the installed program file
    std::string dados;                  // the data folder
    std::string atalho;                 // Start-menu shortcut (Windows) or desktop entry (Linux)
    std::string sistema32;              // %SystemRoot%\System32 (Windows)
    std::string unidade;                // systemd unit file (Linux)
    std::string icone;                  // hicolor icon file (Linux)
    std::string servico = "VOQPelumo";  // service name (Windows) or unit name (Linux)
};

Lugares lugaresInstalacao();

// A path joined with the system's separator ("\" on Windows, "/" on Linux).
std::string juntar(const std::string& pasta, const std::string& nome);

// An environment variable as UTF-8; empty when unset.
std::string variavelDeAmbiente(const std::string& nome);

// How a tool run by `executar` ended.
struct Execucao {
    bool ok = false;    // exit code 0
    std::string falha;  // otherwise: "exit status N" (or "signal: <name>" on Linux)
    std::string saida;  // standard output and standard error, interleaved as written
};

// Runs `programa` (a full path; on Linux a bare name is looked up on PATH) with `argumentos`, each
// one argument (quoted by the standard Windows rules where needed), without a window and with the
// null device as standard input, and waits for its end. The error is a start failure only.
Resultado<Execucao> executar(const std::string& programa, const std::vector<std::string>& argumentos);

// Service registration as the Windows service control manager takes it.
struct ConfigServico {
    std::string nome;       // "VOQPelumo"
    std::string exibicao;   // display name
    std::string descricao;  // SERVICE_CONFIG_DESCRIPTION
    std::string binario;    // command line: the program path, quoted when it holds blanks
};

// Restart delays for the first, second and later failures, and the failure count's reset period.
struct Recuperacao {
    std::vector<uint32_t> esperasMs;
    uint32_t zerarSegundos = 0;
};

// One connection to the service control manager and at most one service held through it. Closes
// whatever it holds when destroyed. Linux has no such manager: every call fails there.
class Servicos {
  public:
    struct Estado;
    Servicos();
    ~Servicos();
    Servicos(const Servicos&) = delete;
    Servicos& operator=(const Servicos&) = delete;

    Erro conectar();  // OpenSCManagerW(SC_MANAGER_ALL_ACCESS)
    void desconectar();
    // Opens `nome` and holds it; false when it cannot be opened (not installed).
    bool abrir(const std::string& nome);
    void mandarParar();  // SERVICE_CONTROL_STOP, result ignored
    // True when the status query fails or the held service is SERVICE_STOPPED.
    bool parado();
    // Creates the service (own process, automatic start, error control ignore, LocalSystem) and
    // holds it; then sets its description (failure ignored).
    Erro criar(const ConfigServico& c);
    Erro definirRecuperacao(const Recuperacao& r);
    Erro iniciar();
    // Marks the held service for deletion and closes it.
    Erro apagar();
    void fechar();  // closes the held service, if any

  private:
    std::unique_ptr<Estado> e_;
};

// A value under a key of HKEY_LOCAL_MACHINE: REG_SZ when `texto`, else REG_DWORD.
struct ValorRegistro {
    std::string nome;
    bool texto = true;
    std::string sz;
    uint32_t dword = 0;
};

// Creates or opens `chave` under HKEY_LOCAL_MACHINE with the right to set values and writes every
// value; the first failure is returned (later values are still tried). Linux: fails.
Erro escreverRegistro(const std::string& chave, const std::vector<ValorRegistro>& valores);
Erro apagarRegistro(const std::string& chave);

// Linux: gives `pasta` to root with mode 0700. Windows: does nothing (icacls does it).
Erro protegerPasta(const std::string& pasta);

// A request for an elevated copy of this program.
struct Elevacao {
    enum Fim { iniciada, recusada, falhou } fim = falhou;
    Erro erro;  // for `falhou`: the system error
    // Polled while waiting for the elevated copy's result: true once the system says the person
    // declined after all (pkexec answers only when its dialog closes). Windows: always false.
    std::function<bool()> recusadaDepois;
};

// Windows: ShellExecuteW(no owner, "runas", programa, parametros, no folder, SW_HIDE); ERROR_CANCELLED
// is `recusada`. Linux: pkexec programa parametros, not waited for.
Elevacao pedirElevado(const std::string& programa, const std::string& parametros);

}  // namespace voq::plataforma
