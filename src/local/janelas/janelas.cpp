#include "local/janelas/janelas.h"

#include <cctype>
#include <thread>

#include "comum/config.h"
#include "comum/json.h"
#include "plataforma/janela.h"
#include "plataforma/sistema.h"

namespace voq::local {

using plataforma::Retangulo;
using plataforma::Visor;

int escalar(int v, unsigned dpi) {
    if (dpi < 96) dpi = 96;
    return static_cast<int>(static_cast<long long>(v) * dpi / 96);
}

Retangulo lugarFaixa(const Retangulo& area, unsigned dpi) {
    const double escala = (dpi < 96 ? 96 : dpi) / 96.0;
    const int l = static_cast<int>(kLarguraFaixa * escala);
    const int a = static_cast<int>(kAlturaFaixa * escala);
    const int m = static_cast<int>(kMargemFaixa * escala);
    return {area.x + area.l - l - m, area.y + area.a - a - m, l, a};
}

std::string urlLocal() {
    return std::string("http://127.0.0.1:") + config::kPortaPadrao + "/";
}

bool mesmoCaminho(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

namespace {

// The main window's waiting task and the install task run beside the loop; they end when the loop
// ends (the context is cancelled) and are joined before the window goes.
struct Tarefas {
    Ctx fim = Contexto::raiz();
    std::vector<std::thread> fios;
    ~Tarefas() {
        fim->cancelar();
        for (auto& f : fios)
            if (f.joinable()) f.join();
    }
};

constexpr const char* kSemInstalador = "esta função ainda não existe nesta versão do programa";

Erro pedir(const Sistema& s, const std::string& exe) {
    return s.pedirInstalacao ? s.pedirInstalacao(exe) : Erro(kSemInstalador);
}

std::string textoJson(const std::string& s) {
    return compacto(Json(s));
}

// 5. Installed: probe while the agent starts, then the local page whatever the probes said.
void esperarAgente(const Sistema& s, Visor& v, const Ctx& fim) {
    for (int i = 0; i < kProvasAbrindo && !fim->cancelado(); i++) {
        if (s.lerLocal()) break;
        if (!s.dormir(fim, kEsperaProva)) return;
    }
    if (fim->cancelado()) return;
    v.noFio([&v] { v.navegar(urlLocal()); });
}

// voqInstalar's task: the request, then up to 40 probes for the new agent.
void instalar(const Sistema& s, Visor& v, const Ctx& fim, const std::string& exe) {
    Erro e = pedir(s, exe);
    if (e) {
        v.noFio([&v, js = "instalou(" + textoJson(e.texto()) + ")"] { v.avaliar(js); });
        return;
    }
    for (int i = 0; i < kProvasInstalou; i++) {
        auto r = s.lerLocal();
        if (r && r->Versao == config::kVersao) {
            v.noFio([&v] { v.navegar(urlLocal()); });
            return;
        }
        if (!s.dormir(fim, kEsperaProva)) return;
    }
    v.noFio([&v, js = "instalou(" + textoJson(kNaoRespondeu) + ")"] { v.avaliar(js); });
}

}  // namespace

Erro semJanelaPropria(const Sistema& s, bool instalado, const std::string& exe) {
    if (!instalado) {
        if (!s.perguntar(kPerguntaInstalar)) return {};
        if (Erro e = pedir(s, exe)) return e;
    }
    return s.abrirNoNavegador(urlLocal());
}

Erro abrirJanela(const Sistema& s) {
    // 1. One main window per session.
    if (!s.umaSo(kMutexJanela, kTituloJanela)) return {};

    // 2. Installed: this is the installed copy, or an agent of this version answers.
    const std::string exe = s.caminhoProprio();
    const std::string instalado = s.exeInstalado();
    auto prova = s.lerLocal();
    const bool estaInstalado = mesmoCaminho(exe, instalado) || (prova && prova->Versao == config::kVersao);

    // 3. No page control: message boxes and the browser.
    auto v = s.novaJanela(kTituloJanela, kLarguraJanela, kAlturaJanela);
    if (!v) return semJanelaPropria(s, estaInstalado, exe);

    // 4. Fixed size. The tasks are joined before the window is destroyed.
    const unsigned dpi = s.dpiDoSistema();
    v->fixarTamanho(escalar(kLarguraJanela, dpi), escalar(kAlturaJanela, dpi));
    {
        Tarefas t;
        if (estaInstalado) {
            // 5. The opening screen while the agent starts.
            t.fios.emplace_back([&s, &v, fim = t.fim] { esperarAgente(s, *v, fim); });
            v->carregarTexto(paginaLocal("abrindo"));
        } else {
            // 6. The install screen; the button's task never touches the window itself. A second
            //    press while one runs is not possible: the page disables the button until
            //    `instalou` answers.
            Visor* pv = v.get();
            Tarefas* pt = &t;
            v->ligar("voqInstalar", [&s, pv, pt, exe] {
                pt->fios.emplace_back([&s, pv, fim = pt->fim, exe] { instalar(s, *pv, fim, exe); });
            });
            v->carregarTexto(paginaLocal(s.existe(instalado) ? "atualizar" : "instalar"));
        }
        v->rodar();
    }
    return {};
}

Erro abrirFaixa(const Sistema& s) {
    // 1-2.
    if (!s.umaSo(kMutexFaixa, kTituloFaixa)) return {};
    auto v = s.novaJanela(kTituloFaixa, kLarguraFaixaCriada, kAlturaFaixaCriada);
    if (!v) return Erro(kSemWebView2);

    // 3-4. Restyled and placed at the work area's bottom-right corner.
    s.fazerFaixa(*v, lugarFaixa(s.areaDeTrabalho(*v), s.dpiDaJanela(*v)));
    // 5.
    v->navegar(urlLocal() + "#faixa");

    // 6-7. The watcher ends the loop after three probes in a row that fail or show nobody.
    Ctx fim = Contexto::raiz();
    std::thread vigia([&s, &v, fim] {
        int seguidas = 0;
        while (s.dormir(fim, kIntervaloFaixa)) {
            auto r = s.lerLocal();
            if (r && !r->Controlando.empty())
                seguidas = 0;
            else if (++seguidas >= kFalhasFaixa) {
                v->terminar();
                return;
            }
        }
    });
    v->rodar();
    fim->cancelar();
    vigia.join();
    return {};
}

}  // namespace voq::local
