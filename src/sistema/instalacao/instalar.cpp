// The install and removal sequences (Windows and Linux forms) and the pieces they are built from.

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "sistema/instalacao_passos.h"

namespace voq::sistema {

namespace {

using plataforma::Lugares;
using namespace std::chrono_literals;

std::string semBrancos(const std::string& s) {
    const auto branco = [](unsigned char c) { return std::isspace(c) != 0; };
    auto ini = std::find_if_not(s.begin(), s.end(), branco);
    auto fim = std::find_if_not(s.rbegin(), s.rend(), branco).base();
    return ini < fim ? std::string(ini, fim) : std::string();
}

std::string nomeDoArquivo(const std::string& caminho) {
    const size_t i = caminho.find_last_of("\\/");
    return i == std::string::npos ? caminho : caminho.substr(i + 1);
}

// Windows paths compare without regard to case (ASCII letters; the rest as written).
bool mesmoCaminhoWindows(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == '/') x = '\\';
        if (y == '/') y = '\\';
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string comAspasSeBrancos(const std::string& p) {
    return p.find_first_of(" \t") == std::string::npos ? p : "\"" + p + "\"";
}

// The inside of a single-quoted PowerShell literal for `s`. PowerShell takes ' and also the
// typographic single quotes U+2018-U+201B as the literal's quote; each is escaped by doubling it.
std::string literalPowerShell(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\'') {
            r += "''";
        } else if (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() &&
                   static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
                   static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
            const std::string q = s.substr(i, 3);
            r += q + q;
            i += 2;
        } else {
            r += s[i];
        }
    }
    return r;
}

// The way out of an install run: the held service started again when the run failed, the service
// manager released, the result file written last.
struct Saida {
    Maquina& m;
    const Lugares& l;
    std::function<void()> reiniciar;
    bool conectado = false;
    bool segura = false;   // a service is held (the old one, or the one just registered)
    bool emVigor = false;  // the restart rule is in force: the old service did stop

    Erro terminar(Erro e) {
        if (e && segura && emVigor) reiniciar();
        if (conectado) {
            m.fecharServico();
            m.desconectar();
        }
        (void)m.escreverArquivo(plataforma::juntar(l.programa, "instalacao.txt"), e ? e.texto() : "ok");
        return e;
    }
};

}  // namespace

std::string sistema(const Lugares& lugares, const std::string& nome) {
    return plataforma::juntar(lugares.sistema32, nome);
}

Resultado<std::string> rodar(Maquina& m, const std::string& ferramenta,
                             const std::vector<std::string>& argumentos) {
    const std::string nome = nomeDoArquivo(ferramenta);
    auto r = m.executar(ferramenta, argumentos);
    if (!r) return Erro(nome + ": " + r.erro().texto() + ": ");
    if (!r->ok) return Erro(nome + ": " + r->falha + ": " + semBrancos(r->saida));
    return r->saida;
}

Parada pararServico(Maquina& m, const std::string& nome) {
    if (!m.abrirServico(nome)) return {};
    m.mandarParar();
    for (int i = 0; i < 40; ++i) {
        if (m.servicoParado()) return {true, Erro()};
        m.esperar(250ms);
    }
    return {true, Erro(textos::kNaoParou)};
}

std::vector<std::string> argsIcacls(const std::string& dados) {
    return {dados, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"};
}

std::vector<std::string> argsRegraNova(const std::string& exe) {
    return {"advfirewall", "firewall",     "add",          "rule",          kRegraFirewall,
            "dir=in",      "action=allow", "protocol=UDP", "program=" + exe};
}

static std::vector<std::string> argsRegraApagar() {
    return {"advfirewall", "firewall", "delete", "rule", kRegraFirewall};
}

std::string scriptAtalho(const std::string& atalho, const std::string& alvo) {
    return "$a=(New-Object -ComObject WScript.Shell).CreateShortcut('" + literalPowerShell(atalho) +
           "');$a.TargetPath='" + literalPowerShell(alvo) + "';$a.Save()";
}

plataforma::ConfigServico configServico(const Lugares& l) {
    return {l.servico, "VOQ Pelumo", textos::kDescricao, comAspasSeBrancos(l.exe)};
}

plataforma::Recuperacao recuperacao() {
    return {{5000, 15000, 60000}, 86400};
}

std::vector<plataforma::ValorRegistro> valoresRemocao(const std::string& exe) {
    return {
        {"DisplayName", true, "VOQ Pelumo", 0},
        {"DisplayVersion", true, "2.0", 0},
        {"Publisher", true, "DAVLO Digital", 0},
        {"DisplayIcon", true, exe, 0},
        {"UninstallString", true, "\"" + exe + "\" desinstalar", 0},
        {"NoModify", false, "", 1},
        {"NoRepair", false, "", 1},
    };
}

Erro instalarWindows(Maquina& m, const Lugares& l) {
    // 1. No result file when not elevated: the window then reports the time-out.
    if (!m.elevado()) return Erro(textos::kAbraComoAdministrador);
    // 2. From here on the result file is written last, whatever happens.
    Saida s{m, l, [&m] { (void)m.iniciarServico(); }};
    // 3.
    if (Erro e = m.conectar()) return s.terminar(e);
    s.conectado = true;
    // 4. A service that does not stop is held but not started again: it is still running.
    Parada p = pararServico(m, l.servico);
    s.segura = p.existe;
    if (p.erro) return s.terminar(p.erro);
    // 5.
    s.emVigor = true;
    // 6. Failures show up in the next steps.
    (void)m.criarPastas(l.programa);
    (void)m.criarPastas(l.dados);
    // 7.
    if (auto r = rodar(m, sistema(l, "icacls.exe"), argsIcacls(l.dados)); !r) return s.terminar(r.erro());
    // 8. Run from the installed copy, nothing is copied.
    const std::string proprio = m.programaProprio();
    if (!mesmoCaminhoWindows(proprio, l.exe))
        if (Erro e = m.copiar(proprio, l.exe)) return s.terminar(e);
    // 9.
    if (Erro e = m.porFfmpeg(l.programa)) return s.terminar(e);
    // 10. An existing service keeps its configuration.
    if (!p.existe) {
        if (Erro e = m.criarServico(configServico(l))) return s.terminar(e);
        s.segura = true;
    }
    // 11.
    (void)m.definirRecuperacao(recuperacao());
    // 12-13. The rule may not exist yet.
    (void)rodar(m, sistema(l, "netsh.exe"), argsRegraApagar());
    if (auto r = rodar(m, sistema(l, "netsh.exe"), argsRegraNova(l.exe)); !r) return s.terminar(r.erro());
    // 14.
    (void)rodar(m, sistema(l, "WindowsPowerShell\\v1.0\\powershell.exe"),
                {"-NoProfile", "-Command", scriptAtalho(l.atalho, l.exe)});
    // 15.
    (void)m.escreverRegistro(kChaveRemocao, valoresRemocao(l.exe));
    // 16-17.
    return s.terminar(m.iniciarServico());
}

Erro desinstalarWindows(Maquina& m, const Lugares& l) {
    if (!m.elevado()) return Erro(textos::kAbraComoAdministrador);
    if (Erro e = m.conectar()) return e;
    Parada p = pararServico(m, l.servico);
    if (p.erro) {
        // Nothing has been removed yet.
        m.fecharServico();
        m.desconectar();
        return p.erro;
    }
    if (p.existe) (void)m.apagarServico();
    (void)rodar(m, sistema(l, "netsh.exe"), argsRegraApagar());
    (void)m.apagarArquivo(l.atalho);
    (void)m.apagarRegistro(kChaveRemocao);
    (void)m.apagarArquivo(plataforma::juntar(l.dados, "pc.json"));
    m.fecharServico();
    m.desconectar();
    return {};
}

// --- Linux ---

namespace {
std::string unidade(const Lugares& l) {
    return l.servico + ".service";
}
}  // namespace

std::string textoEntrada(const Lugares& l) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VOQ Pelumo\n"
           "Comment=Acesso remoto a este PC\n"
           "Exec=" +
           l.exe +
           "\n"
           "Icon=voq-pelumo\n"
           "Terminal=false\n"
           "Categories=Network;RemoteAccess;\n";
}

Erro instalarLinux(Maquina& m, const Lugares& l) {
    if (!m.elevado()) return Erro(textos::kAbraComoAdministrador);
    Saida s{m, l, [&] { (void)rodar(m, "systemctl", {"start", unidade(l)}); }};
    // The old service stops first; systemctl waits for the stop to finish.
    if (m.existe(l.unidade)) {
        if (auto r = rodar(m, "systemctl", {"stop", unidade(l)}); !r) return s.terminar(r.erro());
        s.segura = true;
    }
    s.emVigor = true;
    (void)m.criarPastas(l.programa);
    (void)m.criarPastas(l.dados);
    if (Erro e = m.protegerPasta(l.dados)) return s.terminar(e);
    const std::string proprio = m.programaProprio();
    if (proprio != l.exe)
        if (Erro e = m.copiar(proprio, l.exe)) return s.terminar(e);
    // The unit is written on every run, so an update brings its changes along.
    if (Erro e = m.escreverArquivo(l.unidade, textoUnidade(l))) return s.terminar(e);
    if (auto r = rodar(m, "systemctl", {"daemon-reload"}); !r) return s.terminar(r.erro());
    s.segura = true;
    // The menu entry and its icon are a convenience: their failures are ignored.
    (void)m.escreverArquivo(l.atalho, textoEntrada(l));
    (void)m.criarPastas(l.icone.substr(0, l.icone.find_last_of('/')));
    (void)m.escreverArquivo(l.icone, iconePng());
    return s.terminar([&] {
        auto r = rodar(m, "systemctl", {"enable", "--now", unidade(l)});
        return r ? Erro() : r.erro();
    }());
}

Erro desinstalarLinux(Maquina& m, const Lugares& l) {
    if (!m.elevado()) return Erro(textos::kAbraComoAdministrador);
    if (m.existe(l.unidade)) {
        // Nothing has been removed when the service cannot be stopped.
        if (auto r = rodar(m, "systemctl", {"disable", "--now", unidade(l)}); !r) return r.erro();
    }
    (void)m.apagarArquivo(l.unidade);
    (void)rodar(m, "systemctl", {"daemon-reload"});
    (void)m.apagarArquivo(l.atalho);
    (void)m.apagarArquivo(l.icone);
    (void)m.apagarArquivo(plataforma::juntar(l.dados, "pc.json"));
    return {};
}

}  // namespace voq::sistema
