// The video loop with real child processes: fake FFmpeg scripts that fail the way encoders fail,
// and a real FFmpeg (lavfi test source) streaming RTP into the relay.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "apoio.h"
#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"
#include "comum/log.h"
#include "midia/video.h"

namespace voq {
namespace {

using namespace std::chrono_literals;
using namespace voq::teste;
namespace fs = std::filesystem;

// The process log goes to one file for the whole test program; each test reads what was written
// after its start.
class Registro {
  public:
    Registro() {
        static const PastaTemp pasta{"voq-midia-log"};
        static const std::string caminho = pasta / "log.txt";
        static std::FILE* f = [] {
            std::FILE* a = std::fopen(caminho.c_str(), "w");
            redirecionarLog(a);
            return a;
        }();
        (void)f;
        caminho_ = caminho;
        inicio_ = fs::file_size(caminho_);
    }
    std::string lido() const { return lerTudo(caminho_).substr(inicio_); }

  private:
    std::string caminho_;
    uintmax_t inicio_ = 0;
};

// A script in a folder of its own, removed with it.
class Roteiro {
  public:
    explicit Roteiro(const std::string& corpo) {
        caminho_ = (pasta_ / "ffmpeg").string();
        std::ofstream(caminho_) << "#!/bin/sh\n" << corpo << "\n";
        chmod(caminho_.c_str(), 0755);
    }
    const std::string& caminho() const { return caminho_; }
    std::string arquivo(const std::string& nome) const { return (pasta_ / nome).string(); }

  private:
    PastaTemp pasta_{"voq-ffmpeg-falso"};
    std::string caminho_;
};

// One start as rodar asked for it.
struct Inicio {
    std::string mesa;
    std::vector<std::string> args;
    std::string codificador() const {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-c:v") return args[i + 1];
        return "";
    }
};

// A Video on a fake track with short limits, run on a thread of its own. Every start goes through
// `quandoAbrir`, which may stop the run (cancelling the context) instead of starting anything.
struct Laco {
    std::shared_ptr<TrilhaGravada> trilha = std::make_shared<TrilhaGravada>();
    midia::Video v{trilha};
    Ctx ctx = Contexto::raiz();
    std::mutex mu;
    std::vector<Inicio> inicios;
    std::condition_variable cv;
    std::function<bool(size_t)> parar = [](size_t) { return false; };  // by the number of the start
    std::thread fio;

    explicit Laco(const std::string& programa) {
        v.ambiente.programa = programa;
        v.ambiente.telaX = "";
        v.ambiente.mesaAtual = [] { return std::string("Default"); };
        v.tempos.leitura = 20ms;
        v.tempos.semImagem = 10ms;
        v.tempos.reabrir = 10ms;
        v.tempos.checarMesa = 20ms;
        v.ambiente.abrirNaMesa = [this](const std::string& mesa, const std::string& prog,
                                        const std::vector<std::string>& args,
                                        plataforma::SaidaDeErro saida) -> Resultado<plataforma::naMesa> {
            size_t n;
            {
                std::lock_guard l(mu);
                inicios.push_back({mesa, args});
                n = inicios.size();
                cv.notify_all();
            }
            if (parar(n)) {
                ctx->cancelar();
                return Erro("parado pelo teste");
            }
            return plataforma::abrirNaMesa(mesa, prog, args, std::move(saida));
        };
    }
    void comecar() {
        fio = std::thread([this] { v.rodar(ctx); });
    }
    // Waits (bounded) for the run to end by itself through `parar`.
    void terminar() {
        if (fio.joinable()) fio.join();
    }
    bool esperarInicios(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 60s, [&] { return inicios.size() >= n; });
    }
    std::vector<Inicio> copia() {
        std::lock_guard l(mu);
        return inicios;
    }
    ~Laco() {
        ctx->cancelar();
        terminar();
    }
};

TEST(RodarVideo, CodificadorQueFalhaDaLugarAoProximo) {
    struct Caso {
        const char* nome;
        int antes;
        std::string erro;
        std::chrono::milliseconds troca;
        std::string telaX;
        int depois;
    };
    const Caso casos[] = {
        {"nvenc sem placa", 1, "[h264_nvenc @ 0x55] Cannot load libcuda.so.1", 10s, "", 2},
        {"amf ausente", 0, "Unknown encoder 'h264_amf'", 10s, "", 1},
        {"libx264 volta ao começo", 3, "[libx264 @ 0x1] width not divisible by 2", 10s, "", 0},
        {"a captura é que falhou", 1, "[h264_nvenc @ 0x2] no frames\n[Parsed_ddagrab_0 @ 0x3] Failed", 10s,
         "", 1},
        {"x11grab é a captura no X", 3, "[x11grab @ 0x4] Cannot open display; libx264 not started", 10s, ":0",
         3},
        {"erro que não cita o codificador", 2, "Conversion failed!", 10s, "", 2},
        {"demorou demais para falhar", 1, "[h264_nvenc @ 0x55] Cannot load libcuda.so.1", 0ms, "", 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Registro reg;
        midia::escolherCodificador(c.antes);
        // The error text from a file beside the script, with blanks around it to be trimmed.
        Roteiro ffmpeg("cat \"$(dirname \"$0\")/erro\" >&2\nexit 1");
        std::ofstream(ffmpeg.arquivo("erro")) << "  " << c.erro << "\n\n";
        Laco l(ffmpeg.caminho());
        l.v.tempos.trocaCodificador = c.troca;
        l.v.ambiente.telaX = c.telaX;
        l.parar = [](size_t n) { return n == 2; };
        l.comecar();
        l.terminar();
        const auto inicios = l.copia();
        ASSERT_EQ(inicios.size(), 2u);
        EXPECT_EQ(inicios[0].codificador(), midia::codificadores()[c.antes].nome);
        EXPECT_EQ(inicios[1].codificador(), midia::codificadores()[c.depois].nome);
        EXPECT_EQ(midia::codificadorAtual(), c.depois);
        // The message carries the encoder and the error output, trimmed.
        const std::string esperado = "vídeo: " + std::string(midia::codificadores()[c.antes].nome) +
                                     " não gerou imagem: " + c.erro + "\n";
        EXPECT_NE(reg.lido().find(esperado), std::string::npos) << reg.lido();
    }
    midia::escolherCodificador(0);
}

TEST(RodarVideo, FalhaAoIniciarTentaDeNovo) {
    Registro reg;
    Laco l("/nao/existe/ffmpeg");
    l.parar = [](size_t n) { return n == 3; };
    l.comecar();
    l.terminar();
    EXPECT_EQ(l.copia().size(), 3u);
    EXPECT_NE(reg.lido().find("vídeo: fork/exec /nao/existe/ffmpeg: No such file or directory\n"),
              std::string::npos)
        << reg.lido();
    EXPECT_EQ(midia::codificadorAtual(), 0) << "não iniciar não é culpa do codificador";
}

TEST(RodarVideo, TrocaDeMesaEDeAjusteReiniciam) {
    // An encoder that never produces anything and never ends by itself.
    Roteiro ffmpeg("exec sleep 300");
    Laco l(ffmpeg.caminho());
    l.v.tempos.silencio = 600s;
    std::mutex muMesa;
    std::string mesa = "Default";
    l.v.ambiente.mesaAtual = [&] {
        std::lock_guard g(muMesa);
        return mesa;
    };
    auto mudarMesa = [&](const std::string& m) {
        std::lock_guard g(muMesa);
        mesa = m;
    };
    Registro reg;
    l.comecar();
    ASSERT_TRUE(l.esperarInicios(1));
    mudarMesa("");  // the input desktop cannot be opened: no reason to restart
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(l.copia().size(), 1u);
    mudarMesa("Winlogon");
    ASSERT_TRUE(l.esperarInicios(2));
    mudarMesa("Default");
    ASSERT_TRUE(l.esperarInicios(3));
    // A settings change restarts with the new arguments.
    l.v.qualidade(3000, 720, 30);
    ASSERT_TRUE(l.esperarInicios(4));
    l.ctx->cancelar();
    l.terminar();

    const auto inicios = l.copia();
    ASSERT_EQ(inicios.size(), 4u);
    EXPECT_EQ(inicios[0].mesa, "Default");
    EXPECT_EQ(inicios[1].mesa, "Winlogon");
    EXPECT_EQ(inicios[2].mesa, "Default");
    // Every run has the same relay port and sending ports of its own.
    const int porta = std::stoi(inicios[0].args.back().substr(16));
    auto semDestino = [](std::vector<std::string> a) {
        a.pop_back();
        return a;
    };
    EXPECT_EQ(semDestino(inicios[3].args),
              semDestino(midia::argsVideo(3000, 720, 30, 0, midia::codificadorAtual(), porta)));
    for (size_t i = 1; i < inicios.size(); ++i) {
        const std::string& d = inicios[i].args.back();
        EXPECT_EQ(d.rfind("rtp://127.0.0.1:" + std::to_string(porta) + "?pkt_size=1100&localrtpport=", 0), 0u)
            << d;
        EXPECT_NE(d, inicios[i - 1].args.back());
    }
    const std::string lido = reg.lido();
    EXPECT_NE(lido.find("vídeo: tela mudou de Default para Winlogon\n"), std::string::npos) << lido;
    EXPECT_NE(lido.find("vídeo: tela mudou de Winlogon para Default\n"), std::string::npos) << lido;
}

// FFmpeg's real RTP output, from the lavfi test source instead of the screen: the script keeps
// only the output address of the arguments it is given.
std::string ffmpegDeVerdade(const std::string& opcoes = "", const std::string& depois = "") {
    return "for a; do fim=$a; done\n" + std::string(depois.empty() ? "exec " : "") +
           "ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc=size=160x120:rate=30 " +
           std::string("-c:v libx264 -preset ultrafast -tune zerolatency -g 30 -bf 0 ") + opcoes +
           " -f rtp \"$fim\"" + depois;
}

TEST(RodarVideo, FfmpegMortoNoMeioEONovoContinuaANumeracao) {
    Roteiro ffmpeg("echo $$ >> \"$(dirname \"$0\")/pids\"\n" + ffmpegDeVerdade());
    Laco l(ffmpeg.caminho());
    Registro reg;
    l.comecar();
    ASSERT_TRUE(l.trilha->esperar(40));
    pid_t pid = 0;
    { std::ifstream(ffmpeg.arquivo("pids")) >> pid; }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The loop sees the end, starts another FFmpeg at once (an image was seen), and the relay
    // joins the new stream on.
    ASSERT_TRUE(l.esperarInicios(2));
    const size_t antes = l.trilha->quantos();
    ASSERT_TRUE(l.trilha->esperar(antes + 40));
    l.ctx->cancelar();
    l.terminar();

    const auto p = l.trilha->copia();
    std::vector<uint32_t> ssrcs;
    for (size_t i = 0; i < p.size(); ++i) {
        if (ssrcs.empty() || ssrcs.back() != ssrcDe(p[i])) ssrcs.push_back(ssrcDe(p[i]));
        if (i == 0) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<uint16_t>(seqDe(p[i]) - seqDe(p[i - 1])), 1u);
        EXPECT_GE(static_cast<int32_t>(tsDe(p[i]) - tsDe(p[i - 1])), 0) << "o tempo andou para trás";
    }
    EXPECT_EQ(ssrcs.size(), 2u);
    EXPECT_NE(reg.lido().find("vídeo: imagem de Default em "), std::string::npos) << reg.lido();
    EXPECT_EQ(reg.lido().find("não gerou imagem"), std::string::npos) << reg.lido();
}

TEST(RodarVideo, FluxoParadoESubstituidoSemMensagem) {
    // One second of stream, then a process that lives on without sending.
    Roteiro ffmpeg(ffmpegDeVerdade("-t 1", "\nexec sleep 300"));
    Laco l(ffmpeg.caminho());
    l.v.tempos.silencio = 1500ms;  // longer than FFmpeg takes to send its first packet
    l.parar = [](size_t n) { return n == 2; };
    Registro reg;
    l.comecar();
    l.terminar();
    EXPECT_GT(l.trilha->quantos(), 0u);
    EXPECT_EQ(l.copia().size(), 2u);
    EXPECT_EQ(reg.lido().find("não gerou imagem"), std::string::npos) << reg.lido();
}

}  // namespace
}  // namespace voq

namespace voq {
namespace {

// An X server of the test's own on a display number it picks itself (-displayfd on stderr).
struct XvfbProprio {
    std::mutex mu;
    std::string saida;
    std::optional<plataforma::naMesa> x;
    std::string tela;
    XvfbProprio() {
        if (plataforma::acharNoCaminho("Xvfb").empty()) return;
        auto r = plataforma::abrirNaMesa(
            "", "Xvfb", {"-displayfd", "2", "-nolisten", "tcp", "-screen", "0", "1280x720x24"},
            [this](std::string_view p) {
                std::lock_guard l(mu);
                saida.append(p);
            });
        if (!r) return;
        x.emplace(std::move(*r));
        for (int i = 0; i < 3000 && tela.empty() && !x->fim().levantado(); ++i) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard l(mu);
            std::istringstream linhas(saida);
            for (std::string linha; std::getline(linhas, linha);)
                if (!linha.empty() && linha.find_first_not_of("0123456789") == std::string::npos &&
                    linhas.good())
                    tela = ":" + linha;
        }
    }
    ~XvfbProprio() {
        if (x) x->matar();
    }
};

TEST(RodarVideo, X11DeVerdadeAndaPelaTabelaAteOLibx264) {
    XvfbProprio xvfb;
    if (xvfb.tela.empty()) GTEST_SKIP() << "sem Xvfb: " << xvfb.saida;
    midia::escolherCodificador(0);
    Registro reg;
    auto trilha = std::make_shared<TrilhaGravada>();
    midia::Video v(trilha);
    v.ambiente.telaX = xvfb.tela;
    v.ambiente.telas = [] { return std::vector<midia::RetanguloTela>{{0, 0, 1280, 720}}; };
    v.tempos.leitura = 50ms;
    Ctx ctx = Contexto::raiz();
    std::thread fio([&] { v.rodar(ctx); });
    const bool chegou = trilha->esperar(60);
    ctx->cancelar();
    fio.join();
    ASSERT_TRUE(chegou) << reg.lido();
    // Debian's FFmpeg has no AMF, no CUDA and no Quick Sync here: each names itself and gives way.
    EXPECT_EQ(midia::codificadorAtual(), 3);
    const std::string lido = reg.lido();
    for (const char* nome : {"h264_amf", "h264_nvenc", "h264_qsv"})
        EXPECT_NE(lido.find(std::string("vídeo: ") + nome + " não gerou imagem: "), std::string::npos)
            << lido;
    EXPECT_NE(lido.find("vídeo: imagem de Default em "), std::string::npos) << lido;
    const auto p = trilha->copia();
    EXPECT_EQ(p[0][0] >> 6, 2);     // RTP version 2
    EXPECT_EQ(p[0][1] & 0x7F, 96);  // FFmpeg's payload type, left for the track to restamp
    midia::escolherCodificador(0);
}

// A fake FFmpeg for the encoder probe: it notes the encoder it was asked for in "vistos" and,
// when "erros" has a line "<encoder> <text>", prints the text and fails ("<encoder> dorme" hangs
// instead); every other encoder opens.
const char* kSondaFalsa = R"(aqui=$(dirname "$0")
enc=""
for a in "$@"; do case "$a" in h264_*|libx264) enc=$a;; esac; done
echo "$enc" >> "$aqui/vistos"
linha=$(grep "^$enc " "$aqui/erros" 2>/dev/null | cut -d' ' -f2-)
[ "$linha" = dorme ] && exec sleep 30
[ -n "$linha" ] && { echo "$linha" >&2; exit 1; }
exit 0)";

std::vector<std::string> linhasDe(const std::string& arquivo) {
    std::ifstream in(arquivo);
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);)
        r.push_back(l);
    return r;
}

TEST(SondarCodificadores, AndaPelaTabelaNaOrdemAteOQueServe) {
    const std::string amf = "Unknown encoder 'h264_amf'";
    const std::string nvenc = "[h264_nvenc @ 0x1] Cannot load libcuda.so.1";
    const std::string qsv = "[h264_qsv @ 0x2] Error initializing an internal MFX session: unsupported (-3)";
    struct Caso {
        const char* nome;
        int antes;
        std::string erros;
        std::vector<std::string> vistos;
        int depois;
    };
    const Caso casos[] = {
        {"nenhum de hardware",
         0,
         "h264_amf " + amf + "\nh264_nvenc " + nvenc + "\nh264_qsv " + qsv,
         {"h264_amf", "h264_nvenc", "h264_qsv"},
         3},
        {"nvenc serve", 0, "h264_amf " + amf, {"h264_amf", "h264_nvenc"}, 1},
        {"o primeiro serve", 0, "", {"h264_amf"}, 0},
        {"erro que não cita o codificador", 0, "h264_amf Conversion failed!", {"h264_amf"}, 0},
        {"teste que não termina", 0, "h264_amf dorme", {"h264_amf"}, 0},
        {"começa pelo atual", 2, "h264_qsv " + qsv, {"h264_qsv"}, 3},
        {"libx264 não precisa de teste", 3, "", {}, 3},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Registro reg;
        midia::escolherCodificador(c.antes);
        Roteiro ffmpeg(kSondaFalsa);
        std::ofstream(ffmpeg.arquivo("erros")) << c.erros << "\n";
        midia::AmbienteSonda amb;
        amb.programa = ffmpeg.caminho();
        amb.limite = 500ms;
        midia::sondarCodificadores(Contexto::raiz(), amb);
        EXPECT_EQ(midia::codificadorAtual(), c.depois);
        EXPECT_EQ(linhasDe(ffmpeg.arquivo("vistos")), c.vistos);
    }
    midia::escolherCodificador(0);
}

TEST(SondarCodificadores, VideoQueComecaDuranteOTesteEsperaAEscolha) {
    // h264_amf takes 300 ms to fail; a screen run asked for meanwhile starts with h264_nvenc.
    midia::escolherCodificador(0);
    Roteiro sonda("sleep 0.3\necho \"Unknown encoder 'h264_amf'\" >&2\nexit 1");
    midia::AmbienteSonda amb;
    amb.programa = sonda.caminho();
    // The walk stops at the second probe (h264_nvenc), whose start fails: the choice is then 1.
    auto ctx = Contexto::raiz();
    amb.abrirNaMesa = [&, n = 0](const std::string& mesa, const std::string& prog,
                                 const std::vector<std::string>& args,
                                 plataforma::SaidaDeErro saida) mutable -> Resultado<plataforma::naMesa> {
        if (++n == 2) return Erro("parado pelo teste");
        return plataforma::abrirNaMesa(mesa, prog, args, std::move(saida));
    };
    std::thread fio([&] { midia::sondarCodificadores(ctx, amb); });
    std::this_thread::sleep_for(50ms);  // the probe is running (it has 300 ms to go)
    Roteiro ffmpeg("exit 1");
    Laco l(ffmpeg.caminho());
    l.parar = [](size_t n) { return n == 1; };
    l.comecar();
    l.terminar();
    fio.join();
    const auto inicios = l.copia();
    ASSERT_EQ(inicios.size(), 1u);
    EXPECT_EQ(inicios[0].codificador(), "h264_nvenc");
    midia::escolherCodificador(0);
}

TEST(SondarCodificadores, FfmpegDeVerdadeFicaComOLibx264) {
    if (plataforma::acharNoCaminho("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg não está no PATH";
    // The probe of a working encoder prints nothing; Debian's FFmpeg has no AMF, no CUDA and no
    // Quick Sync here, and each names itself in its error.
    midia::escolherCodificador(0);
    Registro reg;
    midia::sondarCodificadores(Contexto::raiz());
    EXPECT_EQ(midia::codificadorAtual(), 3) << reg.lido();
    const std::string lido = reg.lido();
    for (const char* nome : {"h264_amf", "h264_nvenc", "h264_qsv"})
        EXPECT_NE(lido.find(std::string("vídeo: ") + nome + " não serve aqui: "), std::string::npos) << lido;
    EXPECT_NE(lido.find("vídeo: codificador libx264 ("), std::string::npos) << lido;

    midia::limitado erros;
    auto x264 = plataforma::abrirNaMesa("", plataforma::acharNoCaminho("ffmpeg"), midia::argsSonda(3),
                                        [&](std::string_view p) { erros.escrever(p); });
    ASSERT_TRUE(x264) << x264.erro().texto();
    ASSERT_TRUE(x264->fim().esperarPor(30s));
    x264->matar();
    EXPECT_EQ(erros.texto(), "");
    midia::escolherCodificador(0);
}

}  // namespace
}  // namespace voq
