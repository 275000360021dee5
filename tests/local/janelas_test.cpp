// The window processes' flows against a fake system: which screen, how many probes, what the
// install button and the banner's watcher do, and the pure geometry.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "local/janelas/janelas.h"

namespace voq::local {
namespace {

using plataforma::Retangulo;
using namespace std::chrono_literals;

// A window whose loop runs what the tasks hand it and records every call. The loop ends on
// terminar(), when `pararEm` accepts a recorded call, or after 10 s (a hung flow fails the test
// instead of hanging it).
struct VisorFalso : plataforma::Visor {
    // Guards fila and fim. noFio and terminar take it and may be called from other threads; anotar
    // does not, so the calls that record through it belong to the thread that runs rodar.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> fila;
    // Once set, rodar returns and tasks still queued are dropped. If pararEm accepts a call made
    // before rodar, the loop does not begin at all.
    bool fim = false;
    std::vector<std::string> registro;
    // Functions the page could call, by name; a test invokes one from here to play the user's
    // click.
    std::map<std::string, std::function<void()>> ligados;
    std::function<bool(const std::string&)> pararEm = [](const std::string&) { return false; };
    // Runs on the loop's thread just before the loop starts, when the flow has finished binding
    // its functions.
    std::function<void(VisorFalso&)> aoRodar;

    void anotar(std::string s) {
        // Recorded before pararEm is asked, so the call that ended the loop is normally the last
        // entry, which the tests read with back().
        registro.push_back(s);
        if (pararEm(s)) fim = true;
    }
    void* nativa() override { return this; }
    void fixarTamanho(int l, int a) override {
        anotar("tamanho " + std::to_string(l) + "x" + std::to_string(a));
    }
    void carregarTexto(const std::string& html) override {
        // Reduces the page to its mode. The text searched for has 11 characters, so i + 11 is the
        // first one of the value, and the second find gives its closing quote: data-modo="abrindo"
        // is recorded as "texto abrindo". The page must contain the attribute.
        const auto i = html.find("data-modo=\"");
        anotar("texto " + html.substr(i + 11, html.find('"', i + 11) - i - 11));
    }
    void navegar(const std::string& url) override { anotar("navegar " + url); }
    void ligar(const std::string& nome, std::function<void()> f) override {
        ligados[nome] = std::move(f);
        anotar("ligar " + nome);
    }
    void avaliar(const std::string& js) override { anotar("avaliar " + js); }
    // Queues the function instead of running it, so that it runs on the loop's thread whichever
    // thread called.
    void noFio(std::function<void()> f) override {
        std::lock_guard l(mu);
        fila.push_back(std::move(f));
        cv.notify_all();
    }
    void rodar() override {
        if (aoRodar) aoRodar(*this);
        // One deadline covers the whole loop; new tasks do not extend it.
        const auto limite = std::chrono::steady_clock::now() + 10s;
        std::unique_lock l(mu);
        while (!fim) {
            // The predicate covers spurious wake-ups and tasks queued before the wait began. False
            // means the deadline passed with nothing to do, and the entry added then spoils the
            // tests' comparison with the expected last call.
            if (!cv.wait_until(l, limite, [&] { return fim || !fila.empty(); })) {
                registro.push_back("tempo esgotado");
                return;
            }
            // fim is checked again between tasks, so nothing queued behind the one that ended the
            // loop is run.
            while (!fila.empty() && !fim) {
                auto f = std::move(fila.front());
                fila.pop_front();
                // The lock is released while the task runs because the task may call noFio or
                // terminar on this same window; both lock mu, and a std::mutex cannot be locked
                // twice by one thread.
                l.unlock();
                f();
                l.lock();
            }
        }
    }
    void terminar() override {
        std::lock_guard l(mu);
        fim = true;
        // Written directly, not through anotar, so pararEm is not asked about it.
        registro.push_back("terminar");
        cv.notify_all();
    }
};

// What the flow owns and destroys: a handle on the test's own VisorFalso, which outlives the flow
// so that its record can be read afterwards.
struct Alca : plataforma::Visor {
    // Falso::dono owns the referenced object and keeps it until the Falso is destroyed or another
    // window is created.
    VisorFalso& v;
    explicit Alca(VisorFalso& v) : v(v) {}
    void* nativa() override { return v.nativa(); }
    void fixarTamanho(int l, int a) override { v.fixarTamanho(l, a); }
    void carregarTexto(const std::string& h) override { v.carregarTexto(h); }
    void navegar(const std::string& u) override { v.navegar(u); }
    void ligar(const std::string& n, std::function<void()> f) override { v.ligar(n, std::move(f)); }
    void avaliar(const std::string& js) override { v.avaliar(js); }
    void noFio(std::function<void()> f) override { v.noFio(std::move(f)); }
    void rodar() override { v.rodar(); }
    void terminar() override { v.terminar(); }
};

// An empty second argument means that nobody is controlling the PC.
estadoLocal versao(const std::string& v, const std::string& controlando = "") {
    estadoLocal e;
    e.Versao = v;
    e.Controlando = controlando;
    return e;
}

// The system as the tests set it up: probes answer from a script (then keep failing), waits return
// at once and are counted.
struct Falso {
    // Differs from instalado, so by default the flow runs as a downloaded copy that is not
    // installed.
    std::string proprio = "C:\\Users\\ana\\Downloads\\voq-pelumo.exe";
    std::string instalado = "C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe";
    bool existe = false;
    bool unico = true;
    // False makes novaJanela return null, which sends the main window's flow to the question box
    // and the browser.
    bool comJanela = true;
    // Answers in the order of the probes; beyond the last one, every probe is refused.
    std::vector<Resultado<estadoLocal>> provas;
    std::atomic<int> nProvas{0}, nEsperas{0};
    std::vector<std::string> chamadas;  // perguntar / pedir / navegador / fazerFaixa
    bool respostaPergunta = false;
    // A default Erro means no failure, so requests succeed unless a test sets these.
    Erro erroPedido, erroNavegador;
    std::mutex mu;
    std::unique_ptr<VisorFalso> dono;
    VisorFalso* visor = nullptr;
    // Called inside novaJanela before the flow receives the window, so stop conditions are in
    // place for its first recorded call.
    std::function<void(VisorFalso&)> preparar;

    // The functions capture this and read the fields when called, so the Falso must outlive the
    // flow, and a setting counts as it stands at the moment of the call.
    Sistema sistema() {
        Sistema s;
        s.umaSo = [this](const std::string& n, const std::string& t) {
            anotar("umaSo " + n + " " + t);
            return unico;
        };
        s.caminhoProprio = [this] { return proprio; };
        s.exeInstalado = [this] { return instalado; };
        s.existe = [this](const std::string& c) { return existe && c == instalado; };
        s.lerLocal = [this]() -> Resultado<estadoLocal> {
            // The counter is also the index: the first probe takes provas[0], and with four
            // answers the fifth probe is refused.
            const size_t i = static_cast<size_t>(nProvas++);
            if (i < provas.size()) return provas[i];
            return Erro("connection refused");
        };
        s.novaJanela = [this](const std::string& t, int l, int a) -> std::unique_ptr<plataforma::Visor> {
            anotar("novaJanela " + t + " " + std::to_string(l) + "x" + std::to_string(a));
            if (!comJanela) return nullptr;
            dono = std::make_unique<VisorFalso>();
            visor = dono.get();
            if (preparar) preparar(*visor);
            // The flow gets a handle to destroy, while dono keeps the record.
            return std::make_unique<Alca>(*visor);
        };
        s.dpiDoSistema = [] { return 144u; };
        s.areaDeTrabalho = [](plataforma::Visor&) { return Retangulo{0, 0, 1920, 1040}; };
        s.dpiDaJanela = [](plataforma::Visor&) { return 144u; };
        s.fazerFaixa = [this](plataforma::Visor&, const Retangulo& r) {
            anotar("fazerFaixa " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                   std::to_string(r.l) + "x" + std::to_string(r.a));
        };
        s.perguntar = [this](const std::string& t) {
            anotar("perguntar " + t);
            return respostaPergunta;
        };
        s.abrirNoNavegador = [this](const std::string& u) {
            anotar("navegador " + u);
            return erroNavegador;
        };
        s.pedirInstalacao = [this](const std::string& exe) {
            anotar("pedir " + exe);
            return erroPedido;
        };
        // Returns at once, so a flow with 60 waits costs no time, yet each requested duration is
        // checked. False tells the caller that the wait was cancelled.
        s.dormir = [this](const Ctx& fim, std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), nEsperasDuracao);
            nEsperas++;
            return !fim->cancelado();
        };
        return s;
    }
    // The milliseconds that every wait must ask for: 500 in the main window's flow, while the
    // banner's test sets 1000.
    long nEsperasDuracao = 500;
    void anotar(const std::string& s) {
        // The flow can call the system from its background task as well as from the loop's thread,
        // so additions are locked.
        std::lock_guard l(mu);
        chamadas.push_back(s);
    }
};

const std::string kUrl = "http://127.0.0.1:7820/";

TEST(JanelaFluxo, TelaInicialPeloCaminhoPelaVersaoEPeloArquivo) {
    struct Caso {
        const char* nome;
        std::string proprio;
        std::optional<std::string> versao;  // the first probe's answer; none = it fails
        bool existe;
        const char* tela;
    };
    const std::string inst = "C:\\Program Files\\VOQ Pelumo\\voq-pelumo.exe";
    // The path of the installed copy decides first and ignores letter case. Otherwise an agent
    // answering with version 2.0 is enough; version 1.9 counts like no agent, and then the
    // installed file's presence chooses between updating and installing.
    const Caso casos[] = {
        {"a cópia instalada, com outra caixa de letras, sem agente",
         "c:\\PROGRAM FILES\\voq pelumo\\VOQ-PELUMO.EXE", std::nullopt, true, "abrindo"},
        {"baixada, com o agente 2.0 respondendo", "C:\\Users\\ana\\voq-pelumo.exe", "2.0", true, "abrindo"},
        {"baixada, agente de outra versão e arquivo instalado", "C:\\Users\\ana\\voq-pelumo.exe", "1.9", true,
         "atualizar"},
        {"baixada, sem agente, arquivo instalado", "C:\\Users\\ana\\voq-pelumo.exe", std::nullopt, true,
         "atualizar"},
        {"baixada, sem agente, nada instalado", "C:\\Users\\ana\\voq-pelumo.exe", std::nullopt, false,
         "instalar"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Falso f;
        f.proprio = c.proprio;
        f.existe = c.existe;
        // The answer is given twice because one probe chooses the screen and the waiting task
        // probes again before it navigates.
        if (c.versao) f.provas = {versao(*c.versao), versao(*c.versao)};
        f.preparar = [](VisorFalso& v) {
            // The opening screen goes on to navigate by itself, whereas the other two would wait
            // for a click, so for them loading the page is the end.
            v.pararEm = [](const std::string& s) {
                return s.rfind("navegar", 0) == 0 || s.rfind("texto instalar", 0) == 0 ||
                       s.rfind("texto atualizar", 0) == 0;
            };
        };
        EXPECT_FALSE(abrirJanela(f.sistema()));
        ASSERT_NE(f.visor, nullptr);
        EXPECT_EQ(f.chamadas.front(), "umaSo VOQPelumoJanela VOQ Pelumo");
        EXPECT_EQ(f.chamadas[1], "novaJanela VOQ Pelumo 440x620");
        ASSERT_GE(f.visor->registro.size(), 2u);
        // Set again at the system's DPI (144 here) with the fixed-size hint.
        EXPECT_EQ(f.visor->registro[0], "tamanho 660x930");
        const bool abrindo = std::string(c.tela) == "abrindo";
        // The install function is bound only on the screens that offer the button.
        EXPECT_EQ(f.visor->ligados.count("voqInstalar"), abrindo ? 0u : 1u);
        EXPECT_NE(
            std::find(f.visor->registro.begin(), f.visor->registro.end(), std::string("texto ") + c.tela),
            f.visor->registro.end());
    }
}

TEST(JanelaFluxo, AbrindoNavegaQuandoOAgenteRespondeOuDepoisDe60Provas) {
    // The agent answers at the waiting task's third probe: three probes, two waits.
    {
        Falso f;
        // Running from the installed path leads to the opening screen even though the first probe
        // fails.
        f.proprio = f.instalado;
        f.provas = {Erro("recusada"), Erro("recusada"), Erro("recusada"), versao("2.0")};
        f.preparar = [](VisorFalso& v) {
            v.pararEm = [](const std::string& s) { return s.rfind("navegar", 0) == 0; };
        };
        EXPECT_FALSE(abrirJanela(f.sistema()));
        EXPECT_EQ(f.visor->registro.back(), "navegar " + kUrl);
        // The first entry of the script is spent on choosing the screen. The task then fails,
        // waits, fails, waits and gets its answer, with no wait after the success.
        EXPECT_EQ(f.nProvas, 1 + 3);
        EXPECT_EQ(f.nEsperas, 2);
    }
    // Never: 60 probes, a wait after each, and the local page anyway.
    {
        Falso f;
        f.proprio = f.instalado;
        f.preparar = [](VisorFalso& v) {
            v.pararEm = [](const std::string& s) { return s.rfind("navegar", 0) == 0; };
        };
        EXPECT_FALSE(abrirJanela(f.sistema()));
        EXPECT_EQ(f.visor->registro.back(), "navegar " + kUrl);
        EXPECT_EQ(f.nProvas, 1 + 60);
        EXPECT_EQ(f.nEsperas, 60);
    }
}

TEST(JanelaFluxo, SegundaInstanciaTerminaSemJanelaESemErro) {
    Falso f;
    f.unico = false;
    // Being second is a normal end, not a failure. The window and the banner ask under different
    // names, so one does not block the other.
    EXPECT_FALSE(abrirJanela(f.sistema()));
    EXPECT_FALSE(abrirFaixa(f.sistema()));
    EXPECT_EQ(f.chamadas, (std::vector<std::string>{"umaSo VOQPelumoJanela VOQ Pelumo",
                                                    "umaSo VOQPelumoFaixa VOQ Pelumo em uso"}));
    EXPECT_EQ(f.nProvas, 0);
}

// Presses the install button once the loop runs and stops at the first navigation or script.
void apertarInstalar(VisorFalso& v) {
    // A navigation means the install worked; a script means that a message went to the page.
    v.pararEm = [](const std::string& s) { return s.rfind("navegar", 0) == 0 || s.rfind("avaliar", 0) == 0; };
    // at throws if the button was not bound, so a wrong screen fails the test instead of passing
    // unnoticed.
    v.aoRodar = [](VisorFalso& v) { v.ligados.at("voqInstalar")(); };
}

TEST(JanelaFluxo, InstalarPeloBotao) {
    // The request fails: its message, as a JSON string, goes to instalou.
    {
        Falso f;
        f.erroPedido = Erro("A instalação \"falhou\"\nde novo");
        f.preparar = apertarInstalar;
        EXPECT_FALSE(abrirJanela(f.sistema()));
        // The quotes and the line break arrive escaped; left raw, they would end the script's
        // string early and the page would show no message.
        EXPECT_EQ(f.visor->registro.back(), R"(avaliar instalou("A instalação \"falhou\"\nde novo"))");
        EXPECT_NE(std::find(f.chamadas.begin(), f.chamadas.end(), "pedir " + f.proprio), f.chamadas.end());
    }
    // Installed; the new agent answers with this version at the fourth probe after the request
    // (one of another version before it does not count).
    {
        Falso f;
        // The first answer goes to the choice of screen. After the request come a failure, version
        // 1.9, another failure and 2.0: four probes with three waits between them.
        f.provas = {Erro("x"), Erro("x"), versao("1.9"), Erro("x"), versao("2.0")};
        f.preparar = apertarInstalar;
        EXPECT_FALSE(abrirJanela(f.sistema()));
        EXPECT_EQ(f.visor->registro.back(), "navegar " + kUrl);
        EXPECT_EQ(f.nProvas, 1 + 4);
        EXPECT_EQ(f.nEsperas, 3);
    }
    // Installed, but nothing answers within 40 probes.
    {
        Falso f;
        f.preparar = apertarInstalar;
        EXPECT_FALSE(abrirJanela(f.sistema()));
        EXPECT_EQ(
            f.visor->registro.back(),
            "avaliar instalou(\"Instalou, mas o programa não respondeu. Reinicie o PC e abra de novo.\")");
        // One probe for the screen and 40 after the request, all refused because the script is
        // empty.
        EXPECT_EQ(f.nProvas, 1 + 40);
    }
}

TEST(JanelaFluxo, SemControleDePaginaCaixaENavegador) {
    struct Caso {
        const char* nome;
        bool instalado;
        bool ok;
        Erro erroPedido, erroNavegador;
        Erro esperado;
        std::vector<std::string> depois;  // calls after novaJanela
    };
    const std::string pergunta = std::string("perguntar ") + kPerguntaInstalar;
    const std::string proprio = "C:\\Users\\ana\\Downloads\\voq-pelumo.exe";
    // Refusing the question is a choice, so the flow ends with no error and no further call. A
    // failed install returns its error and does not open the browser. In the last case no question
    // is asked, so its ok value plays no part.
    const Caso casos[] = {
        {"recusou a pergunta", false, false, {}, {}, {}, {pergunta}},
        {"aceitou, instalação falhou",
         false,
         true,
         Erro("A instalação foi cancelada."),
         {},
         Erro("A instalação foi cancelada."),
         {pergunta, "pedir " + proprio}},
        {"aceitou e instalou", false, true, {}, {}, {}, {pergunta, "pedir " + proprio, "navegador " + kUrl}},
        {"instalado: direto ao navegador",
         true,
         false,
         {},
         Erro("sem navegador"),
         Erro("sem navegador"),
         {"navegador " + kUrl}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Falso f;
        f.comJanela = false;
        f.respostaPergunta = c.ok;
        f.erroPedido = c.erroPedido;
        f.erroNavegador = c.erroNavegador;
        // An agent answering with this version counts as installed, although the program runs from
        // the download folder.
        if (c.instalado) f.provas = {versao("2.0")};
        EXPECT_EQ(abrirJanela(f.sistema()), c.esperado);
        // Skips umaSo and novaJanela, which are recorded even when no window comes back.
        std::vector<std::string> depois(f.chamadas.begin() + 2, f.chamadas.end());
        EXPECT_EQ(depois, c.depois);
    }
}

TEST(Faixa, SemJanelaLugarEVigia) {
    {
        Falso f;
        f.comJanela = false;
        // Unlike the main window, the banner has no replacement for a missing window and reports
        // an error.
        EXPECT_EQ(abrirFaixa(f.sistema()), Erro("sem WebView2"));
    }
    // Probes: someone, fail, nobody, someone (resets), fail, nobody, fail -> the loop ends after
    // the seventh; one wait of 1 s before each probe.
    Falso f;
    f.nEsperasDuracao = 1000;
    // A failed probe and an answer with nobody controlling both count towards the end; someone in
    // control sets the count back to zero. Here it goes 0, 1, 2, 0, 1, 2, 3, and the third in a
    // row ends the banner. The eighth answer is there to show that it is not read.
    f.provas = {versao("2.0", "Ana"), Erro("x"), versao("2.0"),       versao("2.0", "Ana"), Erro("x"),
                versao("2.0"),        Erro("x"), versao("2.0", "Ana")};
    EXPECT_FALSE(abrirFaixa(f.sistema()));
    EXPECT_EQ(f.chamadas[1], "novaJanela VOQ Pelumo em uso 380x60");
    // At 144 DPI the banner is 380 × 1.5 = 570 by 56 × 1.5 = 84 with a margin of 12 × 1.5 = 18, so
    // x = 1920 - 570 - 18 = 1332 and y = 1040 - 84 - 18 = 938.
    EXPECT_EQ(f.chamadas[2], "fazerFaixa 1332,938 570x84");
    EXPECT_EQ(f.visor->registro, (std::vector<std::string>{"navegar " + kUrl + "#faixa", "terminar"}));
    EXPECT_EQ(f.nProvas, 7);
    // As many waits as probes, because the wait comes first.
    EXPECT_EQ(f.nEsperas, 7);
}

TEST(Geometria, JanelaEFaixaPorDpi) {
    struct Caso {
        unsigned dpi;
        Retangulo area;
        int l, a;         // main window client
        Retangulo faixa;  // banner
    };
    // Lengths scale by DPI / 96 and drop the fraction. The banner sits in the bottom right corner
    // of the work area, and the area's own origin is added: on the second monitor x = 1920 + 2560
    // - 570 - 18 = 3892 and y = 40 + 1400 - 84 - 18 = 1338.
    const Caso casos[] = {
        {96, {0, 0, 1920, 1040}, 440, 620, {1920 - 380 - 12, 1040 - 56 - 12, 380, 56}},
        {144, {0, 0, 1920, 1040}, 660, 930, {1920 - 570 - 18, 1040 - 84 - 18, 570, 84}},
        // A second monitor's work area to the right, below a top panel.
        {144, {1920, 40, 2560, 1400}, 660, 930, {1920 + 2560 - 570 - 18, 40 + 1400 - 84 - 18, 570, 84}},
        // 125 %: 380 × 1.25 = 475, 56 × 1.25 = 70, 12 × 1.25 = 15 (truncated from 15.0).
        {120, {0, 0, 1536, 824}, 550, 775, {1536 - 475 - 15, 824 - 70 - 15, 475, 70}},
        // 175 %: 12 × 1.75 = 21, 56 × 1.75 = 98, 380 × 1.75 = 665; the window 770 × 1085.
        {168, {0, 0, 2194, 1200}, 770, 1085, {2194 - 665 - 21, 1200 - 98 - 21, 665, 98}},
        // Below 96 counts as 96.
        {72, {0, 0, 1024, 768}, 440, 620, {1024 - 380 - 12, 768 - 56 - 12, 380, 56}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.dpi);
        EXPECT_EQ(escalar(kLarguraJanela, c.dpi), c.l);
        EXPECT_EQ(escalar(kAlturaJanela, c.dpi), c.a);
        EXPECT_EQ(lugarFaixa(c.area, c.dpi), c.faixa);
    }
    // 110 %: 12 × 1.1 = 13.2 truncates to 13; 56 × 1.1 = 61.6 to 61.
    EXPECT_EQ(lugarFaixa({0, 0, 1000, 1000}, 106), (Retangulo{1000 - 419 - 13, 1000 - 61 - 13, 419, 61}));
}

TEST(Pagina, ModoNoPrimeiroAtributo) {
    const std::string normal = paginaLocal("");
    const std::string abrindo = paginaLocal("abrindo");
    // The mode fills an empty attribute, so the page grows by exactly the 7 letters of "abrindo".
    EXPECT_EQ(abrindo.size(), normal.size() + 7);
    const size_t i = normal.find("data-modo=\"\"");
    ASSERT_NE(i, std::string::npos);
    EXPECT_EQ(abrindo.substr(0, i), normal.substr(0, i));
    // The empty attribute takes 12 characters and the filled one 12 + 7 = 19. Comparing the text
    // before and after it shows that nothing else in the page changed.
    EXPECT_EQ(abrindo.substr(i, 19), "data-modo=\"abrindo\"");
    EXPECT_EQ(abrindo.substr(i + 19), normal.substr(i + 12));
}

TEST(LerLocal, RespostasDoServidor) {
    const std::string corpo =
        R"({"versao":"2.0","id":"123456789","pc":"pc","online":true,"quem":["Ana","Beto"],"pedido":{"id":"p1","de":"Maria"},"controlando":"Ana"})";
    // The declared length counts the line break after the JSON, hence the + 1; the reader has to
    // accept that trailing blank.
    auto r = lerRespostaEstado("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(corpo.size() + 1) + "\r\n\r\n" + corpo + "\n");
    ASSERT_TRUE(r) << r.erro().texto();
    EXPECT_EQ(r->Versao, "2.0");
    EXPECT_EQ(r->ID, "123456789");
    EXPECT_TRUE(r->Online);
    EXPECT_EQ(r->Quem, (std::vector<std::string>{"Ana", "Beto"}));
    // A separate flag tells whether there is a request: true for an object, false for the null in
    // the chunked answer below.
    EXPECT_TRUE(r->TemPedido);
    EXPECT_EQ(r->PedidoDe, "Maria");
    EXPECT_EQ(r->Controlando, "Ana");

    // Chunked, member names in another case.
    auto c = lerRespostaEstado(
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
        "a\r\n{\"VERSAO\":\r\n"
        "14\r\n\"2.0\",\"pedido\":null}\r\n0\r\n\r\n");
    // Chunk sizes are hexadecimal: "a" is the 10 bytes up to the colon and "14" the 20 bytes after
    // it. The JSON is split between a name and its value, so the chunks must be joined before
    // parsing.
    ASSERT_TRUE(c) << c.erro().texto();
    EXPECT_EQ(c->Versao, "2.0");
    EXPECT_FALSE(c->TemPedido);

    struct Falha {
        std::string resposta, erro;
    };
    // A status other than 200 gives back the status line after the protocol, and 2000 must not
    // pass for 200 by its first digits. An answer is incomplete when the body is shorter than
    // declared, here 16 bytes of 40, or when the blank line that ends the headers is absent.
    const Falha falhas[] = {
        {"HTTP/1.1 421 Misdirected Request\r\nContent-Length: 15\r\n\r\nnão permitido\n",
         "421 Misdirected Request"},
        {"HTTP/1.1 2000 OK\r\n\r\n{}", "2000 OK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"versao\":\"2.0\"}",
         "resposta incompleta do programa"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2", "resposta incompleta do programa"},
    };
    for (const Falha& f : falhas) {
        auto e = lerRespostaEstado(f.resposta);
        ASSERT_FALSE(e) << f.resposta;
        EXPECT_EQ(e.erro().texto(), f.erro);
    }
    // Not JSON, wrong types: failures (whatever the decoder's words).
    for (const char* mau : {"<html>", R"({"versao":2})", R"({"quem":"Ana"})", R"({"online":"sim"})", "[]"}) {
        const std::string b = mau;
        // The declared length matches the body, so the refusal can come only from its content.
        EXPECT_FALSE(lerRespostaEstado("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                                       "\r\n\r\n" + b))
            << mau;
    }
}

}  // namespace
}  // namespace voq::local
