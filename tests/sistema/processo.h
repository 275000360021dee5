#pragma once
// Runs the built executable as a child process and captures what it writes.

#include <string>
#include <vector>

namespace voq::teste {

struct Saida {
    int codigo = -1;   // exit code, or -1 when killed
    std::string erro;  // standard error
};

// Runs `args` (args[0] is the program) with the extra environment entries ("NOME=valor"; "NOME="
// with nothing after the sign removes the variable), waiting at most `segundos`; a child still
// running then is killed and reported with code -1.
Saida rodar(const std::vector<std::string>& args, const std::vector<std::string>& ambiente = {},
            double segundos = 10);

std::string exe();  // path of voq-pelumo in the build tree

}  // namespace voq::teste
