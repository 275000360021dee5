// What a save leaves on the disk when the power goes or the disk fills: the content is flushed
// before the rename makes it "pc.json", the folder after it, and a failed write leaves no
// temporary file behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "apoio.h"
#include "estado/estado.h"

namespace {

// Every fsync and rename of this process, in order: ("fsync", the file's path) or ("rename", the
// source path). The definitions below take the place of the C library's for this test program and
// pass each call on to the system.
std::mutex muChamadas;
std::vector<std::pair<std::string, std::string>> chamadas;

void anotar(const char* o, std::string caminho) {
    std::lock_guard l(muChamadas);
    chamadas.emplace_back(o, std::move(caminho));
}

}  // namespace

extern "C" int fsync(int fd) {
    char alvo[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), alvo, sizeof alvo - 1);
    anotar("fsync", n > 0 ? std::string(alvo, static_cast<size_t>(n)) : "?");
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* de, const char* para) {
    anotar("rename", de);
    return renameat(AT_FDCWD, de, AT_FDCWD, para);
}

namespace voq::teste {
namespace {

std::vector<std::pair<std::string, std::string>> tomarChamadas() {
    std::lock_guard l(muChamadas);
    return std::exchange(chamadas, {});
}

TEST(Salvar, ConteudoNoDiscoAntesDoNomeEPastaDepois) {
    PastaTemp pasta;
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(e) << e.erro().texto();
    const std::string real = fs::canonical(pasta.str()).string();
    tomarChamadas();
    {
        std::lock_guard l((*e)->mu);
        (*e)->d.ID = "243089204";
        ASSERT_FALSE((*e)->salvar());
    }
    const std::vector<std::pair<std::string, std::string>> esperado = {
        {"fsync", real + "/pc.json.novo"},
        {"rename", pasta / "pc.json.novo"},
        {"fsync", real},
    };
    EXPECT_EQ(tomarChamadas(), esperado);
    EXPECT_EQ(lerTudo(pasta / "pc.json"), R"({"id":"243089204","token":"","lista":""})");
}

// A write that the system refuses (here through the file size limit, as a full disk would) fails
// the save, keeps "pc.json" and memory as they were, and removes the empty temporary file.
TEST(Salvar, DiscoCheioNaoDeixaTemporario) {
    PastaTemp pasta;
    gravar(pasta / "pc.json", R"({"id":"1","token":"t","lista":""})");
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(e) << e.erro().texto();
    const std::string lista =
        R"({"v":1,"conta":"c1","ap":[{"id":"d1","nome":"Ana","cred":"c","pub":"p","alg":-7}]})";

    struct sigaction ignorar {
    }, antes{};
    ignorar.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignorar, &antes), 0);
    rlimit limite{}, zero{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limite), 0);
    zero.rlim_cur = 0;
    zero.rlim_max = limite.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &zero), 0);
    const Erro falha = (*e)->guardarLista(lista);
    setrlimit(RLIMIT_FSIZE, &limite);
    sigaction(SIGXFSZ, &antes, nullptr);

    ASSERT_TRUE(falha);
    EXPECT_EQ(falha.texto().rfind("write " + (pasta / "pc.json.novo").string() + ": ", 0), 0u) << falha.texto();
    EXPECT_FALSE(fs::exists(pasta / "pc.json.novo"));
    EXPECT_EQ(lerTudo(pasta / "pc.json"), R"({"id":"1","token":"t","lista":""})");
    EXPECT_EQ((*e)->listaAtual(), nullptr);

    ASSERT_FALSE((*e)->guardarLista(lista));
    EXPECT_EQ((*e)->listaAtual()->Ap.at(0).Nome, "Ana");
}

}  // namespace
}  // namespace voq::teste
