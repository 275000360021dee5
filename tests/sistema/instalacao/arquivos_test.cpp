// copiar and porFfmpeg on real files, including a disk that fills.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <random>

#include "apoio.h"
#include "apoio/digesto.h"
#include "comum/embutido.h"
#include "ffmpeg_teste_digesto.h"
#include "sistema/instalacao_passos.h"

VOQ_EMBUTIDO(ffmpeg_teste)

using namespace voq;
using namespace voq::sistema;
using teste::gravar;
using teste::lerFixture;
using teste::lerTudo;
using teste::sha256Hex;
namespace fs = std::filesystem;

namespace {

// One frame of `dados`.
std::string quadro(const std::string& dados) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    std::string r(ZSTD_compressBound(dados.size()) + 1024, '\0');
    ZSTD_inBuffer in{dados.data(), dados.size(), 0};
    ZSTD_outBuffer out{r.data(), r.size(), 0};
    while (ZSTD_compressStream2(c, &out, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    r.resize(out.pos);
    return r;
}

// Bytes that do not compress much, so that a small disk fills while unpacking.
std::string aleatorio(size_t n) {
    std::mt19937 g(7);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(g());
    return s;
}

std::vector<std::string> nomes(const fs::path& pasta) {
    std::vector<std::string> r;
    for (auto& e : fs::directory_iterator(pasta))
        r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

using V = std::vector<std::string>;

}  // namespace

TEST(Copiar, SubstituiEVarreSobras) {
    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path d = temp.caminho();
    const std::string origem = (d / "novo-programa").string();
    const std::string alvo = (d / "voq-pelumo").string();
    gravar(origem, "versão 2");
    chmod(origem.c_str(), 0755);

    // First install: no target yet.
    ASSERT_FALSE(copiar(origem, alvo));
    EXPECT_EQ(lerTudo(alvo), "versão 2");
    EXPECT_EQ(fs::status(alvo).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(nomes(d), (V{"novo-programa", "voq-pelumo"}));

    // Over an existing file, with leftovers of earlier runs: a ".velho" of a program that ended
    // since, and an unrelated file that only starts alike.
    gravar(alvo, "versão 1");
    gravar(alvo + ".velho1700000000000000000", "velho");
    gravar(alvo + ".novo", "sobra de uma cópia interrompida");
    gravar(d / "voq-pelumo-velho", "outro");
    gravar(origem, "versão 3");
    ASSERT_FALSE(copiar(origem, alvo));
    EXPECT_EQ(lerTudo(alvo), "versão 3");
    EXPECT_EQ(nomes(d), (V{"novo-programa", "voq-pelumo", "voq-pelumo-velho"}));
}

TEST(Copiar, FalhasDeixamOAlvo) {
    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path d = temp.caminho();
    const std::string alvo = (d / "voq-pelumo").string();
    gravar(alvo, "versão 1");
    const Erro e = copiar((d / "nao-existe").string(), alvo);
    ASSERT_TRUE(e);
    EXPECT_NE(e.texto().find("No such file or directory"), std::string::npos) << e.texto();
    EXPECT_EQ(lerTudo(alvo), "versão 1");

    // A ".novo" that cannot be created (a folder in its place): nothing moves.
    fs::create_directory(alvo + ".novo");
    gravar(d / "origem", "versão 2");
    EXPECT_TRUE(copiar((d / "origem").string(), alvo));
    EXPECT_EQ(lerTudo(alvo), "versão 1");
}

TEST(Copiar, DiscoCheio) {
    teste::DiscoPequeno disco(256);
    if (!disco.ok()) GTEST_SKIP() << "precisa de root para montar um tmpfs num namespace próprio";
    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path fora = temp.caminho();
    const std::string origem = (fora / "grande").string();
    gravar(origem, aleatorio(400 * 1024));
    const std::string alvo = (disco.pasta() / "voq-pelumo").string();
    gravar(alvo, "versão 1");

    const Erro e = copiar(origem, alvo);
    ASSERT_TRUE(e);
    EXPECT_NE(e.texto().find("No space left on device"), std::string::npos) << e.texto();
    EXPECT_EQ(lerTudo(alvo), "versão 1");
    EXPECT_EQ(nomes(disco.pasta()), (V{"voq-pelumo"}));
}

TEST(PorFfmpeg, CargaDaCompilacao) {
    // The build packed the stand-in into exactly one frame and computed the digest of those bytes.
    const std::string_view z = embutido::ffmpeg_teste();
    EXPECT_EQ(std::string(VOQ_DIGESTO_ffmpeg_teste), sha256Hex(z));
    EXPECT_EQ(ZSTD_findFrameCompressedSize(z.data(), z.size()), z.size());

    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path d = temp.caminho();
    ASSERT_FALSE(porFfmpeg(d.string(), Carga{z, VOQ_DIGESTO_ffmpeg_teste}));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), lerFixture("ffmpeg-substituto/ffmpeg"));
    EXPECT_EQ(lerTudo(d / "ffmpeg.txt"), VOQ_DIGESTO_ffmpeg_teste);
    EXPECT_EQ(nomes(d), (V{"ffmpeg.exe", "ffmpeg.txt"}));
}

TEST(PorFfmpeg, SoQuandoMudou) {
    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path d = temp.caminho();
    const std::string z1 = quadro("ffmpeg 1"), z2 = quadro("ffmpeg 2");
    const Carga c1{z1, sha256Hex(z1)}, c2{z2, sha256Hex(z2)};
    ASSERT_FALSE(porFfmpeg(d.string(), c1));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "ffmpeg 1");

    // Same carried FFmpeg: the file is not written again (a marker put into it stays).
    gravar(d / "ffmpeg.exe", "marcado");
    ASSERT_FALSE(porFfmpeg(d.string(), c1));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "marcado");

    // A deleted ffmpeg.exe, a digest that differs in case only, another carried FFmpeg: unpacked.
    fs::remove(d / "ffmpeg.exe");
    ASSERT_FALSE(porFfmpeg(d.string(), c1));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "ffmpeg 1");
    std::string maiusculo = c1.digesto;
    for (char& ch : maiusculo)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    gravar(d / "ffmpeg.txt", maiusculo);
    gravar(d / "ffmpeg.exe", "marcado");
    ASSERT_FALSE(porFfmpeg(d.string(), c1));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "ffmpeg 1");
    ASSERT_FALSE(porFfmpeg(d.string(), c2));
    EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "ffmpeg 2");
    EXPECT_EQ(lerTudo(d / "ffmpeg.txt"), c2.digesto);
    EXPECT_EQ(nomes(d), (V{"ffmpeg.exe", "ffmpeg.txt"}));
}

// Bad frames and a full disk leave the previous FFmpeg and its digest in place and no ffmpeg.tmp.
TEST(PorFfmpeg, FalhasDeixamOAnterior) {
    const std::string bom = quadro(aleatorio(300 * 1024));
    struct Caso {
        const char* nome;
        std::string dados;
        const char* erro;
    } casos[] = {
        {"cortado", bom.substr(0, bom.size() / 2), "zstd:"},
        {"não é zstd", "isto não é um quadro", "zstd: Unknown frame descriptor"},
        // A frame whose header asks for a window of 1 GiB + 128 MiB (window descriptor: exponent 20,
        // mantissa 1; no content size), just over what the decoder allows; one raw block "x".
        {"janela acima de 1 GiB", std::string("\x28\xB5\x2F\xFD\x00\xA1\x09\x00\x00x", 10),
         "zstd: Frame requires too much memory for decoding"},
    };
    const teste::PastaTemp temp{"voq-instalacao"};
    const fs::path d = temp.caminho();
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        gravar(d / "ffmpeg.exe", "anterior");
        gravar(d / "ffmpeg.txt", "digesto anterior");
        const Erro e = porFfmpeg(d.string(), Carga{c.dados, sha256Hex(c.dados)});
        ASSERT_TRUE(e);
        EXPECT_NE(e.texto().find(c.erro), std::string::npos) << e.texto();
        EXPECT_EQ(lerTudo(d / "ffmpeg.exe"), "anterior");
        EXPECT_EQ(lerTudo(d / "ffmpeg.txt"), "digesto anterior");
        EXPECT_EQ(nomes(d), (V{"ffmpeg.exe", "ffmpeg.txt"}));
    }

    teste::DiscoPequeno disco(256);
    if (!disco.ok()) GTEST_SKIP() << "precisa de root para montar um tmpfs num namespace próprio";
    const fs::path p = disco.pasta();
    gravar(p / "ffmpeg.exe", "anterior");
    gravar(p / "ffmpeg.txt", "digesto anterior");
    const Erro e = porFfmpeg(p.string(), Carga{bom, sha256Hex(bom)});
    ASSERT_TRUE(e);
    EXPECT_NE(e.texto().find("No space left on device"), std::string::npos) << e.texto();
    EXPECT_EQ(lerTudo(p / "ffmpeg.exe"), "anterior");
    EXPECT_EQ(lerTudo(p / "ffmpeg.txt"), "digesto anterior");
    EXPECT_EQ(nomes(p), (V{"ffmpeg.exe", "ffmpeg.txt"}));
    // The same run once there is room again: an interrupted install can simply be run again.
    fs::remove(p / "ffmpeg.exe");
    const std::string pequeno = quadro("cabe");
    EXPECT_FALSE(porFfmpeg(p.string(), Carga{pequeno, sha256Hex(pequeno)}));
    EXPECT_EQ(lerTudo(p / "ffmpeg.exe"), "cabe");
}

TEST(Rodar, FerramentaReal) {
    // The Linux backend: output and error together, the exit code, a program that does not exist.
    MaquinaReal m;
    auto r = rodar(m, "/bin/sh", {"-c", "echo fora; echo dentro >&2; exit 3"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.erro().texto(), "sh: exit status 3: fora\ndentro");
    auto ok = rodar(m, "sh", {"-c", "printf 'um arg: %s' \"$1\"", "sh", "com espaço"});
    ASSERT_TRUE(ok) << ok.erro().texto();
    EXPECT_EQ(*ok, "um arg: com espaço");
    auto nada = rodar(m, "/nao/existe/icacls.exe", {});
    ASSERT_FALSE(nada);
    EXPECT_EQ(nada.erro().texto().rfind("icacls.exe: ", 0), 0u) << nada.erro().texto();
    EXPECT_NE(nada.erro().texto().find("No such file or directory"), std::string::npos);
}
