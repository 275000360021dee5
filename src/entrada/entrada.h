#pragma once
// Input injection for one remote session of mode "tela": the controller's pointer, button, wheel,
// key and typing commands become SendInput records, injected on whatever desktop receives input.
//
// Use from the engine:
//   auto e = novaEntrada();        // starts the input task; its monitor is the first of listarTelas
//   e->tela(x, y, l, a);           // "tela" command: the chosen monitor's rectangle
//   e->mandar(c);                  // every command whose kind is not "q", "rede" or "tela"
//   auto [fx, fy] = e->posicao();  // for "inicio"
//   e->fechar();                   // session end: queues "fim" and waits for the task's end

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "comum/contexto.h"
#include "comum/fila.h"
#include "comum/sinal.h"
#include "entrada/comando.h"
#include "plataforma/entrada.h"
#include "plataforma/telas.h"

namespace voq::entrada {

inline constexpr size_t kCapacidadeFilaEntrada = 512;

class Entrada {
  public:
    using Relogio = std::function<Prazo()>;

    // Prefer novaEntrada. `relogio` paces the desktop checks (steady clock when empty).
    Entrada(plataforma::Tela inicial, Relogio relogio);
    ~Entrada();  // fechar(), then joins the task
    Entrada(const Entrada&) = delete;
    Entrada& operator=(const Entrada&) = delete;

    // Replaces the monitor the controller's fractions refer to.
    void tela(int32_t x, int32_t y, int32_t l, int32_t a);
    plataforma::Tela telaAtual() const;

    // Queues a command. "m" only when there is room right now; others wait up to 1 s for room.
    // Dropped at once after the task has ended. True when queued.
    bool mandar(comando c);

    // Queues "fim" and waits until the input task has ended.
    void fechar();

    // The pointer as fractions of the current monitor, each in 0..1; (0.5, 0.5) with no monitor.
    std::pair<double, double> posicao() const;

    // Moves the pointer to fractions (x, y) of the current monitor. Runs on the input task.
    void mover(double x, double y);

    // Closed when the input task has ended.
    Sinal fim;

  private:
    void rodar();
    void checarMesa();
    void executar(const comando& c);
    void botao(const comando& c);
    void roda(const comando& c);
    void teclaCmd(const comando& c);
    void digitar(const std::string& texto);
    void soltarTudo();

    Fila<comando> fila_{kCapacidadeFilaEntrada};
    mutable std::mutex mu_;
    plataforma::Tela t_;  // guarded by mu_
    Relogio relogio_;

    // The input task's own state, touched only on its thread.
    std::set<std::string> teclasPresas_;
    bool botoesPresos_[3] = {false, false, false};
    plataforma::MesaH mesa_ = 0;  // the desktop the thread switched to, owned
    std::string nomeMesa_;
    plataforma::MesaH mesaOriginal_ = 0;
    std::optional<Prazo> ultimaChecagem_;

    std::thread fio_;  // last: starts after everything above exists
};

// Creates the session's Entrada with the first monitor of listarTelas (zeros when there is none)
// and starts its input task.
std::shared_ptr<Entrada> novaEntrada(Entrada::Relogio relogio = {});

// The desktop that currently receives input: handle (to be closed by the caller) and name.
plataforma::MesaAberta abrirMesa();
// Only the name ("Default", "Winlogon", ...; empty when it cannot be opened).
std::string mesaAtual();

}  // namespace voq::entrada
