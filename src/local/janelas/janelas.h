#pragma once
// The two window processes the person at the PC sees: the main window (`janela`) and the banner
// shown while the PC is controlled (`faixa`), both hosting the embedded page and reading the
// agent's state from the local page server on 127.0.0.1:7820.
//
// The flows are written against `Sistema`, the few things they need of the operating system, so
// that every decision (installed or not, which screen, how many probes, when the banner ends) runs
// the same with fakes in the tests and with the real platform in the program.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "comum/contexto.h"
#include "comum/erro.h"
#include "local/estado_local.h"
#include "plataforma/janela.h"

namespace voq::local {

inline constexpr const char* kTituloJanela = "VOQ Pelumo";
inline constexpr const char* kTituloFaixa = "VOQ Pelumo em uso";
inline constexpr const char* kMutexJanela = "VOQPelumoJanela";
inline constexpr const char* kMutexFaixa = "VOQPelumoFaixa";
inline constexpr const char* kSemWebView2 = "sem WebView2";
inline constexpr const char* kPerguntaInstalar =
    "Instalar o VOQ Pelumo neste PC?\n\nDepois de instalar, aparece um número. Só quem você autorizar aqui "
    "na "
    "tela consegue ver e controlar o computador.";
inline constexpr const char* kNaoRespondeu =
    "Instalou, mas o programa não respondeu. Reinicie o PC e abra de novo.";

// Logical sizes, scaled by the DPI.
inline constexpr int kLarguraJanela = 440, kAlturaJanela = 620;
inline constexpr int kLarguraFaixaCriada = 380, kAlturaFaixaCriada = 60;
inline constexpr int kLarguraFaixa = 380, kAlturaFaixa = 56, kMargemFaixa = 12;

// Probes of the flows: counts and the waits after a failure.
inline constexpr int kProvasAbrindo = 60;
inline constexpr int kProvasInstalou = 40;
inline constexpr std::chrono::milliseconds kEsperaProva{500};
inline constexpr std::chrono::milliseconds kIntervaloFaixa{1000};
inline constexpr int kFalhasFaixa = 3;
inline constexpr std::chrono::milliseconds kPrazoLerLocal{2000};

// --- geometry (pure)

// v × dpi / 96 in integer arithmetic, a DPI below 96 counted as 96 (the main window's size).
int escalar(int v, unsigned dpi);
// The banner's rectangle: 380 × 56 with 12 px margins from the work area's right and bottom
// edges, each scaled by dpi / 96 as a real number and truncated.
plataforma::Retangulo lugarFaixa(const plataforma::Retangulo& area, unsigned dpi);

// --- the page and the agent's state

// "http://127.0.0.1:7820/": the window processes always use the default port.
std::string urlLocal();
// The embedded page with its first `data-modo=""` set to `modo`.
std::string paginaLocal(const std::string& modo);
// An HTTP/1.1 answer to GET "/estado" decoded: status 200 and a JSON body, else the status line's
// text ("421 Misdirected Request") or the decoder's error.
Resultado<estadoLocal> lerRespostaEstado(const std::string& resposta);
// GET "/estado" on the local page server within 2 s overall.
Resultado<estadoLocal> lerLocal();

// The installed program: the program folder joined with the executable's name.
std::string exeInstalado();
// Paths compared without regard to letter case (ASCII letters), as Windows names files.
bool mesmoCaminho(const std::string& a, const std::string& b);

// Asks for the installation of the program at `exe` and waits for its result (elevation, then the
// installer's result file); the error is what the install screen shows.
using PedirInstalacao = std::function<Erro(const std::string& exe)>;

struct Sistema {
    std::function<bool(const std::string& nome, const std::string& titulo)> umaSo;
    std::function<std::string()> caminhoProprio;
    std::function<std::string()> exeInstalado;
    std::function<bool(const std::string& caminho)> existe;
    std::function<Resultado<estadoLocal>()> lerLocal;
    std::function<std::unique_ptr<plataforma::Visor>(const std::string& titulo, int l, int a)> novaJanela;
    std::function<unsigned()> dpiDoSistema;
    // The banner's restyling and placement on the real window.
    std::function<plataforma::Retangulo(plataforma::Visor&)> areaDeTrabalho;
    std::function<unsigned(plataforma::Visor&)> dpiDaJanela;
    std::function<void(plataforma::Visor&, const plataforma::Retangulo&)> fazerFaixa;
    std::function<bool(const std::string& texto)> perguntar;
    std::function<Erro(const std::string& url)> abrirNoNavegador;
    PedirInstalacao pedirInstalacao;
    // Waits `d` or until `fim` ends; true when the whole time passed.
    std::function<bool(const Ctx& fim, std::chrono::milliseconds d)> dormir;
};

// The real system, with `pedir` as the installation request.
Sistema sistemaReal(PedirInstalacao pedir);

// The `janela` role: single instance, installed detection, the opening or install screen, then the
// local page. Without a page control, the message-box and browser fallback.
Erro abrirJanela(const Sistema& s);
// The `faixa` role: "sem WebView2" when no window can be created.
Erro abrirFaixa(const Sistema& s);
// A window role as the entry point runs it: an error goes to a message box with the error icon
// and gives exit code 1; success gives 0.
int rodarPapel(Erro (*papel)(const Sistema&), PedirInstalacao pedir);

// The fallback without a page control.
Erro semJanelaPropria(const Sistema& s, bool instalado, const std::string& exe);

}  // namespace voq::local
