#pragma once
// A fake operating system for desktop control: records every SendInput batch, plays the desktop,
// the monitors, the clipboard and the power calls.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "entrada/sistema.h"

namespace voq::plataforma {
// Readable failures.
inline void PrintTo(const entradaWin& r, std::ostream* o) {
    *o << "{tipo " << r.tipo << " dx " << r.dx << " dy " << r.dy << " dados " << r.mouseData << " flags 0x"
       << std::hex << r.flags << " scan 0x" << r.wScan << std::dec << "}";
}
}  // namespace voq::plataforma

namespace voq::teste {

using plataforma::entradaWin;

class SistemaFalso : public entrada::SistemaMesa {
  public:
    SistemaFalso() { entrada::trocarSistema(this); }
    ~SistemaFalso() override { entrada::trocarSistema(nullptr); }

    // --- input
    void mandar(const std::vector<entradaWin>& r) override {
        std::function<void()> gancho;
        {
            std::lock_guard g(mu);
            lotes.push_back(r);
            gancho = aoMandar;
        }
        if (gancho) gancho();
    }
    plataforma::TelaVirtual telaVirtual() override {
        std::lock_guard g(mu);
        return virtual_;
    }
    std::optional<plataforma::Ponto> cursor() override {
        std::lock_guard g(mu);
        return cursor_;
    }
    // Desktops: each open gives a new handle with the name currently set.
    plataforma::MesaAberta abrirMesa() override {
        std::lock_guard g(mu);
        aberturas++;
        if (nomeMesa.empty()) return {};
        const plataforma::MesaH h = proximaMesa++;
        abertas[h] = nomeMesa;
        return {h, nomeMesa};
    }
    plataforma::MesaH mesaDoFio() override { return 1; }
    bool usarMesa(plataforma::MesaH h) override {
        std::lock_guard g(mu);
        if (!aceitarMesa) return false;
        mesaEmUso = h;
        return true;
    }
    void fecharMesa(plataforma::MesaH h) override {
        std::lock_guard g(mu);
        abertas.erase(h);
    }

    std::vector<plataforma::Tela> telas() override {
        std::lock_guard g(mu);
        return telas_;
    }

    // --- clipboard: the text and a sequence number; every read is counted per number
    bool escreverClipboard(std::string_view t, const std::function<void()>& antes) override {
        antes();
        std::lock_guard g(mu);
        clip = std::string(t);
        escritas++;
        seq++;
        return true;
    }
    std::string lerClipboard() override {
        std::lock_guard g(mu);
        lidoAte = seq;
        cv.notify_all();
        return clip;
    }
    uint32_t sequenciaClipboard() override {
        std::lock_guard g(mu);
        consultas++;
        cv.notify_all();
        return seq;
    }
    // Copies on the PC and waits until a watcher has read this change.
    void copiar(const std::string& t) {
        std::unique_lock g(mu);
        clip = t;
        const uint32_t s = ++seq;
        cv.wait_for(g, std::chrono::seconds(30), [&] { return lidoAte >= s; });
    }

    // --- power
    struct acordada : plataforma::TelaAcordada {
        explicit acordada(SistemaFalso& f) : f(f) {
            std::lock_guard g(f.mu);
            f.vivas++;
        }
        ~acordada() override {
            std::lock_guard g(f.mu);
            f.vivas--;
        }
        void renovar() override {
            std::lock_guard g(f.mu);
            f.renovacoes++;
            f.cv.notify_all();
        }
        SistemaFalso& f;
    };
    std::unique_ptr<plataforma::TelaAcordada> acordarTela() override {
        return std::make_unique<acordada>(*this);
    }
    bool bloquear() override {
        std::lock_guard g(mu);
        bloqueios++;
        return bloqueioAceito;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<entradaWin>> lotes;
    std::function<void()> aoMandar;
    plataforma::TelaVirtual virtual_{0, 0, 1920, 1080};
    std::optional<plataforma::Ponto> cursor_ = plataforma::Ponto{0, 0};
    std::string nomeMesa = "Default";
    bool aceitarMesa = true;
    int aberturas = 0;
    plataforma::MesaH proximaMesa = 100;
    plataforma::MesaH mesaEmUso = 0;
    std::map<plataforma::MesaH, std::string> abertas;
    std::vector<plataforma::Tela> telas_;
    std::string clip;
    uint32_t seq = 7;
    uint32_t lidoAte = 0;
    int consultas = 0;
    int escritas = 0;
    int vivas = 0;
    int renovacoes = 0;
    int bloqueios = 0;
    bool bloqueioAceito = true;
};

}  // namespace voq::teste
