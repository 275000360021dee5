// The order and the failure rules of the install and removal steps, against a recording fake.

#include <gtest/gtest.h>

#include <algorithm>

#include "maquina_falsa.h"

using namespace voq;
using namespace voq::sistema;
using teste::MaquinaFalsa;
using V = std::vector<std::string>;

namespace {

// Absolute paths typed in by hand, so the Windows steps can be tested on another system: the fake
// only records calls and never opens these files. `exe` has to stay inside `programa`, and the
// last part of `atalho` becomes the label "apagar VOQ Pelumo.lnk" in the removal test.
plataforma::Lugares lugaresWindows() {
    plataforma::Lugares l;
    l.programa = "C:\\Program Files\\VOQ Pelumo";
    l.exe = "C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe";
    l.dados = "C:\\ProgramData\\VOQ Pelumo";
    l.atalho = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\VOQ Pelumo.lnk";
    l.sistema32 = "C:\\Windows\\System32";
    return l;
}

// `sistema32` stays unset here, since the Linux steps call systemctl. The fake builds its labels
// from the part after the last separator, so renaming `unidade`, `atalho` or `icone` also changes
// the expected "escrever ..." and "apagar ..." labels.
plataforma::Lugares lugaresLinux() {
    plataforma::Lugares l;
    l.programa = "/opt/voq-pelumo";
    l.exe = "/opt/voq-pelumo/voq-pelumo";
    l.dados = "/var/lib/voq-pelumo";
    l.atalho = "/usr/share/applications/voq-pelumo.desktop";
    l.unidade = "/etc/systemd/system/voq-pelumo.service";
    l.icone = "/usr/share/icons/hicolor/192x192/apps/voq-pelumo.png";
    l.servico = "voq-pelumo";
    return l;
}

// Key for looking up the result text in `escritos`. The match is by exact string, and `operator[]`
// gives an empty text for a path that was not written, so a missing result file shows up as a
// failed comparison.
std::string resultado(const plataforma::Lugares& l) {
    return plataforma::juntar(l.programa, "instalacao.txt");
}

// The calls of a run where nothing fails.
V completo(bool existe) {
    // `existe` picks between update and first install. An update stops the old service before any
    // file is touched and creates nothing; a first install creates the service only once the
    // program and FFmpeg are in place.
    V v{"conectar", "abrirServico"};
    // One query and no "esperar", because the fake reports the service as stopped on its first
    // query by default.
    if (existe) v.insert(v.end(), {"mandarParar", "servicoParado"});
    v.insert(v.end(), {"criarPastas", "criarPastas", "icacls.exe", "copiar", "porFfmpeg"});
    if (!existe) v.push_back("criarServico");
    // The result file comes last, after the service and the connection are closed, so its text can
    // cover the whole run.
    v.insert(v.end(),
             {"definirRecuperacao", "netsh.exe delete", "netsh.exe add", "powershell.exe", "registro",
              "iniciarServico", "fecharServico", "desconectar", "escrever instalacao.txt"});
    return v;
}

}  // namespace

TEST(Instalar, SemFalhasNaOrdemComOsArgumentos) {
    const auto l = lugaresWindows();
    for (bool existe : {false, true}) {
        // A new fake for each pass: its call list and its query counter only grow, and would carry
        // over into the second comparison.
        MaquinaFalsa m;
        m.servicoExiste = existe;
        EXPECT_FALSE(instalarWindows(m, l));
        EXPECT_EQ(m.chamadas, completo(existe)) << "existe=" << existe;
        EXPECT_EQ(m.escritos[resultado(l)], "ok");
    }

    MaquinaFalsa m;
    ASSERT_FALSE(instalarWindows(m, l));
    // icacls, netsh twice and powershell. `ferramentas` and `argumentos` are filled together, so
    // one index names the same run in both; the ASSERT keeps the indexing below within range.
    ASSERT_EQ(m.argumentos.size(), 4u);
    EXPECT_EQ(m.ferramentas[0], plataforma::juntar(l.sistema32, "icacls.exe"));
    // /inheritance:r drops the entries inherited from the parent folder, leaving the two grants.
    // These name accounts by SID, which does not change with the language of Windows, and (OI)(CI)
    // passes the access on to files and subfolders.
    EXPECT_EQ(m.argumentos[0], (V{"C:\\ProgramData\\VOQ Pelumo", "/inheritance:r", "/grant:r",
                                  "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
    // netsh adds a second rule when the name is already taken, so the delete by name goes first
    // and repeated installs end up with a single rule.
    EXPECT_EQ(m.argumentos[1], (V{"advfirewall", "firewall", "delete", "rule", "name=VOQ Pelumo"}));
    EXPECT_EQ(m.argumentos[2],
              (V{"advfirewall", "firewall", "add", "rule", "name=VOQ Pelumo", "dir=in", "action=allow",
                 "protocol=UDP", "program=C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe"}));
    EXPECT_EQ(m.ferramentas[3], plataforma::juntar(l.sistema32, "WindowsPowerShell\\v1.0\\powershell.exe"));
    EXPECT_EQ(
        m.argumentos[3],
        (V{"-NoProfile", "-Command",
           "$a=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\ProgramData\\Microsoft\\Windows\\"
           "Start Menu\\Programs\\VOQ Pelumo.lnk');$a.TargetPath='C:\\Program Files\\VOQ "
           "Pelumo\\voq-pelumo.exe';$a.Save()"}));

    EXPECT_EQ(m.config.nome, "VOQPelumo");
    EXPECT_EQ(m.config.exibicao, "VOQ Pelumo");
    // The quotes are part of the value: the path has spaces, and without them Windows could take
    // "C:\\Program" for the program and the rest for arguments.
    EXPECT_EQ(m.config.binario, "\"C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe\"");
    EXPECT_FALSE(m.config.descricao.empty());

    ASSERT_EQ(m.valores.size(), 7u);
    const V nomes{"DisplayName",     "DisplayVersion", "Publisher", "DisplayIcon",
                  "UninstallString", "NoModify",       "NoRepair"};
    const V textos{"VOQ Pelumo", "2.0", "DAVLO Digital", "C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe",
                   "\"C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe\" desinstalar"};
    // The first five values are strings, compared with `textos`, which has just five entries; the
    // last two are DWORDs equal to 1. The order of the values is checked as well.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(m.valores[i].nome, nomes[i]);
        EXPECT_EQ(m.valores[i].texto, i < 5);
        if (i < 5)
            EXPECT_EQ(m.valores[i].sz, textos[i]);
        else
            EXPECT_EQ(m.valores[i].dword, 1u);
    }
    // The fake drops the argument of `definirRecuperacao`, so the values are checked at their
    // source: waits of 5, 15 and 60 seconds, and 86400 seconds, which is one day.
    const auto r = recuperacao();
    EXPECT_EQ(r.esperasMs, (std::vector<uint32_t>{5000, 15000, 60000}));
    EXPECT_EQ(r.zerarSegundos, 86400u);
}

// Which failures end the run, which are ignored, and when the held service is started again.
TEST(Instalar, TabelaDeFalhas) {
    const auto l = lugaresWindows();
    // The fake's tool output is "\r\n  Acesso negado.\r\n", so this also checks the trimming. The
    // prefix is the bare file name: "netsh.exe add" is a label of the fake, while the error says
    // "netsh.exe".
    const std::string erroFerramenta = ": exit status 5: Acesso negado.";
    struct Caso {
        std::string falha;
        bool existe;
        std::string erro;  // empty: the failure is ignored and the run ends "ok"
        bool reinicia;     // the held service is started again on the way out
    } casos[] = {
        {"conectar", true, "conectar falhou", false},
        {"icacls.exe", true, "icacls.exe" + erroFerramenta, true},
        {"icacls.exe", false, "icacls.exe" + erroFerramenta, false},
        {"copiar", true, "copiar falhou", true},
        {"porFfmpeg", true, "porFfmpeg falhou", true},
        {"porFfmpeg", false, "porFfmpeg falhou", false},
        {"criarServico", false, "criarServico falhou", false},
        {"definirRecuperacao", false, "", false},
        {"netsh.exe delete", true, "", false},
        {"netsh.exe add", true, "netsh.exe" + erroFerramenta, true},
        {"netsh.exe add", false, "netsh.exe" + erroFerramenta, true},  // the service just created
        {"powershell.exe", false, "", false},
        {"registro", false, "", false},
        {"criarPastas", false, "", false},
        {"iniciarServico", false, "iniciarServico falhou", true},
    };
    // Labels fail every time they are called, so "criarPastas" fails for both folders in its case.
    // The fake records a call before failing it, which is why an ignored failure still expects the
    // complete list.
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.falha + (c.existe ? " (atualização)" : " (primeira instalação)"));
        MaquinaFalsa m;
        m.servicoExiste = c.existe;
        m.falhar = {c.falha};
        const Erro e = instalarWindows(m, l);
        EXPECT_EQ(e.texto(), c.erro);
        EXPECT_EQ(m.escritos[resultado(l)], c.erro.empty() ? "ok" : c.erro);
        V esperado = completo(c.existe);
        if (!c.erro.empty()) {
            // Everything up to the failing step, then the way out.
            auto i = std::find(esperado.begin(), esperado.end(), c.falha);
            ASSERT_NE(i, esperado.end());
            // For "icacls.exe" in an update the list is cut after that label, then gets
            // "iniciarServico", "fecharServico", "desconectar" and the result file. For
            // "iniciarServico" itself the label appears twice: the failed start and the new try on
            // the way out.
            esperado.erase(i + 1, esperado.end());
            if (c.reinicia) esperado.push_back("iniciarServico");
            // A failed connection leaves nothing open, so neither close is expected; the result
            // file is still written.
            if (c.falha != "conectar") esperado.insert(esperado.end(), {"fecharServico", "desconectar"});
            esperado.push_back("escrever instalacao.txt");
        }
        EXPECT_EQ(m.chamadas, esperado);
    }
}

TEST(Instalar, ServicoAntigoQueNaoPara) {
    const auto l = lugaresWindows();
    MaquinaFalsa m;
    m.servicoExiste = true;
    m.paraNaConsulta = 0;
    EXPECT_EQ(instalarWindows(m, l).texto(), "o serviço antigo não parou");
    // Each of the 40 negative queries is followed by a wait of 250 ms, the last one included,
    // which makes 10 seconds. The fake only adds the waits up, so the test itself does not sleep.
    EXPECT_EQ(m.contar("servicoParado"), 40);
    EXPECT_EQ(m.esperado, std::chrono::milliseconds(40 * 250));
    // Nothing else is done and the old service, still running, is not started again.
    EXPECT_EQ(m.contar("iniciarServico"), 0);
    EXPECT_EQ(m.contar("criarPastas"), 0);
    EXPECT_EQ(m.escritos[resultado(l)], "o serviço antigo não parou");
    const V fim(m.chamadas.end() - 3, m.chamadas.end());
    EXPECT_EQ(fim, (V{"fecharServico", "desconectar", "escrever instalacao.txt"}));
}

TEST(Instalar, CasosDoProgramaProprio) {
    const auto l = lugaresWindows();
    {  // not elevated: no result file, nothing touched
        MaquinaFalsa m;
        m.eleva = false;
        EXPECT_EQ(instalarWindows(m, l).texto(), "abra como administrador");
        // The fake does not record `elevado`, so an empty list means the check comes before every
        // recorded step, even "conectar".
        EXPECT_TRUE(m.chamadas.empty());
        EXPECT_TRUE(m.escritos.empty());
    }
    {  // run from the installed copy (any letter case): no copy, everything else again
        MaquinaFalsa m;
        m.servicoExiste = true;
        // Differs from `l.exe` in letter case only, and Windows file names normally ignore case.
        // Copying would make the program its own source and target.
        m.proprio = "c:\\program files\\voq pelumo\\VOQ-PELUMO.EXE";
        EXPECT_FALSE(instalarWindows(m, l));
        EXPECT_EQ(m.contar("copiar"), 0);
        EXPECT_EQ(m.contar("netsh.exe add"), 1);
        EXPECT_EQ(m.contar("registro"), 1);
    }
}

TEST(PararServico, ConsultasEEsperas) {
    {
        MaquinaFalsa m;
        // A service that does not exist is no error: `existe` is false, `erro` is empty and no
        // stop is sent.
        Parada p = pararServico(m, "VOQPelumo");
        EXPECT_FALSE(p.existe);
        EXPECT_FALSE(p.erro);
        EXPECT_EQ(m.chamadas, (V{"abrirServico"}));
    }
    {
        MaquinaFalsa m;
        m.servicoExiste = true;
        // Queries 1 and 2 answer false and are each followed by a wait; query 3 answers true and
        // returns at once, so three queries go with two waits.
        m.paraNaConsulta = 3;
        Parada p = pararServico(m, "VOQPelumo");
        EXPECT_TRUE(p.existe);
        EXPECT_FALSE(p.erro);
        EXPECT_EQ(m.chamadas, (V{"abrirServico", "mandarParar", "servicoParado", "esperar", "servicoParado",
                                 "esperar", "servicoParado"}));
    }
}

TEST(Rodar, TextoDoErro) {
    // Replaces `executar` with a result the test sets, so that `rodar` sees exact outputs and also
    // a tool that could not be started.
    struct M : MaquinaFalsa {
        Resultado<plataforma::Execucao> r = plataforma::Execucao{};
        Resultado<plataforma::Execucao> executar(const std::string&,
                                                 const std::vector<std::string>&) override {
            return r;
        }
    } m;
    m.r = plataforma::Execucao{false, "exit status 1", "\n\t Nome de regra inválido.  \r\n"};
    EXPECT_EQ(rodar(m, "C:\\Windows\\System32\\netsh.exe", {}).erro().texto(),
              "netsh.exe: exit status 1: Nome de regra inválido.");
    // The tool never ran, so there is no output to append and the text ends in the bare ": "
    // separator.
    m.r = Erro("CreateProcess: O sistema não pode encontrar o arquivo especificado");
    EXPECT_EQ(rodar(m, "C:\\Windows\\System32\\icacls.exe", {}).erro().texto(),
              "icacls.exe: CreateProcess: O sistema não pode encontrar o arquivo especificado: ");
    // On success the output comes back untouched, spaces and line break included; only the error
    // text is trimmed.
    m.r = plataforma::Execucao{true, "", " saída \n"};
    auto ok = rodar(m, "/usr/bin/systemctl", {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, " saída \n");
}

TEST(Desinstalar, PassosEFalhas) {
    const auto l = lugaresWindows();
    {
        MaquinaFalsa m;
        m.servicoExiste = true;
        // None of these four failures ends the removal or reaches the caller: each later step
        // still runs. No result file is written either, unlike in an install.
        m.falhar = {"apagarServico", "netsh.exe delete", "apagar VOQ Pelumo.lnk", "apagarRegistro"};
        EXPECT_FALSE(desinstalarWindows(m, l));
        EXPECT_EQ(m.chamadas, (V{"conectar", "abrirServico", "mandarParar", "servicoParado", "apagarServico",
                                 "netsh.exe delete", "apagar VOQ Pelumo.lnk", "apagarRegistro",
                                 "apagar pc.json", "fecharServico", "desconectar"}));
    }
    {  // a service that does not stop: nothing is removed
        MaquinaFalsa m;
        m.servicoExiste = true;
        m.paraNaConsulta = 0;
        EXPECT_EQ(desinstalarWindows(m, l).texto(), "o serviço antigo não parou");
        // Counts cannot be negative, so a sum of 0 means that none of the three was called.
        EXPECT_EQ(m.contar("apagarServico") + m.contar("apagar pc.json") + m.contar("apagarRegistro"), 0);
        EXPECT_EQ(m.chamadas.back(), "desconectar");
    }
    {
        MaquinaFalsa m;
        m.eleva = false;
        EXPECT_EQ(desinstalarWindows(m, l).texto(), "abra como administrador");
        EXPECT_TRUE(m.chamadas.empty());
    }
}

// The PowerShell script keeps a path with quotes inside its literal: a folder name can neither
// break the script nor add a command to it.
TEST(Atalho, AspasNoCaminho) {
    // Reads the single-quoted literal that starts at `i` the way PowerShell's tokenizer does: any of
    // ' and U+2018-U+201B is a quote, and two quotes in a row stand for the second one.
    auto ler = [](const std::string& s, size_t& i) {
        // Gives the length in bytes of the quote at `p`, or 0 if there is none: 1 for ', 3 for
        // U+2018 to U+201B, which are E2 80 98 to E2 80 9B in UTF-8. The casts matter where char
        // is signed, as 0x98 would then be negative.
        auto aspa = [&](size_t p) -> size_t {
            if (p < s.size() && s[p] == '\'') return 1;
            if (p + 2 < s.size() && s.compare(p, 2, "\xE2\x80") == 0 &&
                static_cast<unsigned char>(s[p + 2]) >= 0x98 && static_cast<unsigned char>(s[p + 2]) <= 0x9B)
                return 3;
            return 0;
        };
        std::string r;
        size_t n = aspa(i);
        EXPECT_GT(n, 0u);
        i += n;
        while (i < s.size()) {
            if (size_t q = aspa(i)) {
                // In 'a''b' the first inner quote has another right after it, so one quote is
                // added to the text and `i` moves past both. A quote with no other behind it
                // closes the literal and leaves `i` just after it.
                size_t q2 = aspa(i + q);
                if (!q2) {
                    i += q;
                    return r;
                }
                r += s.substr(i + q, q2);
                i += q + q2;
            } else {
                r += s[i++];
            }
        }
        ADD_FAILURE() << "literal sem fim";
        return r;
    };
    const std::string atalho = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\VOQ Pelumo.lnk";
    for (std::string pasta :
         {std::string("C:\\Programas d'Ana\\VOQ Pelumo"),
          std::string("C:\\x');Remove-Item -Recurse C:\\;('\\VOQ Pelumo"),
          std::string("C:\\Jo\xE2\x80\x99s\\x\xE2\x80\x98\xE2\x80\x99');calc;'\\VOQ Pelumo")}) {
        const std::string exe = pasta + "\\voq-pelumo.exe";
        const std::string s = scriptAtalho(atalho, exe);
        const std::string ini = "$a=(New-Object -ComObject WScript.Shell).CreateShortcut(";
        ASSERT_EQ(s.rfind(ini, 0), 0u) << s;
        size_t i = ini.size();
        // `ler` moves `i` past the literal, so these checks depend on their order: each one starts
        // where the one before stopped.
        EXPECT_EQ(ler(s, i), atalho);
        const std::string meio = ");$a.TargetPath=";
        ASSERT_EQ(s.compare(i, meio.size(), meio), 0) << s.substr(i);
        i += meio.size();
        EXPECT_EQ(ler(s, i), exe);
        // Nothing but the fixed ending may follow the second literal; a path that closed its
        // quotes early would leave part of itself here.
        EXPECT_EQ(s.substr(i), ";$a.Save()") << s;
    }
    EXPECT_EQ(scriptAtalho("a'b", "c"),
              "$a=(New-Object -ComObject WScript.Shell).CreateShortcut('a''b');$a.TargetPath='c';$a.Save()");
}

TEST(InstalarLinux, PrimeiraVezAtualizacaoEFalhas) {
    const auto l = lugaresLinux();
    {
        MaquinaFalsa m;
        m.proprio = "/home/ana/Downloads/voq-pelumo";
        EXPECT_FALSE(instalarLinux(m, l));
        // The folder calls share one label, so the list shows their number and place but not their
        // paths. The unit file is written before daemon-reload, which makes systemd read it, and
        // enable comes after both.
        EXPECT_EQ(m.chamadas,
                  (V{"criarPastas", "criarPastas", "protegerPasta", "copiar", "escrever voq-pelumo.service",
                     "systemctl daemon-reload", "escrever voq-pelumo.desktop", "criarPastas",
                     "escrever voq-pelumo.png", "systemctl enable", "escrever instalacao.txt"}));
        EXPECT_EQ(m.argumentos.back(), (V{"enable", "--now", "voq-pelumo.service"}));
        EXPECT_EQ(m.escritos[l.unidade], textoUnidade(l));
        EXPECT_EQ(m.escritos[l.icone], std::string(iconePng()));
        EXPECT_EQ(m.escritos["/opt/voq-pelumo/instalacao.txt"], "ok");
    }
    {  // update: the old service stops first; a failure later starts it again
        MaquinaFalsa m;
        // An existing unit file is what marks an update on Linux; with `existentes` empty, as
        // above, no stop is sent.
        m.existentes = {l.unidade};
        m.falhar = {"copiar"};
        EXPECT_EQ(instalarLinux(m, l).texto(), "copiar falhou");
        EXPECT_EQ(m.chamadas, (V{"systemctl stop", "criarPastas", "criarPastas", "protegerPasta", "copiar",
                                 "systemctl start", "escrever instalacao.txt"}));
        EXPECT_EQ(m.escritos["/opt/voq-pelumo/instalacao.txt"], "copiar falhou");
    }
    {  // a stop that fails leaves everything as it was
        MaquinaFalsa m;
        m.existentes = {l.unidade};
        m.falhar = {"systemctl stop"};
        EXPECT_EQ(instalarLinux(m, l).texto(), "systemctl: exit status 5: Acesso negado.");
        // No "systemctl start" here: the stop did not succeed, so there is nothing to bring back,
        // and the error still reaches the result file.
        EXPECT_EQ(m.chamadas, (V{"systemctl stop", "escrever instalacao.txt"}));
    }
    {  // from the installed copy; the menu entry's failure is ignored
        MaquinaFalsa m;
        m.proprio = l.exe;
        m.falhar = {"escrever voq-pelumo.desktop"};
        EXPECT_FALSE(instalarLinux(m, l));
        EXPECT_EQ(m.contar("copiar"), 0);
    }
    {
        MaquinaFalsa m;
        m.eleva = false;
        EXPECT_EQ(instalarLinux(m, l).texto(), "abra como administrador");
        EXPECT_TRUE(m.chamadas.empty());
    }
}

TEST(InstalarLinux, Remocao) {
    const auto l = lugaresLinux();
    MaquinaFalsa m;
    m.existentes = {l.unidade};
    EXPECT_FALSE(desinstalarLinux(m, l));
    // The unit file goes between disable, which needs it, and daemon-reload, which makes systemd
    // forget it.
    EXPECT_EQ(m.chamadas, (V{"systemctl disable", "apagar voq-pelumo.service", "systemctl daemon-reload",
                             "apagar voq-pelumo.desktop", "apagar voq-pelumo.png", "apagar pc.json"}));
    EXPECT_EQ(m.argumentos[0], (V{"disable", "--now", "voq-pelumo.service"}));

    MaquinaFalsa n;
    n.existentes = {l.unidade};
    // Unlike the service deletion on Windows, a failed disable ends the removal: the unit file and
    // pc.json stay, and the removal can be run again.
    n.falhar = {"systemctl disable"};
    EXPECT_TRUE(desinstalarLinux(n, l));
    EXPECT_EQ(n.chamadas, (V{"systemctl disable"}));
}
