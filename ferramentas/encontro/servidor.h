#pragma once
// voq-encontro: the reference rendezvous server for development and tests. Plain HTTP on
// 127.0.0.1 only. It registers PCs ("/pc/novo"), holds their WebSockets ("/pc"), serves the
// controller page ("/") and the controllers' WebSocket ("/controle"), and relays between them.
// The controller protocol is described in README.md beside this file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "comum/erro.h"

namespace voq::encontro {

struct Opcoes {
    uint16_t porta = 0;                    // 0: any free port (see Encontro::porta)
    std::filesystem::path estado;          // JSON file of the registry; empty: memory only
    std::filesystem::path pagina;          // folder served at "/"; empty: no page
    std::chrono::milliseconds eco{20000};  // period of {"t":"eco"} to each PC (it needs one every 70 s)
};

class Encontro {
  public:
    // Loads the state, binds 127.0.0.1:porta and starts serving on a thread of its own.
    static Resultado<std::unique_ptr<Encontro>> iniciar(const Opcoes& opcoes);
    ~Encontro();  // stops serving and joins the thread

    uint16_t porta() const { return porta_; }
    std::string base() const { return "http://localhost:" + std::to_string(porta_); }

    struct Nucleo;  // the network side, in servidor.cpp

  private:
    Encontro() = default;
    std::unique_ptr<Nucleo> n_;
    std::thread fio_;
    uint16_t porta_ = 0;
};

}  // namespace voq::encontro
