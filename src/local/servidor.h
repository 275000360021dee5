#pragma once
// The local page server: the embedded control page and the JSON interface that the window
// processes read on 127.0.0.1 (Agente::servirJanela, defined in servidor.cpp).

#include <string>
#include <vector>

#include "central/agente.h"
#include "comum/json.h"
#include "local/estado_local.h"

namespace voq {

// Builds the record from the agent and its store. Takes Estado::mu only to copy the PC number and
// the list reference, then Agente::mu for the rest; the two are never held together.
struct estadoLocal estadoLocal(Agente& ag);

Json estadoLocalParaJson(const struct estadoLocal& e);

}  // namespace voq
