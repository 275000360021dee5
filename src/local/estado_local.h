#pragma once
// The state record shared by the page server (which builds it) and the window processes (which
// read it back from "/estado").

#include <string>
#include <vector>

namespace voq::local {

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

}  // namespace voq::local
