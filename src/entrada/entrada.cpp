#include "entrada/entrada.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "entrada/mesa.h"
#include "entrada/sistema.h"
#include "entrada/teclas.h"

namespace voq::entrada {

using namespace plataforma;
using namespace std::chrono_literals;

namespace {

constexpr auto kIntervaloMesa = 200ms;
constexpr auto kEsperaFila = 1s;
constexpr int32_t kRodaMax = 2400;

struct Botao {
    uint32_t desce, sobe;
};
constexpr Botao kBotoes[3] = {
    {kEsquerdoDesce, kEsquerdoSobe}, {kMeioDesce, kMeioSobe}, {kDireitoDesce, kDireitoSobe}};

entradaWin registroTecla(uint16_t codigo, bool solta) {
    entradaWin r;
    r.tipo = kTeclado;
    r.wScan = codigo & 0xFF;
    r.flags = kScanCode | ((codigo >> 8) == 0xE0 ? kEstendida : 0) | (solta ? kSolta : 0);
    return r;
}

entradaWin registroMouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t dados = 0) {
    entradaWin r;
    r.tipo = kMouse;
    r.dx = dx;
    r.dy = dy;
    r.mouseData = dados;
    r.flags = flags;
    return r;
}

void mandar1(const entradaWin& r) {
    sistema().mandar({r});
}

// Rounds half away from zero into int32, saturating: a stale monitor rectangle far outside the
// virtual screen must not turn into undefined behaviour.
int32_t arredondar(double v) {
    v = std::round(v);
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Limited to ±2400 and cut toward zero; NaN is 0.
int32_t quantiaRoda(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, double(-kRodaMax), double(kRodaMax)));
}

// The next code point of UTF-8 text; an invalid byte is U+FFFD and consumes one byte.
char32_t proximoCaractere(const std::string& s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    size_t n;
    char32_t cp, minimo;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, minimo = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, minimo = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, minimo = 0x10000;
    } else {
        i += 1;
        return 0xFFFD;
    }
    if (i + n > s.size()) {
        i += 1;
        return 0xFFFD;
    }
    for (size_t k = 1; k < n; k++) {
        if ((b(i + k) & 0xC0) != 0x80) {
            i += 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i += 1;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

void unidadeUnicode(std::vector<entradaWin>& v, uint16_t u) {
    entradaWin r;
    r.tipo = kTeclado;
    r.wScan = u;
    r.flags = kUnicode;
    v.push_back(r);
    r.flags = kUnicode | kSolta;
    v.push_back(r);
}

}  // namespace

Entrada::Entrada(Tela inicial, Relogio relogio)
    : t_(inicial),
      relogio_(relogio ? std::move(relogio) : Relogio([] { return std::chrono::steady_clock::now(); })),
      fio_([this] { rodar(); }) {}

Entrada::~Entrada() {
    fechar();
    if (fio_.joinable()) fio_.join();
}

void Entrada::tela(int32_t x, int32_t y, int32_t l, int32_t a) {
    std::lock_guard g(mu_);
    t_ = Tela{x, y, l, a};
}

Tela Entrada::telaAtual() const {
    std::lock_guard g(mu_);
    return t_;
}

bool Entrada::mandar(comando c) {
    if (fim.levantado()) return false;
    if (c.T == "m") return fila_.oferecer(std::move(c));
    return fila_.oferecerPor(std::move(c), kEsperaFila);
}

void Entrada::fechar() {
    comando c;
    c.T = "fim";
    mandar(std::move(c));
    // When even "fim" found no room for a whole second, closing the queue still ends the task once
    // it has worked through what is queued; waiting for "fim" alone could wait forever.
    fila_.fechar();
    fim.esperar();
}

std::pair<double, double> Entrada::posicao() const {
    const Ponto p = sistema().cursor().value_or(Ponto{});
    const Tela t = telaAtual();
    if (t.L == 0 || t.A == 0) return {0.5, 0.5};
    const double x = (double(p.x) - t.X) / t.L;
    const double y = (double(p.y) - t.Y) / t.A;
    return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

void Entrada::mover(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return;
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    const Tela t = telaAtual();
    const TelaVirtual v = sistema().telaVirtual();
    if (v.l < 2 || v.a < 2) return;
    // L - 1 and A - 1: x = 1 is the monitor's last pixel column, not one past it.
    const double px = (double(t.X) - v.x) + (double(t.L) - 1) * x;
    const double py = (double(t.Y) - v.y) + (double(t.A) - 1) * y;
    const int32_t dx = arredondar(px * 65535 / (double(v.l) - 1));
    const int32_t dy = arredondar(py * 65535 / (double(v.a) - 1));
    mandar1(registroMouse(kMover | kMesaVirtual | kAbsoluto, dx, dy));
}

void Entrada::rodar() {
    mesaOriginal_ = sistema().mesaDoFio();
    for (;;) {
        std::optional<comando> c = fila_.tirar(nullptr);
        if (!c) break;  // closed and drained
        checarMesa();
        if (c->T == "fim") break;
        executar(*c);
    }
    soltarTudo();
    fila_.fechar();
    // A thread's current desktop cannot be closed: go back to the one the thread started on first.
    if (mesa_) {
        if (mesaOriginal_) sistema().usarMesa(mesaOriginal_);
        sistema().fecharMesa(mesa_);
        mesa_ = 0;
    }
    fim.levantar();
}

void Entrada::checarMesa() {
    const Prazo agora = relogio_();
    if (ultimaChecagem_ && agora - *ultimaChecagem_ <= kIntervaloMesa) return;
    ultimaChecagem_ = agora;
    MesaAberta m = sistema().abrirMesa();
    if (!m.h) return;
    if (m.nome != nomeMesa_ && sistema().usarMesa(m.h)) {
        if (mesa_) sistema().fecharMesa(mesa_);
        mesa_ = m.h;
        nomeMesa_ = std::move(m.nome);
        return;
    }
    sistema().fecharMesa(m.h);
}

void Entrada::executar(const comando& c) {
    if (c.T == "m") {
        mover(c.X, c.Y);
    } else if (c.T == "b") {
        botao(c);
    } else if (c.T == "w") {
        roda(c);
    } else if (c.T == "k") {
        teclaCmd(c);
    } else if (c.T == "u") {
        digitar(c.Texto);
    } else if (c.T == "clip") {
        porClipboard(c.Texto);
    } else if (c.T == "soltar") {
        soltarTudo();
    } else if (c.T == "bloquear") {
        soltarTudo();
        bloquearPC();
    }
}

void Entrada::botao(const comando& c) {
    if (c.B < 0 || c.B > 2) return;
    // NaN != 0 as well, so a coordinate that is not a number goes to mover, which ignores it.
    if (c.X != 0 || c.Y != 0) mover(c.X, c.Y);
    botoesPresos_[c.B] = c.D;
    mandar1(registroMouse(c.D ? kBotoes[c.B].desce : kBotoes[c.B].sobe));
}

void Entrada::roda(const comando& c) {
    if (int32_t v = quantiaRoda(c.Y)) mandar1(registroMouse(kRoda, 0, 0, v));
    if (int32_t h = quantiaRoda(c.X)) mandar1(registroMouse(kRodaHorizontal, 0, 0, h));
}

void Entrada::teclaCmd(const comando& c) {
    const auto codigo = codigoDaTecla(c.K);
    if (!codigo) return;
    if (c.D)
        teclasPresas_.insert(c.K);
    else
        teclasPresas_.erase(c.K);
    mandar1(registroTecla(*codigo, !c.D));
}

void Entrada::digitar(const std::string& texto) {
    static const uint16_t tab = *codigoDaTecla("Tab");
    static const uint16_t enter = *codigoDaTecla("Enter");
    std::vector<entradaWin> v;
    for (size_t i = 0; i < texto.size();) {
        const char32_t cp = proximoCaractere(texto, i);
        if (cp == U'\r') continue;  // CR LF types one Enter
        if (cp == U'\t' || cp == U'\n') {
            const uint16_t codigo = cp == U'\t' ? tab : enter;
            v.push_back(registroTecla(codigo, false));
            v.push_back(registroTecla(codigo, true));
        } else if (cp >= 0x10000) {
            const char32_t u = cp - 0x10000;
            unidadeUnicode(v, static_cast<uint16_t>(0xD800 + (u >> 10)));
            unidadeUnicode(v, static_cast<uint16_t>(0xDC00 + (u & 0x3FF)));
        } else {
            unidadeUnicode(v, static_cast<uint16_t>(cp));
        }
    }
    // One call: nothing typed on the PC meanwhile can land in the middle of the text.
    if (!v.empty()) sistema().mandar(v);
}

void Entrada::soltarTudo() {
    for (const std::string& nome : teclasPresas_)
        mandar1(registroTecla(*codigoDaTecla(nome), true));
    teclasPresas_.clear();
    for (int b = 0; b < 3; b++) {
        if (!botoesPresos_[b]) continue;
        mandar1(registroMouse(kBotoes[b].sobe));
        botoesPresos_[b] = false;
    }
}

std::shared_ptr<Entrada> novaEntrada(Entrada::Relogio relogio) {
    const std::vector<Tela> telas = listarTelas();
    return std::make_shared<Entrada>(telas.empty() ? Tela{} : telas.front(), std::move(relogio));
}

MesaAberta abrirMesa() {
    return sistema().abrirMesa();
}

std::string mesaAtual() {
    MesaAberta m = abrirMesa();
    if (m.h) sistema().fecharMesa(m.h);
    return m.nome;
}

}  // namespace voq::entrada
