#include "midia/video.h"

#include <algorithm>
#include <thread>

#include "comum/log.h"
#include "comum/sinal.h"
#include "comum/tarefas.h"

namespace voq::midia {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex muCodificador;
int codificadorEscolhido = 0;  // guarded by muCodificador
// guarded by muCodificador: raised when the probe of sondarCodificadores ends; null while none
// has started.
std::shared_ptr<Sinal> sondagem;

// Waits while a probe of the encoders runs (or until ctx ends).
void esperarSondagem(const Ctx& ctx) {
    std::shared_ptr<Sinal> s;
    {
        std::lock_guard l(muCodificador);
        s = sondagem;
    }
    if (s) s->esperar(ctx);
}

std::string aparado(const std::string& s) {
    const char* brancos = " \t\n\v\f\r";
    const size_t ini = s.find_first_not_of(brancos);
    if (ini == std::string::npos) return "";
    return s.substr(ini, s.find_last_not_of(brancos) - ini + 1);
}

long long msDesde(Clock::time_point t, Clock::time_point agora) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(agora - t).count();
}

}  // namespace

int codificadorAtual() {
    std::lock_guard l(muCodificador);
    return codificadorEscolhido;
}

void escolherCodificador(int i) {
    std::lock_guard l(muCodificador);
    codificadorEscolhido = i;
}

int Video::Ambiente::fiosPadrao() {
    // Half the cores, at most 4: enough for 1080p60 with libx264 "ultrafast", and the rest of the
    // machine (the session itself, the user's work) keeps its share.
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n / 2, 1u, 4u));
}

Video::Video(std::shared_ptr<Saida> t) : trilha(std::move(t)) {}

ajuste Video::atual() const {
    std::lock_guard l(mu_);
    return a_;
}

int Video::esperaAtual() const {
    std::lock_guard l(mu_);
    return espera_;
}

void Video::mexer(const Mudanca& f) {
    bool reiniciar;
    {
        std::lock_guard l(mu_);
        const ajuste antes = a_;
        f(a_);
        trocado_ = relogio();
        ajuste semAuto = a_;
        semAuto.automatico = antes.automatico;
        reiniciar = !(semAuto == antes);
    }
    // Never waits: a pending message already asks for the restart this change needs.
    if (reiniciar) mudou.oferecer(Vazio{});
}

void Video::qualidade(int q, int alt, int fps) {
    mexer([q, alt, fps](ajuste& a) {
        a.automatico = q == 0;
        if (q != 0) a.kbps = std::clamp(q, 500, 40000);
        if (alt == 0) {
            a.alt = 0;
        } else {
            const int h = std::clamp(alt, 360, 2160);
            a.alt = h - h % 2;
        }
        a.fps = fps <= 0 ? 60 : std::clamp(fps, 10, 60);
    });
}

void Video::tela(int n) {
    mexer([n](ajuste& a) { a.tela = n; });
}

void Video::rede(double perda, double rtt) {
    int novo = 0;
    {
        std::lock_guard l(mu_);
        // 1.
        if (!a_.automatico) return;
        if (trocado_ && relogio() - *trocado_ < tempos.segurar) return;
        // 2. NaN fails both comparisons, so a report without numbers counts as good.
        if (perda > 0.05 || rtt > 0.6) {
            ++ruins_;
            bons_ = 0;
        } else {
            ruins_ = 0;
            ++bons_;
        }
        // 3. A bitrate between two steps counts as the higher one.
        int i = 0;
        while (i < 5 && degraus[i] < a_.kbps)
            ++i;
        // 4.
        int c = i;
        if (ruins_ >= 2 && i >= 1) {
            c = i - 1;
            espera_ = std::min(espera_ * 2, 80);
        } else if (bons_ >= espera_ && i < 5 && perda < 0.01) {
            c = i + 1;
        }
        if (c == i) return;
        // 5.
        ruins_ = 0;
        bons_ = 0;
        novo = degraus[c];
    }
    mexer([novo](ajuste& a) { a.kbps = novo; });
}

std::vector<std::string> Video::argumentos(const ajuste& a, int cod, int porta, OrigemRtp origem) const {
    if (ambiente.telaX.empty()) return argsVideo(a.kbps, a.alt, a.fps, a.tela, cod, porta, origem);
    CapturaX11 x;
    x.tela = ambiente.telaX;
    x.fios = ambiente.fios;
    if (ambiente.telas) {
        const std::vector<RetanguloTela> lista = ambiente.telas();
        if (a.tela >= 0 && a.tela < static_cast<int>(lista.size())) {
            const RetanguloTela& r = lista[a.tela];
            x.X = r.X;
            x.Y = r.Y;
            x.L = r.L;
            x.A = r.A;
        }
    }
    return argsVideoX11(a.kbps, a.alt, a.fps, cod, porta, x, origem);
}

void Video::rodar(const Ctx& ctx) {
    // 1.
    auto aberto = novoRepasse(trilha, 90000);
    if (!aberto) {
        logar("vídeo: " + aberto.erro().texto());
        return;
    }
    repasse& rep = **aberto;
    rep.usarEspera(tempos.leitura);
    std::vector<uint8_t> buf(2048);
    // The capture source's name in FFmpeg's messages: an error that names it is the screen's
    // fault, not the encoder's.
    const char* fonte = ambiente.telaX.empty() ? "ddagrab" : "x11grab";

    // 2.
    while (!ctx->cancelado()) {
        // 3.
        mudou.tentarTirar();
        const ajuste a = atual();
        esperarSondagem(ctx);
        const int cod = codificadorAtual();
        const std::string nome(codificadores()[std::clamp(cod, 0, 3)].nome);
        const std::string d = ambiente.mesaAtual();
        auto erros = std::make_shared<limitado>();

        // 4.
        const std::string programa = ambiente.programa.empty() ? ffmpegExe() : ambiente.programa;
        // Each encoder sends from ports of its own; the relay takes packets from those alone.
        auto origem = rep.novaOrigem();
        if (!origem) {
            logar("vídeo: " + origem.erro().texto());
            dormir(ctx, tempos.reabrir);
            continue;
        }
        auto aberta = ambiente.abrirNaMesa(d, programa, argumentos(a, cod, rep.porta(), *origem),
                                           [erros](std::string_view p) { erros->escrever(p); });
        if (!aberta) {
            logar("vídeo: " + aberta.erro().texto());
            dormir(ctx, tempos.reabrir);
            continue;
        }
        plataforma::naMesa& ffmpeg = *aberta;

        // 5.
        const auto s = relogio();
        auto ultimoPacote = s;
        auto ultimaChecagem = s;
        bool viuImagem = false;

        // 6.
        while (!mudou.tentarTirar() && !ctx->cancelado() && !ffmpeg.fim().levantado()) {
            // 7.
            if (rep.um(buf)) {
                if (relogio() - ultimoPacote > tempos.silencio) break;
            } else {
                const auto agora = relogio();
                if (!viuImagem)
                    logar("vídeo: imagem de " + d + " em " + std::to_string(msDesde(s, agora)) + " ms");
                ultimoPacote = agora;
                viuImagem = true;
            }
            // 8.
            if (relogio() - ultimaChecagem > tempos.checarMesa) {
                ultimaChecagem = relogio();
                const std::string e = ambiente.mesaAtual();
                if (!e.empty() && e != d) {
                    logar("vídeo: tela mudou de " + d + " para " + e);
                    break;
                }
            }
        }

        // 9. The error output is complete only once matar has returned.
        ffmpeg.matar();
        rep.esvaziar();

        // 10.
        if (!viuImagem && !ctx->cancelado()) {
            const std::string texto = aparado(erros->texto());
            logar("vídeo: " + nome + " não gerou imagem: " + texto);
            if (relogio() - s < tempos.trocaCodificador && texto.find(nome) != std::string::npos &&
                texto.find(fonte) == std::string::npos) {
                escolherCodificador((cod + 1) % 4);
            }
            dormir(ctx, tempos.semImagem);
        }
    }
    rep.fechar();
}

}  // namespace voq::midia

namespace voq::midia {

std::vector<std::string> argsSonda(int cod) {
    const Codificador& c = codificadores()[static_cast<size_t>(std::clamp(cod, 0, 3))];
    std::vector<std::string> a = {"-hide_banner", "-nostdin",
                                  "-loglevel",    "error",
                                  "-f",           "lavfi",
                                  "-i",           "color=c=black:s=640x360:r=30",
                                  "-frames:v",    "2",
                                  "-vf",          c.nome == "libx264" ? "format=yuv420p" : "format=nv12",
                                  "-c:v",         std::string(c.nome)};
    for (std::string_view o : c.opcoes)
        a.emplace_back(o);
    a.insert(a.end(), {"-b:v", "1000k", "-f", "null", "-"});
    return a;
}

void sondarCodificadores(const Ctx& ctx, const AmbienteSonda& amb) {
    auto fim = std::make_shared<Sinal>();
    {
        std::lock_guard l(muCodificador);
        sondagem = fim;
    }
    AoSair levantar{[fim] { fim->levantar(); }};

    const std::string programa = amb.programa.empty() ? ffmpegExe() : amb.programa;
    const auto inicio = Clock::now();
    const int ultimo = static_cast<int>(codificadores().size()) - 1;
    int cod = codificadorAtual();
    for (; cod < ultimo && !ctx->cancelado(); ++cod) {
        const std::string nome(codificadores()[static_cast<size_t>(cod)].nome);
        auto erros = std::make_shared<limitado>();
        auto aberta = amb.abrirNaMesa("", programa, argsSonda(cod),
                                      [erros](std::string_view p) { erros->escrever(p); });
        if (!aberta) {
            logar("vídeo: " + aberta.erro().texto());
            return;
        }
        // Waits for the end, the limit or the agent's end, whichever comes first.
        auto limite = ctx->comPrazo(amb.limite);
        const bool terminou = aberta->fim().esperar(limite);
        aberta->matar();
        const std::string texto = aparado(erros->texto());
        if (terminou && texto.empty()) break;
        if (!terminou || texto.find(nome) == std::string::npos) {
            if (!ctx->cancelado()) logar("vídeo: teste de " + nome + " sem resposta clara: " + texto);
            return;
        }
        logar("vídeo: " + nome + " não serve aqui: " + texto);
        escolherCodificador(cod + 1);
    }
    logar("vídeo: codificador " + std::string(codificadores()[static_cast<size_t>(codificadorAtual())].nome) +
          " (" + std::to_string(msDesde(inicio, Clock::now())) + " ms)");
}

}  // namespace voq::midia
