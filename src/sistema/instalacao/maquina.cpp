// The real system calls of installation, and the entry points that use them.

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "comum/caminho.h"
#include "comum/embutido.h"
#include "plataforma/pastas.h"
#include "plataforma/sistema.h"
#include "sistema/instalacao.h"
#include "sistema/instalacao_passos.h"

VOQ_EMBUTIDO(unidade_systemd)
VOQ_EMBUTIDO(icone_instalacao)

namespace voq::sistema {

namespace fs = std::filesystem;

bool MaquinaReal::elevado() {
    return plataforma::processoElevado();
}
std::string MaquinaReal::programaProprio() {
    return plataforma::caminhoDoExecutavel();
}
Erro MaquinaReal::conectar() {
    return servicos_.conectar();
}
void MaquinaReal::desconectar() {
    servicos_.desconectar();
}
bool MaquinaReal::abrirServico(const std::string& nome) {
    return servicos_.abrir(nome);
}
void MaquinaReal::mandarParar() {
    servicos_.mandarParar();
}
bool MaquinaReal::servicoParado() {
    return servicos_.parado();
}
void MaquinaReal::esperar(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}
Erro MaquinaReal::criarServico(const plataforma::ConfigServico& c) {
    return servicos_.criar(c);
}
Erro MaquinaReal::definirRecuperacao(const plataforma::Recuperacao& r) {
    return servicos_.definirRecuperacao(r);
}
Erro MaquinaReal::iniciarServico() {
    return servicos_.iniciar();
}
Erro MaquinaReal::apagarServico() {
    return servicos_.apagar();
}
void MaquinaReal::fecharServico() {
    servicos_.fechar();
}
Resultado<plataforma::Execucao> MaquinaReal::executar(const std::string& programa,
                                                      const std::vector<std::string>& argumentos) {
    return plataforma::executar(programa, argumentos);
}
Erro MaquinaReal::criarPastas(const std::string& pasta) {
    std::error_code ec;
    fs::create_directories(caminho(pasta), ec);
    if (ec) return Erro(pasta + ": " + ec.message());
    return {};
}
Erro MaquinaReal::protegerPasta(const std::string& pasta) {
    return plataforma::protegerPasta(pasta);
}
Erro MaquinaReal::copiar(const std::string& origem, const std::string& alvo) {
    return sistema::copiar(origem, alvo);
}
Erro MaquinaReal::porFfmpeg(const std::string& pasta) {
    // A build without a carried FFmpeg (Linux, where it is a package; a development build) has
    // nothing to unpack.
    auto carga = ffmpegEmbutido();
    if (!carga) return {};
    return sistema::porFfmpeg(pasta, *carga);
}
Erro MaquinaReal::escreverArquivo(const std::string& c, std::string_view conteudo) {
    return sistema::escreverArquivo(c, conteudo);
}
Erro MaquinaReal::apagarArquivo(const std::string& c) {
    std::error_code ec;
    if (!fs::remove(caminho(c), ec) && ec) return Erro(c + ": " + ec.message());
    return {};
}
bool MaquinaReal::existe(const std::string& c) {
    std::error_code ec;
    return fs::exists(caminho(c), ec);
}
Erro MaquinaReal::escreverRegistro(const std::string& chave,
                                   const std::vector<plataforma::ValorRegistro>& v) {
    return plataforma::escreverRegistro(chave, v);
}
Erro MaquinaReal::apagarRegistro(const std::string& chave) {
    return plataforma::apagarRegistro(chave);
}

std::string textoUnidade(const plataforma::Lugares&) {
    return std::string(embutido::unidade_systemd());
}

std::string_view iconePng() {
    return embutido::icone_instalacao();
}

namespace {
bool formaWindows() {
    return plataforma::estiloCaminho() == plataforma::EstiloCaminho::windows;
}
}  // namespace

Erro instalar() {
    MaquinaReal m;
    const auto l = plataforma::lugaresInstalacao();
    return formaWindows() ? instalarWindows(m, l) : instalarLinux(m, l);
}

Erro desinstalar() {
    MaquinaReal m;
    const auto l = plataforma::lugaresInstalacao();
    return formaWindows() ? desinstalarWindows(m, l) : desinstalarLinux(m, l);
}

std::string pastaPrograma() {
    return plataforma::lugaresInstalacao().programa;
}

std::string exeInstalado() {
    return plataforma::lugaresInstalacao().exe;
}

}  // namespace voq::sistema
