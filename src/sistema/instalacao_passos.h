#pragma once
// The steps of installation and removal, written against replaceable system calls (`Maquina`), so
// that their order and their failure rules are tested here with a fake and on Windows (Wine) with
// the real calls. `maquinaReal` forwards to the platform layer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.h"
#include "plataforma/instalacao.h"

namespace voq::sistema {

namespace textos {
inline constexpr const char* kAbraComoAdministrador = "abra como administrador";
inline constexpr const char* kNaoParou = "o serviço antigo não parou";
inline constexpr const char* kRecusada = "A permissão do Windows foi recusada.";
inline constexpr const char* kFalhou = "A instalação falhou: ";
inline constexpr const char* kDemorou = "A instalação demorou demais. Tente de novo.";
inline constexpr const char* kDescricao = "Serviço próprio de controle remoto da DAVLO Digital.";
}  // namespace textos

// Every call instalar/desinstalar make into the system. The service calls act on one connection to
// the service manager and at most one service held through it (plataforma::Servicos).
class Maquina {
  public:
    virtual ~Maquina() = default;

    virtual bool elevado() = 0;
    virtual std::string programaProprio() = 0;

    virtual Erro conectar() = 0;
    virtual void desconectar() = 0;
    virtual bool abrirServico(const std::string& nome) = 0;
    virtual void mandarParar() = 0;
    virtual bool servicoParado() = 0;
    virtual void esperar(std::chrono::milliseconds d) = 0;
    virtual Erro criarServico(const plataforma::ConfigServico& c) = 0;
    virtual Erro definirRecuperacao(const plataforma::Recuperacao& r) = 0;
    virtual Erro iniciarServico() = 0;
    virtual Erro apagarServico() = 0;
    virtual void fecharServico() = 0;

    virtual Resultado<plataforma::Execucao> executar(const std::string& programa,
                                                     const std::vector<std::string>& argumentos) = 0;
    virtual Erro criarPastas(const std::string& pasta) = 0;
    virtual Erro protegerPasta(const std::string& pasta) = 0;
    virtual Erro copiar(const std::string& origem, const std::string& alvo) = 0;
    virtual Erro porFfmpeg(const std::string& pasta) = 0;
    virtual Erro escreverArquivo(const std::string& caminho, std::string_view conteudo) = 0;
    virtual Erro apagarArquivo(const std::string& caminho) = 0;
    virtual bool existe(const std::string& caminho) = 0;
    virtual Erro escreverRegistro(const std::string& chave,
                                  const std::vector<plataforma::ValorRegistro>& v) = 0;
    virtual Erro apagarRegistro(const std::string& chave) = 0;
};

// The real calls. Its methods are virtual, so a test may replace one (e.g. `elevado`) and keep the
// rest real.
class MaquinaReal : public Maquina {
  public:
    bool elevado() override;
    std::string programaProprio() override;
    Erro conectar() override;
    void desconectar() override;
    bool abrirServico(const std::string& nome) override;
    void mandarParar() override;
    bool servicoParado() override;
    void esperar(std::chrono::milliseconds d) override;
    Erro criarServico(const plataforma::ConfigServico& c) override;
    Erro definirRecuperacao(const plataforma::Recuperacao& r) override;
    Erro iniciarServico() override;
    Erro apagarServico() override;
    void fecharServico() override;
    Resultado<plataforma::Execucao> executar(const std::string& programa,
                                             const std::vector<std::string>& argumentos) override;
    Erro criarPastas(const std::string& pasta) override;
    Erro protegerPasta(const std::string& pasta) override;
    Erro copiar(const std::string& origem, const std::string& alvo) override;
    Erro porFfmpeg(const std::string& pasta) override;
    Erro escreverArquivo(const std::string& caminho, std::string_view conteudo) override;
    Erro apagarArquivo(const std::string& caminho) override;
    bool existe(const std::string& caminho) override;
    Erro escreverRegistro(const std::string& chave, const std::vector<plataforma::ValorRegistro>& v) override;
    Erro apagarRegistro(const std::string& chave) override;

  private:
    plataforma::Servicos servicos_;
};

// --- Windows form (service manager, icacls, netsh, PowerShell, uninstall entry) ---

inline constexpr const char* kChaveRemocao =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VOQPelumo";
inline constexpr const char* kRegraFirewall = "name=VOQ Pelumo";

// `lugares.sistema32` joined with `nome`.
std::string sistema(const plataforma::Lugares& lugares, const std::string& nome);

// Runs a tool to its end; its output (standard output and error together) or the error
// "<file name>: <failure>: <output without surrounding white space>".
Resultado<std::string> rodar(Maquina& m, const std::string& ferramenta,
                             const std::vector<std::string>& argumentos);

// Opens and stops the service: `existe` tells whether it was there (it is then held, also when
// `erro` says it did not stop within 40 × 250 ms).
struct Parada {
    bool existe = false;
    Erro erro;
};
Parada pararServico(Maquina& m, const std::string& nome);

std::vector<std::string> argsIcacls(const std::string& dados);
std::vector<std::string> argsRegraNova(const std::string& exe);
// The PowerShell script that makes the shortcut. The paths go inside single-quoted literals, with
// every ' doubled, so a folder name can neither break the script nor add commands to it.
std::string scriptAtalho(const std::string& atalho, const std::string& alvo);
plataforma::ConfigServico configServico(const plataforma::Lugares& lugares);
plataforma::Recuperacao recuperacao();
std::vector<plataforma::ValorRegistro> valoresRemocao(const std::string& exe);

Erro instalarWindows(Maquina& m, const plataforma::Lugares& lugares);
Erro desinstalarWindows(Maquina& m, const plataforma::Lugares& lugares);

// --- Linux form (systemd unit, desktop entry, hicolor icon) ---

// The unit text with the installed program path put in.
std::string textoUnidade(const plataforma::Lugares& lugares);
std::string textoEntrada(const plataforma::Lugares& lugares);
// The program's icon (PNG), for the hicolor theme.
std::string_view iconePng();

Erro instalarLinux(Maquina& m, const plataforma::Lugares& lugares);
Erro desinstalarLinux(Maquina& m, const plataforma::Lugares& lugares);

// --- Files ---

// Replaces `alvo` with a copy of `origem`, also while `alvo` is a running program: the copy goes to
// alvo + ".novo", the old file is renamed aside to alvo + ".velho<ns>", the copy renamed into place
// (the old file renamed back when that fails), and the old file deleted where the system allows;
// a ".velho" still in use is swept by a later copy. Any failure leaves `alvo` as it was and no
// ".novo" behind.
Erro copiar(const std::string& origem, const std::string& alvo);

// Writes `conteudo` into `caminho` (created or emptied); the close is checked.
Erro escreverArquivo(const std::string& caminho, std::string_view conteudo);

// An FFmpeg carried by the program: one Zstandard frame and the SHA-256 of exactly these bytes, as
// 64 lower-case hexadecimal characters.
struct Carga {
    std::string_view dados;
    std::string digesto;
};

// The FFmpeg this build carries (-DVOQ_FFMPEG=...), or none.
std::optional<Carga> ffmpegEmbutido();

// Puts "ffmpeg.exe" into `pasta` unless "ffmpeg.txt" there already names `carga`'s digest and
// "ffmpeg.exe" exists: decodes into "ffmpeg.tmp" (window at most 1 GiB), copies it into place and
// writes the digest last. "ffmpeg.tmp" never stays behind.
Erro porFfmpeg(const std::string& pasta, const Carga& carga);

// --- The window's request ---

// What pedirInstalacao needs of the system, replaceable in tests.
class AmbientePedido {
  public:
    virtual ~AmbientePedido() = default;
    virtual plataforma::Elevacao elevar(const std::string& programa) = 0;  // "instalar", hidden
    // The modification time of the file, or none when it does not exist.
    virtual std::optional<int64_t> modificacao(const std::string& caminho) = 0;
    // The file's whole text, or none when it cannot be read.
    virtual std::optional<std::string> ler(const std::string& caminho) = 0;
    virtual void esperar(std::chrono::milliseconds d) = 0;
};

Erro pedirInstalacao(AmbientePedido& a, const std::string& resultado, const std::string& programa);

}  // namespace voq::sistema
