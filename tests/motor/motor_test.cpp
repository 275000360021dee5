// The real engine behind Sessoes::sinal against a scripted webrtcbin controller, in a network
// namespace of its own with only lo up. Desktop, video and clipboard are stand-ins that record
// what the engine asks of them; the peer connection, the data channels, the input task and file
// access are the real ones.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "comum/base64.h"
#include "comum/log.h"
#include "entrada/falso.h"
#include "motor/bancada.h"
#include "plataforma/pastas.h"

namespace voq::teste {
namespace {

namespace fs = std::filesystem;

// What the stand-ins saw, in order.
struct Registro {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> eventos;
    midia::Video* video = nullptr;  // while the video runs
    std::shared_ptr<entrada::Entrada> entrada;

    void anotar(std::string e) {
        std::lock_guard l(mu);
        eventos.push_back(std::move(e));
        cv.notify_all();
    }
    bool viu(const std::string& e) {
        std::lock_guard l(mu);
        return std::find(eventos.begin(), eventos.end(), e) != eventos.end();
    }
    bool esperar(const std::function<bool()>& p, std::chrono::milliseconds ate = 10s) {
        std::unique_lock l(mu);
        return cv.wait_for(l, ate, p);
    }
    // True once `p` holds for the running video's settings.
    bool esperarVideo(const std::function<bool(const midia::ajuste&)>& p) {
        return esperarQue([&] {
            std::lock_guard l(mu);
            return video && p(video->atual());
        });
    }
};

class Motor : public ::testing::Test {
  protected:
    SistemaFalso falso;
    std::shared_ptr<Registro> reg = std::make_shared<Registro>();
    std::unique_ptr<BancadaMotor> b;
    arquivos::Ambiente amb;

    void SetUp() override {
        std::string motivo;
        if (!isolarRede(motivo)) GTEST_SKIP() << "sem namespace de rede próprio: " << motivo;
        {
            std::lock_guard l(falso.mu);
            falso.telas_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
            falso.cursor_ = plataforma::Ponto{480, 270};
        }
        b = std::make_unique<BancadaMotor>();
        amb.estilo = plataforma::estiloCaminho();
        amb.casa = b->pasta.str();
        amb.inicial = b->pasta / "Downloads";
        amb.recebidos = amb.inicial + "/VOQ Pelumo";
        amb.discos = {"/"};
        fs::create_directories(amb.inicial);
    }

    void TearDown() override { b.reset(); }

    motor::GanchosMotor ganchos(Duracao semConexao = 25s) {
        motor::GanchosMotor g;
        g.semConexao = semConexao;
        auto r = reg;
        g.entrada = [r] {
            auto e = entrada::novaEntrada();
            {
                std::lock_guard l(r->mu);
                r->entrada = e;
            }
            r->anotar("entrada");
            return e;
        };
        g.video = [r](const Ctx& ctx, midia::Video& v) {
            {
                std::lock_guard l(r->mu);
                r->video = &v;
            }
            r->anotar("vídeo");
            for (uint16_t i = 0; !ctx->cancelado(); i++) {
                (void)v.trilha->escrever(pacoteRtp(i, i * 3000u));
                dormir(ctx, 20ms);
            }
            std::lock_guard l(r->mu);
            r->video = nullptr;
            r->eventos.push_back(r->entrada && !r->entrada->fim.levantado()
                                     ? "vídeo acabou"
                                     : "vídeo acabou depois da entrada");
        };
        // A text copied on the PC now and then: the ones before "controle" opens are dropped.
        g.clipboard = [r](const Ctx& ctx, const std::function<void(const std::string&)>& f) {
            do
                f("texto do PC");
            while (dormir(ctx, 50ms));
            std::lock_guard l(r->mu);
            r->eventos.push_back(r->entrada && !r->entrada->fim.levantado()
                                     ? "clipboard acabou"
                                     : "clipboard acabou depois da entrada");
        };
        g.audio = [r](const Ctx& ctx, const std::shared_ptr<webrtc::Trilha>& t) {
            r->anotar("áudio");
            for (uint16_t i = 0; !ctx->cancelado(); i++) {
                (void)t->escrever(pacoteRtp(i, i * 960u, 111));
                dormir(ctx, 20ms);
            }
            std::lock_guard l(r->mu);
            r->eventos.push_back(r->entrada && !r->entrada->fim.levantado()
                                     ? "áudio acabou"
                                     : "áudio acabou depois da entrada");
        };
        g.telaLigada = [r](bool ligar) { r->anotar(ligar ? "tela ligada" : "tela desligada"); };
        g.faixa = [r] { r->anotar("faixa"); };
        g.arquivos = [a = amb] { return a; };
        return g;
    }

    void usarMotor(motor::GanchosMotor g, webrtc::AjustesWebrtc a = motor::ajustesDoMotor(true)) {
        b->sessoes->motor = motor::novoMotor(webrtc::novaApiWebrtc(a), std::move(g));
    }

    // Every piece of listing `n` that came on channel `i`, decoded and joined.
    static Json listagem(Controle& c, int i, int64_t n) {
        Json ultimo =
            c.textoQue(i, [&](const Json& j) { return j.value("n", -1) == n && j.value("fim", false); });
        if (ultimo.is_null()) return nullptr;
        std::string junto;
        for (const auto& t : c.textos(i)) {
            Json j = Json::parse(t);
            if (j.value("n", -1) == n && j.contains("b"))
                junto += deBase64(j["b"].get<std::string>()).value_or("");
        }
        auto r = analisarJson(junto);
        return r ? *r : Json();
    }
};

TEST_F(Motor, ArquivosAbreSoOsCanaisDeArquivo) {
    usarMotor(ganchos());
    gravar(amb.inicial + "/nota.txt", "olá");
    std::string conteudo(300000, '\0');
    for (size_t i = 0; i < conteudo.size(); i++)
        conteudo[i] = static_cast<char>(i * 31 + 7);
    gravar(b->pasta / "grande.bin", conteudo);

    auto c = b->controle("s1",
                         ParTeste::Opcoes{.canais = {"controle", "mouse", "pasta", "enviar", "baixar", "x"}});
    ASSERT_TRUE(c->conectar("arquivos"));
    Json resposta = c->esperar("resposta");
    ASSERT_TRUE(resposta.is_object());
    // No track in this mode: the offered media sections are refused.
    EXPECT_EQ(resposta["sdp"]["sdp"].get<std::string>().find("a=sendonly"), std::string::npos);

    // "controle", "mouse" and unknown labels are closed at once.
    ASSERT_TRUE(
        c->par->esperar([&] { return c->par->fechados[0] && c->par->fechados[1] && c->par->fechados[5]; }));
    ASSERT_TRUE(
        c->par->esperar([&] { return c->par->abertos[2] && c->par->abertos[3] && c->par->abertos[4]; }));

    // A listing of the default folder.
    c->par->mandarTexto(2, R"({"n":7,"p":""})");
    Json l = listagem(*c, 2, 7);
    ASSERT_TRUE(l.is_object());
    EXPECT_EQ(l["pasta"], amb.inicial);
    ASSERT_EQ(l["itens"].size(), 1u);
    EXPECT_EQ(l["itens"][0]["Nome"], "nota.txt");

    // An upload, then an empty one.
    c->par->mandarTexto(3, R"({"nome":"a/b.txt","bytes":3})");
    ASSERT_FALSE(c->textoQue(3, [](const Json& j) { return j.value("pode", false); }).is_null());
    c->par->mandarBinario(3, {'a', 'b', 'c'});
    Json salvo = c->textoQue(3, [](const Json& j) { return j.contains("salvo"); });
    ASSERT_TRUE(salvo.is_object());
    EXPECT_EQ(salvo["salvo"], amb.recebidos + "/a_b.txt");
    EXPECT_EQ(lerTudo(amb.recebidos + "/a_b.txt"), "abc");
    c->par->mandarTexto(3, R"({"nome":"vazio","bytes":0})");
    ASSERT_FALSE(c->textoQue(3, [&](const Json& j) {
                      return j.value("salvo", "") == amb.recebidos + "/vazio";
                  }).is_null());

    // A download of several pieces, the binary ones in order.
    c->par->mandarTexto(4, b->pasta / "grande.bin");
    ASSERT_FALSE(c->textoQue(4, [](const Json& j) { return j.value("fim", false); }).is_null());
    {
        std::lock_guard lk(c->par->mu);
        std::string recebido;
        for (auto& m : c->par->mensagens)
            if (m.canal == 4 && !m.texto) recebido += m.dados;
        EXPECT_EQ(recebido, conteudo);
    }

    // A bad remote candidate is logged and the session goes on; so does a "fim" while connected.
    std::FILE* log = std::tmpfile();
    redirecionarLog(log);
    c->enviar(objeto({{"t", "c"}, {"c", objeto({{"candidate", "lixo"}, {"sdpMLineIndex", 0}})}}));
    c->enviar(objeto({{"t", "fim"}}));
    std::string lido;
    for (int i = 0; i < 2000 && lido.find(" candidato: candidato inválido\n") == std::string::npos; i++) {
        std::this_thread::sleep_for(5ms);
        std::fflush(log);
        std::rewind(log);
        lido.clear();
        char linha[512];
        while (std::fgets(linha, sizeof linha, log))
            lido += linha;
    }
    redirecionarLog(stderr);
    std::fclose(log);
    EXPECT_NE(lido.find(" candidato: candidato inválido\n"), std::string::npos) << lido;
    c->par->mandarTexto(2, R"({"n":8,"p":""})");
    EXPECT_TRUE(listagem(*c, 2, 8).is_object());

    c->enviar(objeto({{"t", "tchau"}}));
    Json fim = c->esperar("fim");
    ASSERT_TRUE(fim.is_object());
    EXPECT_FALSE(fim.contains("texto")) << compacto(fim);

    // Nothing of the screen ran.
    std::lock_guard lk(reg->mu);
    EXPECT_TRUE(reg->eventos.empty()) << ::testing::PrintToString(reg->eventos);
}

// The controller closes a download channel while the PC is still sending on it (the queue full):
// that download ends, and the session's other file channels and the session go on.
TEST_F(Motor, BaixarFechadoNoMeioDeixaOsOutrosCanais) {
    usarMotor(ganchos());
    std::string grande(48 << 20, '\0');
    for (size_t i = 0; i < grande.size(); i++)
        grande[i] = static_cast<char>(i * 13 + 5);
    gravar(b->pasta / "grande.bin", grande);
    const std::string pequeno(300000, 'p');
    gravar(b->pasta / "pequeno.bin", pequeno);

    auto c = b->controle(
        "s5",
        ParTeste::Opcoes{.video = false, .audio = false, .canais = {"pasta", "baixar", "baixar", "enviar"}});
    ASSERT_TRUE(c->conectar("arquivos"));
    ASSERT_TRUE(c->par->esperar([&] {
        return c->par->abertos[0] && c->par->abertos[1] && c->par->abertos[2] && c->par->abertos[3];
    }));

    // The big download gets going, then its channel is closed in the middle of it.
    c->par->mandarTexto(1, b->pasta / "grande.bin");
    auto recebidos = [&](int canal) {
        size_t n = 0;
        for (auto& m : c->par->mensagens)
            if (m.canal == canal && !m.texto) n += m.dados.size();
        return n;
    };
    ASSERT_TRUE(c->par->esperar([&] { return recebidos(1) >= (1u << 20); }, 20s));
    c->par->fecharCanal(1);
    EXPECT_TRUE(c->par->esperar([&] { return c->par->fechados[1]; }));
    {
        std::lock_guard lk(c->par->mu);
        EXPECT_LT(recebidos(1), grande.size());
    }

    // The other download of the session, whole.
    c->par->mandarTexto(2, b->pasta / "pequeno.bin");
    auto temFim = [](const Json& j) { return j.value("fim", false); };
    ASSERT_FALSE(c->textoQue(2, temFim, 15s).is_null());
    {
        std::lock_guard lk(c->par->mu);
        std::string recebido;
        for (auto& m : c->par->mensagens)
            if (m.canal == 2 && !m.texto) recebido += m.dados;
        EXPECT_EQ(recebido, pequeno);
    }
    // A listing and an upload.
    c->par->mandarTexto(0, R"({"n":1,"p":""})");
    EXPECT_TRUE(listagem(*c, 0, 1).is_object());
    c->par->mandarTexto(3, R"({"nome":"depois.txt","bytes":3})");
    ASSERT_FALSE(c->textoQue(3, [](const Json& j) { return j.value("pode", false); }).is_null());
    c->par->mandarBinario(3, {'x', 'y', 'z'});
    ASSERT_FALSE(c->textoQue(3, [](const Json& j) { return j.contains("salvo"); }).is_null());
    EXPECT_EQ(lerTudo(amb.recebidos + "/depois.txt"), "xyz");
    {
        std::lock_guard lk(c->par->mu);
        EXPECT_FALSE(c->par->fechados[0] || c->par->fechados[2] || c->par->fechados[3]);
    }

    // The session is still there and ends normally.
    EXPECT_EQ(b->quantasSessoes(), 1u);
    c->enviar(objeto({{"t", "tchau"}}));
    Json fim = c->esperar("fim");
    ASSERT_TRUE(fim.is_object());
    EXPECT_FALSE(fim.contains("texto")) << compacto(fim);
}

// Every session lets go of all it opened (its connection's sockets, GStreamer's wake-up
// descriptors): after the first (which sets up what the process keeps), the process holds no
// more descriptors than before.
TEST_F(Motor, SessoesNaoDeixamDescritores) {
    usarMotor(ganchos());
    gravar(b->pasta / "medio.bin", std::string(2 << 20, 'm'));
    auto descritores = [] {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd"))
            n++;
        return n;
    };
    auto sessao = [&](const std::string& id) {
        auto c =
            b->controle(id, ParTeste::Opcoes{.video = false, .audio = false, .canais = {"pasta", "baixar"}});
        ASSERT_TRUE(c->conectar("arquivos"));
        ASSERT_TRUE(c->par->esperar([&] { return c->par->abertos[0] && c->par->abertos[1]; }));
        c->par->mandarTexto(1, b->pasta / "medio.bin");
        ASSERT_FALSE(c->textoQue(1, [](const Json& j) { return j.value("fim", false); }).is_null());
        c->enviar(objeto({{"t", "tchau"}}));
        ASSERT_TRUE(c->esperar("fim").is_object());
        b->esquecer(id);
    };
    auto semSessoes = [&] {
        for (auto fim = std::chrono::steady_clock::now() + 20s;
             b->quantasSessoes() > 0 && std::chrono::steady_clock::now() < fim;)
            std::this_thread::sleep_for(5ms);
    };
    ASSERT_NO_FATAL_FAILURE(sessao("d0"));
    semSessoes();
    const size_t antes = descritores();
    for (const char* id : {"d1", "d2", "d3"})
        ASSERT_NO_FATAL_FAILURE(sessao(id));
    semSessoes();
    // Closing goes on for a moment on GStreamer's threads after a session has ended.
    for (auto fim = std::chrono::steady_clock::now() + 10s;
         descritores() > antes && std::chrono::steady_clock::now() < fim;)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(descritores(), antes);
}

TEST_F(Motor, TelaMandaInicioRoteiaComandosEEncerraNaOrdem) {
    usarMotor(ganchos());
    auto c = b->controle("s2", ParTeste::Opcoes{.canais = {"controle", "mouse"}});
    ASSERT_TRUE(c->conectar("tela"));

    // "inicio": a fresh session key of the device, the monitors and the pointer.
    Json inicio = c->textoQue(0, [](const Json& j) { return j.value("t", "") == "inicio"; });
    ASSERT_TRUE(inicio.is_object());
    ASSERT_EQ(inicio["ses"].get<std::string>().size(), 16u);
    EXPECT_EQ(inicio["chave"].get<std::string>().size(), 43u);
    EXPECT_EQ(compacto(inicio["telas"]),
              R"([{"x":0,"y":0,"l":1920,"a":1080},{"x":1920,"y":0,"l":1280,"a":1024}])");
    EXPECT_DOUBLE_EQ(inicio["x"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(inicio["y"].get<double>(), 0.25);
    {
        std::lock_guard l(AcessoSessoes::mu(*b->sessoes));
        auto it = AcessoSessoes::chaves(*b->sessoes).find(inicio["ses"].get<std::string>());
        ASSERT_NE(it, AcessoSessoes::chaves(*b->sessoes).end());
        EXPECT_EQ(it->second.ap, "ap-ana");
        EXPECT_EQ(it->second.segredo, inicio["chave"]);
    }

    // Clipboard changes go out on "controle"; the tracks carry what video and sound write.
    EXPECT_FALSE(c->textoQue(0, [](const Json& j) { return j.value("t", "") == "clip"; }).is_null());
    ASSERT_TRUE(c->par->esperar([&] {
        return std::any_of(c->par->rtp.begin(), c->par->rtp.end(),
                           [](const RtpRecebido& r) { return r.midia == "video" && r.payload == 108; }) &&
               std::any_of(c->par->rtp.begin(), c->par->rtp.end(),
                           [](const RtpRecebido& r) { return r.midia == "audio" && r.payload == 111; });
    }));
    EXPECT_TRUE(reg->viu("entrada"));
    EXPECT_TRUE(reg->viu("tela ligada"));
    EXPECT_FALSE(reg->viu("faixa"));  // test mode: no banner

    // Commands on "mouse": quality, a monitor outside the list (ignored), a good one, garbage,
    // and a pointer move for the input task. The controller's side of a channel opens when the
    // PC's acknowledgement arrives, which "inicio" on another channel does not wait for.
    ASSERT_TRUE(c->par->esperar([&] { return c->par->abertos[0] && c->par->abertos[1]; }));
    c->par->mandarTexto(1, R"({"t":"q","q":3000,"alt":720,"fps":30})");
    EXPECT_TRUE(reg->esperarVideo(
        [](const midia::ajuste& a) { return a.kbps == 3000 && a.alt == 720 && a.fps == 30; }));
    c->par->mandarTexto(1, R"({"t":"tela","n":2})");
    c->par->mandarTexto(1, "não é json");
    c->par->mandarTexto(1, R"({"t":"tela","n":1})");
    EXPECT_TRUE(reg->esperarVideo([](const midia::ajuste& a) { return a.tela == 1; }));
    EXPECT_EQ(reg->entrada->telaAtual(), (plataforma::Tela{1920, 0, 1280, 1024}));
    c->par->mandarTexto(0, R"({"t":"m","x":0.5,"y":0.5})");
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard l(falso.mu);
            if (!falso.lotes.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard l(falso.mu);
        ASSERT_FALSE(falso.lotes.empty());
    }

    c->enviar(objeto({{"t", "tchau"}}));
    Json fim = c->esperar("fim");
    ASSERT_TRUE(fim.is_object());
    EXPECT_FALSE(fim.contains("texto")) << compacto(fim);

    // Video and clipboard end while the input task still runs; the display is let go.
    ASSERT_TRUE(reg->esperar([&] { return reg->entrada->fim.levantado(); }));
    std::lock_guard l(reg->mu);
    auto pos = [&](const std::string& e) { return std::find(reg->eventos.begin(), reg->eventos.end(), e); };
    EXPECT_NE(pos("vídeo acabou"), reg->eventos.end()) << ::testing::PrintToString(reg->eventos);
    EXPECT_NE(pos("clipboard acabou"), reg->eventos.end()) << ::testing::PrintToString(reg->eventos);
    EXPECT_NE(pos("áudio acabou"), reg->eventos.end()) << ::testing::PrintToString(reg->eventos);
    EXPECT_LT(pos("vídeo acabou"), pos("tela desligada"));
}

// Every opening of a "controle" channel hands out a new key; only the newest one stays valid.
TEST_F(Motor, CadaControleAbertoTrocaAChave) {
    usarMotor(ganchos());
    auto c = b->controle("s4", ParTeste::Opcoes{.canais = {"controle", "controle"}});
    ASSERT_TRUE(c->conectar("tela"));
    std::vector<std::string> chaves;
    ASSERT_TRUE(c->par->esperar([&] {
        chaves.clear();
        for (auto& m : c->par->mensagens)
            if (m.texto && m.dados.find(R"("t":"inicio")") != std::string::npos)
                chaves.push_back(Json::parse(m.dados)["ses"].get<std::string>());
        return chaves.size() == 2;
    }));
    EXPECT_NE(chaves[0], chaves[1]);
    std::lock_guard l(AcessoSessoes::mu(*b->sessoes));
    ASSERT_EQ(AcessoSessoes::chaves(*b->sessoes).size(), 1u);
    EXPECT_TRUE(AcessoSessoes::chaves(*b->sessoes).begin()->first == chaves[0] ||
                AcessoSessoes::chaves(*b->sessoes).begin()->first == chaves[1]);
}

// Without a connection the session ends by the time limit with its reason; a "fim" from the
// controller before the connection completes ends it without one.
TEST_F(Motor, SemConexaoAcabaPeloPrazoOuPeloFim) {
    struct Caso {
        bool mandaFim;
        Duracao prazo;
        const char* texto;
    } casos[] = {{false, 300ms, "a conexão não completou"}, {true, 25s, nullptr}};
    int n = 0;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.mandaFim ? "fim" : "prazo");
        usarMotor(ganchos(caso.prazo));
        auto c = b->controle("p" + std::to_string(n++), ParTeste::Opcoes{.video = false, .audio = false});
        c->aplicar = false;
        ASSERT_TRUE(c->abrir("arquivos"));
        ASSERT_TRUE(c->esperar("resposta").is_object());
        if (caso.mandaFim) c->enviar(objeto({{"t", "fim"}}));
        Json fim = c->esperar("fim");
        ASSERT_TRUE(fim.is_object());
        if (caso.texto)
            EXPECT_EQ(fim.value("texto", ""), caso.texto);
        else
            EXPECT_FALSE(fim.contains("texto")) << compacto(fim);
    }
}

// A connection that goes silent after it was up fails by the liveness rule and ends the session
// without a reason.
TEST_F(Motor, ConexaoQueCaiEncerraSemErro) {
    webrtc::AjustesWebrtc a = motor::ajustesDoMotor(true);
    a.desconectado = 300ms;
    a.falhou = 800ms;
    usarMotor(ganchos(), a);
    auto c = b->controle("s3", ParTeste::Opcoes{.canais = {"controle"}});
    ASSERT_TRUE(c->conectar("tela"));
    ASSERT_TRUE(reg->esperar(
        [&] { return std::find(reg->eventos.begin(), reg->eventos.end(), "vídeo") != reg->eventos.end(); }));
    c->par->parar();
    Json fim = c->esperar("fim");
    ASSERT_TRUE(fim.is_object());
    EXPECT_FALSE(fim.contains("texto")) << compacto(fim);
}

// Test mode: loopback candidates and no STUN; otherwise the one public STUN server. The ICE
// liveness limits are the same in both. (Only the settings are made: nothing is contacted.)
TEST(AjustesDoMotor, StunSoForaDoModoDeTeste) {
    for (bool teste : {true, false}) {
        SCOPED_TRACE(teste ? "teste" : "normal");
        webrtc::AjustesWebrtc a = motor::ajustesDoMotor(teste);
        EXPECT_EQ(a.teste, teste);
        EXPECT_EQ(a.desconectado, 6s);
        EXPECT_EQ(a.falhou, 15s);
        auto api = webrtc::novaApiWebrtc(a);
        ASSERT_TRUE(api.ok()) << api.erro().texto();
        if (teste)
            EXPECT_TRUE(api->gelo().empty());
        else
            EXPECT_EQ(api->gelo(), std::vector<std::string>{"stun:" + config::hostStun() + ":3478"});
    }
}

}  // namespace
}  // namespace voq::teste
