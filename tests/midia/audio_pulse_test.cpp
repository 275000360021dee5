// The Linux backend for real: capture from a private PulseAudio server (user mode, two null
// sinks, started and stopped by this test), and the child fed through its standard input.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apoio/pasta_temp.h"
#include "plataforma/som.h"

extern char** environ;

namespace voq::plataforma {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool rodar(const std::string& comando) {
    return std::system((comando + " >/dev/null 2>&1").c_str()) == 0;
}

// A PulseAudio server of our own on a socket in a temporary folder, with the null sinks "voq_a"
// (the default) and "voq_b". PULSE_SERVER points at it for this test process and its children.
class PulseParticular {
  public:
    PulseParticular() {
        pasta_ = temp_.str();
        if (pasta_.empty()) return;
        const std::string run = pasta_ + "/run";
        mkdir(run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (run + "/pulse").c_str(), 1);
        setenv("PULSE_STATE_PATH", (pasta_ + "/estado").c_str(), 1);
        setenv("HOME", pasta_.c_str(), 1);  // no cookie or configuration of the machine's user
        const std::string soquete = pasta_ + "/pulse.sock";
        setenv("PULSE_SERVER", ("unix:" + soquete).c_str(), 1);

        std::vector<std::string> args = {
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disable-shm=yes",
            "--system=false",
            "--use-pid-file=no",
            "-L",
            "module-native-protocol-unix socket=" + soquete + " auth-anonymous=1",
            "-L",
            "module-null-sink sink_name=voq_a rate=48000 channels=2",
            "-L",
            "module-null-sink sink_name=voq_b rate=48000 channels=2"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t acoes;
        posix_spawn_file_actions_init(&acoes);
        const std::string log = pasta_ + "/pulse.log";
        posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&acoes, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&acoes, 1, 2);
        const int r = posix_spawnp(&pid_, "pulseaudio", &acoes, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&acoes);
        if (r != 0) {
            pid_ = -1;
            motivo_ = "pulseaudio não encontrado";
            return;
        }
        for (int i = 0; i < 200 && !pronto_; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            pronto_ = rodar("pactl info");
            if (!pronto_) std::this_thread::sleep_for(50ms);
        }
        if (pronto_) pronto_ = rodar("pactl set-default-sink voq_a");
        if (!pronto_) {
            std::ifstream f(log);
            motivo_ = "PulseAudio não iniciou: " + std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    ~PulseParticular() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool pronto() const { return pronto_; }
    const std::string& motivo() const { return motivo_; }

  private:
    teste::PastaTemp temp_{"voq-som"};
    std::string pasta_;
    pid_t pid_ = -1;
    bool pronto_ = false;
    std::string motivo_ = "sem pasta temporária";
};

// Plays `segundos` of a 440 Hz tone into `sink` with pacat, in the background.
std::thread tocar(const std::string& sink, double segundos) {
    return std::thread([sink, segundos] {
        const std::string cmd =
            "pacat --playback --raw --format=s16le --rate=48000 --channels=2 --device=" + sink +
            " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "w");
        if (!p) return;
        const int quadros = static_cast<int>(48000 * segundos);
        std::vector<int16_t> amostras(static_cast<size_t>(quadros) * 2);
        for (int i = 0; i < quadros; ++i)
            amostras[2 * i] = amostras[2 * i + 1] =
                static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        fwrite(amostras.data(), sizeof(int16_t), amostras.size(), p);
        pclose(p);
    });
}

// Reads the client for `quanto` (or until `bastam` non-zero frames came) and counts frames.
struct Contagem {
    size_t quadros = 0, comSom = 0;
    Erro erro;
};
Contagem ler(Captura& c, std::chrono::milliseconds quanto, size_t bastam = SIZE_MAX) {
    Contagem r;
    const auto fim = std::chrono::steady_clock::now() + quanto;
    while (std::chrono::steady_clock::now() < fim && r.comSom < bastam) {
        std::this_thread::sleep_for(5ms);
        for (;;) {
            auto b = c.proximo();
            if (!b) {
                r.erro = b.erro();
                return r;
            }
            if (b->quadros == 0) break;
            r.quadros += b->quadros;
            if (b->silencioso) continue;
            const auto* s = reinterpret_cast<const int16_t*>(b->dados);
            for (size_t i = 0; i < b->quadros; ++i)
                if (s[2 * i] != 0 || s[2 * i + 1] != 0) ++r.comSom;
        }
    }
    return r;
}

TEST(SomPulse, CapturaOMonitorDoSumidouroPadraoEVeATroca) {
    PulseParticular pulse;
    if (!pulse.pronto()) GTEST_SKIP() << pulse.motivo();

    auto aberta = abrirCaptura();
    ASSERT_TRUE(aberta) << aberta.erro().texto();
    Captura& c = **aberta;
    EXPECT_EQ(c.id(), "voq_a");
    ASSERT_FALSE(c.iniciar());

    // Sound on the other sink is not what the default one plays.
    auto fora = tocar("voq_b", 0.5);
    const Contagem antes = ler(c, 600ms);
    fora.join();
    ASSERT_FALSE(antes.erro) << antes.erro.texto();
    // (An idle null sink's monitor delivers nothing at all; the pacing fills that with zeros.)
    EXPECT_EQ(antes.comSom, 0u);

    // A tone into the default sink comes back.
    auto tom = tocar("voq_a", 1.0);
    const Contagem depois = ler(c, 20s, 4800);
    tom.join();
    ASSERT_FALSE(depois.erro) << depois.erro.texto();
    EXPECT_GE(depois.comSom, 4800u);

    // The user picks another default playback device.
    auto padrao = c.idPadrao();
    ASSERT_TRUE(padrao) << padrao.erro().texto();
    EXPECT_EQ(*padrao, "voq_a");
    ASSERT_TRUE(rodar("pactl set-default-sink voq_b"));
    padrao = c.idPadrao();
    ASSERT_TRUE(padrao) << padrao.erro().texto();
    EXPECT_EQ(*padrao, "voq_b");
    c.parar();
}

TEST(SomPulse, SemServidorDaErroComAChamada) {
    setenv("PULSE_SERVER", "unix:/nonexistent/voq/pulse.sock", 1);
    auto aberta = abrirCaptura();
    ASSERT_FALSE(aberta);
    EXPECT_EQ(aberta.erro().texto().rfind("pa_context_connect: ", 0), 0u) << aberta.erro().texto();
}

TEST(FilhoComEntrada, EntregaOsBytesEFalhaSemSinalQuandoOFilhoAcaba) {
    const teste::PastaTemp pasta{"voq-entrada"};
    const fs::path arquivo = pasta / "entrada";
    auto f = abrirComEntrada("sh", {"-c", "cat > '" + arquivo.string() + "'"});
    ASSERT_TRUE(f) << f.erro().texto();
    std::vector<uint8_t> dados(3840 * 50);
    for (size_t i = 0; i < dados.size(); ++i)
        dados[i] = static_cast<uint8_t>(i * 13);
    ASSERT_FALSE((*f)->escrever(dados));
    std::error_code e;
    for (int i = 0; i < 600 && fs::file_size(arquivo, e) < dados.size(); ++i)
        std::this_thread::sleep_for(10ms);
    (*f)->matar();
    std::ifstream in(arquivo, std::ios::binary);
    const std::vector<uint8_t> lido((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(lido, dados);

    // A child that ends by itself: the writes fail with an error (and no SIGPIPE ends us).
    auto g = abrirComEntrada("true", {});
    ASSERT_TRUE(g) << g.erro().texto();
    Erro falha;
    for (int i = 0; i < 6000 && !falha; ++i) {
        falha = (*g)->escrever(std::vector<uint8_t>(3840));
        if (!falha) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(falha.texto(), "write: Broken pipe");
}

TEST(FilhoComEntrada, InterromperSoltaUmaEscritaTravada) {
    // The child never reads: the writer blocks once the pipe is full, until the child is killed.
    auto f = abrirComEntrada("sleep", {"60"});
    ASSERT_TRUE(f) << f.erro().texto();
    std::atomic<bool> terminou{false};
    Erro erro;
    std::thread t([&] {
        const std::vector<uint8_t> muito(1 << 22);
        erro = (*f)->escrever(muito);
        terminou = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(terminou);
    (*f)->interromper();
    t.join();
    EXPECT_TRUE(erro);
    (*f)->matar();

    auto nada = abrirComEntrada("/nonexistent/voq-ffmpeg", {});
    ASSERT_FALSE(nada);
    EXPECT_EQ(nada.erro().texto(), "fork/exec /nonexistent/voq-ffmpeg: No such file or directory");
}

}  // namespace
}  // namespace voq::plataforma
