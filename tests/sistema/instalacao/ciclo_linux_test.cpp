// The built program's install → update → removal cycle on Linux, in a mount namespace of this test
// process with tmpfs over every folder the installer writes to (never the machine's own).
// No systemd runs here to take systemctl's calls: a stand-in first on PATH records them.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "apoio.h"
#include "sistema/instalacao.h"
#include "sistema/processo.h"

using namespace voq;
using teste::exe;
using teste::gravar;
using teste::lerTudo;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

const char* const kAlvos[] = {"/opt", "/var/lib", "/etc/systemd/system", "/usr/share/applications",
                              "/usr/share/icons"};

V linhas(const fs::path& p) {
    V r;
    std::istringstream s(lerTudo(p));
    for (std::string l; std::getline(s, l);)
        r.push_back(l);
    return r;
}

class CicloLinux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!teste::namespaceProprio()) GTEST_SKIP() << "precisa de root (namespace de montagem próprio)";
        for (const char* a : kAlvos)
            ASSERT_EQ(mount("tmpfs", a, "tmpfs", 0, "mode=0755"), 0) << a << ": " << std::strerror(errno);
        fs::create_directory(tmp_ / "bin");
        registro_ = tmp_ / "systemctl.log";
        // Records its arguments; fails (exit 1) for the verb written in "falha".
        gravar(tmp_ / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + registro_.string() +
                                               "'\n[ \"$1\" = \"$(cat '" + (tmp_ / "falha").string() +
                                               "' 2>/dev/null)\" ] && exit 1\nexit 0\n");
        fs::permissions(tmp_ / "bin" / "systemctl", fs::perms(0755));
    }
    void TearDown() override {
        for (const char* a : kAlvos)
            umount2(a, MNT_DETACH);
    }
    teste::Saida rodar(const std::string& palavra, const std::string& programa = exe()) {
        const char* path = std::getenv("PATH");
        return teste::rodar({programa, palavra},
                            {"PATH=" + (tmp_ / "bin").string() + ":" + (path ? path : "")}, 30);
    }
    V chamadas() {
        V v = linhas(registro_);
        fs::remove(registro_);
        return v;
    }
    teste::PastaTemp tmp_{"voq-instalacao"};
    fs::path registro_;
};

}  // namespace

TEST_F(CicloLinux, InstalarAtualizarRemover) {
    const fs::path prog = "/opt/voq-pelumo/voq-pelumo";
    const fs::path unidade = "/etc/systemd/system/voq-pelumo.service";
    const fs::path entrada = "/usr/share/applications/voq-pelumo.desktop";
    const fs::path icone = "/usr/share/icons/hicolor/192x192/apps/voq-pelumo.png";
    const fs::path dados = "/var/lib/voq-pelumo";
    const fs::path resultado = "/opt/voq-pelumo/instalacao.txt";

    // 1. First install.
    auto s = rodar("instalar");
    ASSERT_EQ(s.codigo, 0) << s.erro;
    EXPECT_EQ(lerTudo(resultado), "ok");
    EXPECT_EQ(lerTudo(prog), lerTudo(exe()));
    EXPECT_EQ(fs::status(prog).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    struct stat st {};
    ASSERT_EQ(stat(dados.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(lerTudo(unidade), lerTudo(fs::path(VOQ_FONTES) / "packaging/linux/voq-pelumo.service"));
    const std::string e = lerTudo(entrada);
    EXPECT_NE(e.find("\nExec=/opt/voq-pelumo/voq-pelumo\n"), std::string::npos) << e;
    EXPECT_NE(e.find("\nIcon=voq-pelumo\n"), std::string::npos) << e;
    EXPECT_EQ(lerTudo(icone), lerTudo(fs::path(VOQ_FONTES) / "src/local/janela/icone.png"));
    EXPECT_EQ(chamadas(), (V{"daemon-reload", "enable --now voq-pelumo.service"}));

    // The unit as installed, with its program in place, passes systemd's own check.
    auto v = teste::rodar({"/usr/bin/systemd-analyze", "verify", unidade.string()}, {}, 30);
    EXPECT_EQ(v.codigo, 0) << v.erro;
    EXPECT_EQ(v.erro, "");

    // 2. Update, run from the installed copy this time: the old service stops first, the data
    // folder's files stay, the result file is written again.
    gravar(dados / "pc.json", "{}");
    gravar(dados / "historico.jsonl", "{\"t\":1}\n");
    gravar(resultado, "antigo");
    s = rodar("instalar", prog.string());
    ASSERT_EQ(s.codigo, 0) << s.erro;
    EXPECT_EQ(lerTudo(resultado), "ok");
    EXPECT_EQ(chamadas(), (V{"stop voq-pelumo.service", "daemon-reload", "enable --now voq-pelumo.service"}));
    EXPECT_EQ(lerTudo(dados / "pc.json"), "{}");

    // 3. An update whose start fails: the error reaches the result file and the exit code.
    gravar(tmp_ / "falha", "enable");
    s = rodar("instalar");
    EXPECT_EQ(s.codigo, 1);
    EXPECT_EQ(lerTudo(resultado), "systemctl: exit status 1: ");
    EXPECT_EQ(chamadas(), (V{"stop voq-pelumo.service", "daemon-reload", "enable --now voq-pelumo.service",
                             "start voq-pelumo.service"}));
    fs::remove(tmp_ / "falha");

    // 4. Not as root: nothing happens, no result file is written.
    fs::remove(resultado);
    auto n = teste::rodar(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe(), "instalar"}, {}, 30);
    EXPECT_EQ(n.codigo, 1) << n.erro;
    EXPECT_NE(n.erro.find("abra como administrador"), std::string::npos) << n.erro;
    EXPECT_FALSE(fs::exists(resultado));

    // 5. Removal: unit, entry, icon and identity gone; history, program files stay.
    s = rodar("desinstalar");
    EXPECT_EQ(s.codigo, 0) << s.erro;
    EXPECT_NE(s.erro.find("O VOQ Pelumo foi removido deste PC."), std::string::npos) << s.erro;
    EXPECT_EQ(chamadas(), (V{"disable --now voq-pelumo.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(unidade));
    EXPECT_FALSE(fs::exists(entrada));
    EXPECT_FALSE(fs::exists(icone));
    EXPECT_FALSE(fs::exists(dados / "pc.json"));
    EXPECT_TRUE(fs::exists(dados / "historico.jsonl"));
    EXPECT_TRUE(fs::exists(prog));
}

// The window's request, with stand-ins for pkexec on PATH: one that runs the command (as the
// authorised case does) and one that answers as pkexec does when its dialog is closed (126).
TEST_F(CicloLinux, PedidoPeloPkexec) {
    const std::string antes = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((tmp_ / "bin").string() + ":" + antes).c_str(), 1);
    const fs::path pkexec = tmp_ / "bin" / "pkexec";

    gravar(pkexec, "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(pkexec, fs::perms(0755));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sistema::pedirInstalacao(exe()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(lerTudo("/opt/voq-pelumo/instalacao.txt"), "ok");

    // Declined: answered at the next poll, the old result file is not taken for an answer.
    gravar(pkexec, "#!/bin/sh\nexit 126\n");
    EXPECT_EQ(sistema::pedirInstalacao(exe()).texto(), "A permissão do Windows foi recusada.");

    // A run that fails reports its error through the result file.
    gravar(pkexec, "#!/bin/sh\nexec \"$@\"\n");
    gravar(tmp_ / "falha", "daemon-reload");
    EXPECT_EQ(sistema::pedirInstalacao(exe()).texto(), "A instalação falhou: systemctl: exit status 1: ");
    setenv("PATH", antes.c_str(), 1);
}
