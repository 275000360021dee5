#pragma once
// The process-wide logger. Each line: local date "YYYY/MM/DD", a blank, local time "HH:MM:SS", a
// blank, the message, a line feed. A line is written with one write under a lock, so lines from
// several threads never interleave. Output goes to standard error until redirected.

#include <cstdio>

#include <string>
#include <string_view>
#include "comum/erro.h"

namespace voq {

void logar(std::string_view mensagem);

// Writes the line and ends the process with exit code 1.
[[noreturn]] void fatal(std::string_view mensagem);

// Sends every later line to `destino` (which stays open for the life of the process).
void redirecionarLog(std::FILE* destino);

// Runs a long-lived task's body; whatever it throws is logged as "<tarefa>: <error>" and swallowed,
// so that one task's failure (a library constructor that throws when descriptors or memory run
// out, say) never ends the process. Returns false when the body threw.
template <class F>
bool protegido(std::string_view tarefa, F&& corpo) {
    try {
        corpo();
        return true;
    } catch (...) {
        std::string linha(tarefa);
        linha += ": ";
        linha += textoDaExcecao(std::current_exception());
        logar(linha);
        return false;
    }
}

// Makes an exception that nothing caught (and any other call of std::terminate) leave one line
// in the log, with the exception's type and text, before the process aborts: a crash in the field
// then leaves its reason behind. Call once, early in main.
void registrarTerminoNoLog();

// The prefix for a given moment, e.g. "2026/12/30 05:41:35 ".
std::string prefixoLog();

}  // namespace voq
