// Replacing a file that may be a running program.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "comum/caminho.h"
#include "sistema/instalacao_passos.h"

namespace voq::sistema {

namespace fs = std::filesystem;

namespace {

Erro erroDe(const std::string& oque, const std::error_code& ec) {
    return Erro(oque + ": " + ec.message());
}

// The C library's text for the failure a stream just met (errno as the failing call left it).
Erro erroDoFluxo(const std::string& oque) {
    const int e = errno;
    return Erro(oque + ": " + (e ? std::generic_category().message(e) : std::string("falha de E/S")));
}

// Copies `origem` (open) into `destino` (created or emptied); the close is checked, since a full
// disk may only show when the last buffer goes out.
Erro copiarConteudo(std::ifstream& origem, const std::string& nomeOrigem, const std::string& destino) {
    errno = 0;
    std::ofstream out(caminho(destino), std::ios::binary | std::ios::trunc);
    if (!out) return erroDoFluxo("open " + destino);
    std::vector<char> buf(1 << 20);
    while (origem) {
        origem.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize n = origem.gcount();
        if (n > 0 && !out.write(buf.data(), n)) return erroDoFluxo("write " + destino);
    }
    if (origem.bad()) return erroDoFluxo("read " + nomeOrigem);
    out.close();
    if (!out) return erroDoFluxo("write " + destino);
    return {};
}

// Every file named alvo + ".velho" + anything; a file still in use simply stays.
void varrerVelhos(const fs::path& alvo) {
    std::error_code ec;
    const fs::path pasta = alvo.parent_path().empty() ? fs::path(".") : alvo.parent_path();
    const std::u8string prefixo = alvo.filename().u8string() + u8".velho";
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::u8string nome = it->path().filename().u8string();
        if (nome.size() >= prefixo.size() && nome.compare(0, prefixo.size(), prefixo) == 0) {
            std::error_code ignorado;
            fs::remove(it->path(), ignorado);
        }
    }
}

}  // namespace

Erro escreverArquivo(const std::string& c, std::string_view conteudo) {
    errno = 0;
    std::ofstream f(caminho(c), std::ios::binary | std::ios::trunc);
    if (!f) return erroDoFluxo("open " + c);
    if (!f.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size())))
        return erroDoFluxo("write " + c);
    f.close();
    if (!f) return erroDoFluxo("write " + c);
    return {};
}

Erro copiar(const std::string& origem, const std::string& alvo) {
    // 1.
    errno = 0;
    std::ifstream in(caminho(origem), std::ios::binary);
    if (!in) return erroDoFluxo("open " + origem);
    // 2. A failed copy takes its ".novo" with it.
    const std::string novo = alvo + ".novo";
    if (Erro e = copiarConteudo(in, origem, novo)) {
        std::error_code ignorado;
        fs::remove(caminho(novo), ignorado);
        return e;
    }
    // The copy keeps the source's permission bits (the execute bits on Linux).
    std::error_code ec;
    const auto perms = fs::status(caminho(origem), ec).permissions();
    if (!ec) fs::permissions(caminho(novo), perms, ec);
    // 3.
    varrerVelhos(caminho(alvo));
    // 4.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string velho = alvo + ".velho" + std::to_string(ns);
    // 5. A missing target is a first install.
    bool havia = true;
    fs::rename(caminho(alvo), caminho(velho), ec);
    if (ec) {
        std::error_code e2;
        if (fs::exists(caminho(alvo), e2) || e2) {
            std::error_code ignorado;
            fs::remove(caminho(novo), ignorado);
            return erroDe("rename " + alvo + " " + velho, ec);
        }
        havia = false;
    }
    // 6.
    fs::rename(caminho(novo), caminho(alvo), ec);
    if (ec) {
        std::error_code ignorado;
        if (havia) fs::rename(caminho(velho), caminho(alvo), ignorado);
        fs::remove(caminho(novo), ignorado);
        return erroDe("rename " + novo + " " + alvo, ec);
    }
    // 7. Fails while the old program still runs (Windows); a later copy sweeps it.
    if (havia) {
        std::error_code ignorado;
        fs::remove(caminho(velho), ignorado);
    }
    return {};
}

}  // namespace voq::sistema
