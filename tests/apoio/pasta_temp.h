#pragma once
// A fresh folder under the system's temporary folder for one test, removed with everything in it
// at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "comum/caminho.h"

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <chrono>
#else
#include <stdlib.h>
#endif

namespace voq::teste {

class PastaTemp {
  public:
    // The folder's name starts with `prefixo` ("voq-estado" gives voq-estado-XXXXXX).
    explicit PastaTemp(std::string_view prefixo = "voq-teste") : caminho_(criar(prefixo)) {}
    ~PastaTemp() {
        // A test may have taken away the write or search right somewhere below: given back first,
        // or the removal would stop there.
        std::error_code ec;
        namespace fs = std::filesystem;
        fs::permissions(caminho_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(caminho_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(caminho_, ec);
    }
    PastaTemp(const PastaTemp&) = delete;
    PastaTemp& operator=(const PastaTemp&) = delete;

    const std::filesystem::path& caminho() const { return caminho_; }
    operator const std::filesystem::path&() const { return caminho_; }
    // The path as UTF-8 text, as the product's interfaces take it.
    std::string str() const { return utf8(caminho_); }
    std::filesystem::path operator/(const std::filesystem::path& nome) const { return caminho_ / nome; }
    std::filesystem::path operator/(const std::string& nome) const { return caminho_ / voq::caminho(nome); }
    std::filesystem::path operator/(const char* nome) const { return caminho_ / voq::caminho(nome); }

  private:
    static std::filesystem::path criar(std::string_view prefixo) {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
        // No mkdtemp: a name of the process, a count and the clock, until one is new.
        static std::atomic<unsigned> n{0};
        for (int tentativa = 0; tentativa < 100; ++tentativa) {
            const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::filesystem::path p =
                base / voq::caminho(std::string(prefixo) + "-" + std::to_string(_getpid()) + "-" +
                               std::to_string(n++) + "-" + std::to_string(t % 1000000));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) return p;
        }
#else
        std::string modelo = (base / (std::string(prefixo) + "-XXXXXX")).string();
        if (mkdtemp(modelo.data())) return modelo;
#endif
        ADD_FAILURE() << "pasta temporária não criada em " << utf8(base);
        return {};
    }

    std::filesystem::path caminho_;
};

}  // namespace voq::teste
