#include <memory>
#include <mutex>
#include <thread>

#include "comum/log.h"
#include "comum/sinal.h"
#include "entrada/mesa.h"
#include "entrada/sistema.h"

namespace voq::entrada {

using namespace plataforma;

namespace {

// Sessions overlap: the second one connects before the first one's video loop has returned. So
// the "on" calls are counted and one keep-awake task serves them all; it starts with the first
// unmatched "on" and the last "off" ends it and waits for it.
struct TelaLigada {
    std::mutex mu;
    int pedidos = 0;             // guarded by mu: unmatched "on" calls
    std::shared_ptr<Sinal> fim;  // guarded by mu: the running task's end signal
    std::thread tarefa;          // guarded by mu

    ~TelaLigada() {  // process exit with a session still connected
        if (fim) fim->levantar();
        if (tarefa.joinable()) tarefa.join();
    }
};

TelaLigada& estado() {
    static TelaLigada e;
    return e;
}

}  // namespace

void manterTelaLigada(bool ligar, Duracao intervalo) {
    TelaLigada& e = estado();
    std::thread acabada;
    {
        std::lock_guard g(e.mu);
        if (ligar) {
            if (++e.pedidos == 1) {
                e.fim = std::make_shared<Sinal>();
                e.tarefa = std::thread([fim = e.fim, intervalo] {
                    std::unique_ptr<TelaAcordada> acordada = sistema().acordarTela();
                    do {
                        if (acordada) acordada->renovar();
                    } while (!fim->esperarPor(intervalo));
                });
            }
        } else {
            if (e.pedidos == 0) return;
            if (--e.pedidos == 0) {
                e.fim->levantar();
                e.fim.reset();
                acabada = std::move(e.tarefa);
            }
        }
    }
    if (ligar) {
        // A one-pixel nudge right and back counts as user input and wakes a display that is
        // already dark; every session that connects gives one.
        entradaWin r;
        r.tipo = kMouse;
        r.flags = kMover;
        r.dx = 1;
        entradaWin volta = r;
        volta.dx = -1;
        sistema().mandar({r, volta});
    }
    if (acabada.joinable()) acabada.join();
}

void bloquearPC() {
    if (!sistema().bloquear()) logar("bloquear: o Windows recusou");
}

}  // namespace voq::entrada
