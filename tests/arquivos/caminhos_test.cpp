// Path rules (both rule sets) and received-name cleaning, as tables.

#include "arquivos/caminhos.h"

#include <gtest/gtest.h>

#include "arquivos/arquivos.h"

namespace voq {
namespace {

constexpr auto W = plataforma::EstiloCaminho::windows;
constexpr auto P = plataforma::EstiloCaminho::posix;

struct Caso {
    const char* entrada;
    const char* limpo;
    bool valido;
    const char* acima;  // only looked at when valido
};

TEST(Caminhos, RegrasDoWindows) {
    const Caso casos[] = {
        {"C:\\", "C:\\", true, ""},
        {"C:", "C:.", false, ""},  // the current folder of drive C: relative
        {"C:foo", "C:foo", false, ""},
        {"c:/Users//bob/", "c:\\Users\\bob", true, "c:\\Users"},
        {"C:\\Users\\..\\Windows", "C:\\Windows", true, "C:\\"},
        {"C:\\Windows\\System32", "C:\\Windows\\System32", true, "C:\\Windows"},
        {"C:\\..\\..\\x", "C:\\x", true, "C:\\"},
        {"C:\\a\\.\\b\\..\\..", "C:\\", true, ""},
        {"D:\\relatório final\\x.pdf", "D:\\relatório final\\x.pdf", true, "D:\\relatório final"},
        {"", ".", false, ""},
        {"Users\\bob", "Users\\bob", false, ""},
        {"..\\..\\Windows", "..\\..\\Windows", false, ""},
        {"\\Windows", "\\Windows", false, ""},
        {"\\\\servidor\\c$\\x", "\\servidor\\c$\\x", false, ""},  // UNC
        {"//servidor/c$/x", "\\servidor\\c$\\x", false, ""},
        {"\\\\?\\C:\\Windows", "\\?\\C:\\Windows", false, ""},  // device paths
        {"\\\\.\\PhysicalDrive0", "\\PhysicalDrive0", false, ""},
        {"C:\\a.txt:segredo", "C:\\a.txt:segredo", false, ""},  // alternate data streams
        {"C:\\a.txt::$DATA", "C:\\a.txt::$DATA", false, ""},
        {"a\\..\\C:\\Windows", ".\\C:\\Windows", false, ""},  // cleaning must not make a drive path
        {"1:\\x", ".\\1:\\x", false, ""},
        // A rooted path whose first element is ":" looks like "X:\" from byte 1 on; byte 0 must
        // be a drive letter.
        {"/:/x", "\\:\\x", false, ""},
        {"\\:\\Windows", "\\:\\Windows", false, ""},
        {"\\\\:\\x", "\\:\\x", false, ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.entrada);
        const std::string l = arquivos::limparCaminho(c.entrada, W);
        EXPECT_EQ(l, c.limpo);
        EXPECT_EQ(arquivos::localValido(l, W), c.valido);
        if (c.valido) {
            EXPECT_EQ(arquivos::pastaAcima(l, W), c.acima);
        }
    }
}

TEST(Caminhos, RegrasPosix) {
    const Caso casos[] = {
        {"/", "/", true, ""},
        {"//", "/", true, ""},
        {"/home/bob/", "/home/bob", true, "/home"},
        {"/home", "/home", true, "/"},
        {"/home/../etc//passwd", "/etc/passwd", true, "/etc"},
        {"/../../x", "/x", true, "/"},
        {"/a/./b/../..", "/", true, ""},
        {"/srv/a:b.txt", "/srv/a:b.txt", true, "/srv"},  // ":" is an ordinary character here
        {"", ".", false, ""},
        {"home/bob", "home/bob", false, ""},
        {"../etc", "../etc", false, ""},
        {"a/../../b", "../b", false, ""},
        {"C:\\Users", "C:\\Users", false, ""},  // "\" is an ordinary character here
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.entrada);
        const std::string l = arquivos::limparCaminho(c.entrada, P);
        EXPECT_EQ(l, c.limpo);
        EXPECT_EQ(arquivos::localValido(l, P), c.valido);
        if (c.valido) {
            EXPECT_EQ(arquivos::pastaAcima(l, P), c.acima);
        }
    }
}

TEST(Caminhos, NomeFinalEJuncao) {
    EXPECT_EQ(arquivos::nomeFinal("C:\\x\\relatório.pdf", W), "relatório.pdf");
    EXPECT_EQ(arquivos::nomeFinal("/x/relatório.pdf", P), "relatório.pdf");
    EXPECT_EQ(arquivos::nomeFinal("/x/a\\b", P), "a\\b");
    EXPECT_EQ(arquivos::juntarCaminho("C:\\Users\\bob", "Downloads", W), "C:\\Users\\bob\\Downloads");
    EXPECT_EQ(arquivos::juntarCaminho("C:\\", "x", W), "C:\\x");
    EXPECT_EQ(arquivos::juntarCaminho("/home/bob/", "Downloads", P), "/home/bob/Downloads");
}

TEST(Caminhos, DiscosDaMascara) {
    EXPECT_TRUE(arquivos::discosDaMascara(0).empty());
    EXPECT_EQ(arquivos::discosDaMascara(0b1101), (std::vector<std::string>{"A:\\", "C:\\", "D:\\"}));
    // Bit 25 is Z; bits above it are not drives.
    EXPECT_EQ(arquivos::discosDaMascara((1u << 25) | (1u << 26) | (1u << 31)),
              (std::vector<std::string>{"Z:\\"}));
}

bool semDispositivoComExtensao(const std::string&) {
    return false;
}
bool comDispositivoComExtensao(const std::string&) {
    return true;
}

TEST(NomeRecebido, Limpeza) {
    struct {
        const char* desejado;
        const char* limpo;  // "" for refused
    } casos[] = {
        {"relatório.pdf", "relatório.pdf"},
        {"a/b:c.txt", "a_b_c.txt"},
        {"<>:\"/\\|?*", "_________"},
        {"linha\nnova\t.txt", "linha_nova_.txt"},
        {"  nome.txt  ", "nome.txt"},
        {"\xC2\xA0nome.txt\xE3\x80\x80", "nome.txt"},  // Unicode spaces
        {"nome.txt. . .", "nome.txt"},
        {". . .", ""},
        {"...", ""},
        {"", ""},
        {"   ", ""},
        {"CON", ""},
        {"con", ""},
        {"Lpt9", ""},
        {"COM\xC2\xB9", ""},
        {"CONOUT$", ""},
        {"nul .", ""},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"LPT10", "LPT10"},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.desejado);
        EXPECT_EQ(arquivos::limparNome(c.desejado, semDispositivoComExtensao), c.limpo);
    }
    EXPECT_EQ(arquivos::limparNome(std::string(200, 'a'), nullptr), std::string(200, 'a'));
    EXPECT_EQ(arquivos::limparNome(std::string(201, 'a'), nullptr), "");
    EXPECT_EQ(arquivos::limparNome(std::string(200, 'a') + "  ", nullptr), std::string(200, 'a'));

    // A device name with an extension is refused only where the system still opens the device.
    EXPECT_EQ(arquivos::limparNome("CON.txt", semDispositivoComExtensao), "CON.txt");
    EXPECT_EQ(arquivos::limparNome("CON.txt", comDispositivoComExtensao), "");
    EXPECT_EQ(arquivos::limparNome("aux .tar.gz", comDispositivoComExtensao), "");
    EXPECT_EQ(arquivos::limparNome("contas.txt", comDispositivoComExtensao), "contas.txt");
}

}  // namespace
}  // namespace voq
