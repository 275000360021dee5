#pragma once
// The local page server: the embedded control page and the JSON interface that the window
// processes read on 127.0.0.1 (Agente::servirJanela, defined in servidor.cpp).

#include <string>
#include <vector>

#include "central/agente.h"
#include "comum/json.h"

namespace voq {

// The record that the page polls at "/estado". Every member is always written, in this order.
struct estadoLocal {
    std::string Versao;              // "versao": the program's version constant
    std::string ID;                  // "id": the PC number, "" before registration
    std::string PC;                  // "pc": the computer's host name
    bool Online = false;             // "online": the rendezvous connection is up
    std::vector<std::string> Quem;   // "quem": device names in list order; [] without a list
    bool TemPedido = false;          // "pedido" is null unless set
    std::string PedidoID, PedidoDe;  // "pedido": {"id", "de"} of a request younger than 300 s
    std::string Controlando;         // "controlando": names of the sessions with a mode, ", "-joined
};

// Builds the record from the agent and its store. Takes Estado::mu only to copy the PC number and
// the list reference, then Agente::mu for the rest; the two are never held together.
struct estadoLocal estadoLocal(Agente& ag);

Json estadoLocalParaJson(const struct estadoLocal& e);

}  // namespace voq
