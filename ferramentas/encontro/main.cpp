// voq-encontro --porta N [--estado arquivo.json] [--pagina pasta] [--eco segundos]
// Prints the base URL ("http://localhost:PORT") as the first line of standard output once it
// listens, then serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "comum/log.h"
#include "encontro/servidor.h"

#ifndef VOQ_PAGINA_PADRAO
#define VOQ_PAGINA_PADRAO ""
#endif

namespace {

// Ends the process with status 2. Callers rely on it not returning: numero and valor have no error
// path of their own.
[[noreturn]] void uso(const std::string& problema) {
    std::cerr << "voq-encontro: " << problema << "\n"
              << "uso: voq-encontro --porta N [--estado arquivo.json] [--pagina pasta] [--eco segundos]\n"
                 "  --porta   porta TCP em 127.0.0.1 (0: uma livre; a URL sai na primeira linha)\n"
                 "  --estado  arquivo JSON onde PCs e aparelhos ficam guardados (sem ele: só memória)\n"
                 "  --pagina  pasta da página de controle servida em /\n"
                 "  --eco     intervalo, em segundos, das mensagens de vida para os PCs (padrão 20)\n";
    std::exit(2);
}

long numero(const std::string& texto, long min, long max, const char* opcao) {
    char* fim = nullptr;
    long v = std::strtol(texto.c_str(), &fim, 10);
    // *fim catches trailing characters, as in "80x". A number too long for long is clamped by
    // strtol to an extreme that lies outside the ranges used here, so it is refused too.
    if (texto.empty() || *fim != '\0' || v < min || v > max) uso(std::string("valor inválido para ") + opcao);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    voq::encontro::Opcoes op;
    op.pagina = VOQ_PAGINA_PADRAO;
    bool temPorta = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i onto the value, so the loop does not take it for an option; call it once per
        // option.
        auto valor = [&]() -> std::string {
            if (i + 1 >= argc) uso("falta o valor de " + a);
            return argv[++i];
        };
        if (a == "--porta") {
            op.porta = static_cast<uint16_t>(numero(valor(), 0, 65535, "--porta"));
            temPorta = true;
        } else if (a == "--estado") {
            op.estado = valor();
        } else if (a == "--pagina") {
            op.pagina = valor();
        } else if (a == "--eco") {
            op.eco = std::chrono::seconds(numero(valor(), 1, 60, "--eco"));
        } else {
            uso("opção desconhecida: " + a);
        }
    }
    if (!temPorta) uso("falta --porta");
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as not being a
    // folder.
    if (!op.pagina.empty() && !std::filesystem::is_directory(op.pagina, ec))
        uso("a pasta da página não existe: " + op.pagina.string());

    // Signals are taken by sigwait below; block them before the server thread starts so that it
    // inherits the mask.
    sigset_t sinais;
    sigemptyset(&sinais);
    sigaddset(&sinais, SIGINT);
    sigaddset(&sinais, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

    auto enc = voq::encontro::Encontro::iniciar(op);
    if (!enc) voq::fatal(enc.erro().texto());
    // iniciar returns once the socket is listening, so a program that reads this line can connect
    // at once. std::endl flushes it even into a pipe.
    std::cout << (*enc)->base() << std::endl;
    voq::logar("voq-encontro: ouvindo em " + (*enc)->base() +
               (op.pagina.empty() ? " (sem página)" : ", página em " + op.pagina.string()));

    int qual = 0;
    // The main thread sleeps here while the server works in its own thread. Returning from main
    // destroys enc, whose destructor stops and joins that thread.
    sigwait(&sinais, &qual);
    voq::logar("voq-encontro: parando");
    return 0;
}
