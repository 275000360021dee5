#pragma once
// Opening one of the program's windows from the agent.

#include <string>

namespace voq::plataforma {

// Starts this executable with `palavra` as its only argument ("janela", "faixa") in the
// interactive user's session and does not wait for it or watch it. Every failure is ignored:
// the caller has nobody to tell.
void abrirJanelaNaSessao(const std::string& palavra);

}  // namespace voq::plataforma
