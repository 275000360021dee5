#pragma once
// Whole-file reads and writes for the tests, and the test data of tests/dados. A path given as
// text is UTF-8 (comum/caminho.h), also on Windows, where a narrow path would go through the
// system's code page.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "comum/caminho.h"

namespace voq::teste {

// The whole file; empty when it cannot be read.
inline std::string lerTudo(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string lerTudo(const std::string& utf8) {
    return lerTudo(caminho(utf8));
}
inline std::string lerTudo(const char* utf8) {
    return lerTudo(caminho(utf8));
}

// Replaces the file's content (creates it when missing).
inline void gravar(const std::filesystem::path& p, std::string_view conteudo) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
}
inline void gravar(const std::string& utf8, std::string_view conteudo) {
    gravar(caminho(utf8), conteudo);
}
inline void gravar(const char* utf8, std::string_view conteudo) {
    gravar(caminho(utf8), conteudo);
}

// A file of tests/dados (its README says how each was made), by its path below that folder.
inline std::filesystem::path fixture(std::string_view relativo) {
    return std::filesystem::path(VOQ_FIXTURES) / caminho(std::string(relativo));
}

// Its content; a missing or unreadable file fails the test that asked for it.
inline std::string lerFixture(std::string_view relativo) {
    const std::filesystem::path p = fixture(relativo);
    std::ifstream in(p, std::ios::binary);
    if (!in) ADD_FAILURE() << "dado de teste ilegível: " << utf8(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace voq::teste
