#pragma once
// Temporary folders, small file systems and whole-file reads for the installer's tests.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace voq::teste {

inline std::filesystem::path pastaTemp() {
    std::string modelo = (std::filesystem::temp_directory_path() / "voq-instalacao-XXXXXX").string();
    return std::filesystem::path(mkdtemp(modelo.data()));
}

inline std::string lerTudo(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void gravar(const std::filesystem::path& p, const std::string& texto) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << texto;
}

// Puts this process into a mount namespace of its own (once), with every mount private to it, so
// that the mounts below never reach the machine. False when that is not allowed (not root).
inline bool namespaceProprio() {
    static const bool ok = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return ok;
}

// A folder on a tmpfs of `kib` KiB (a disk that fills), in this process's own mount namespace.
class DiscoPequeno {
  public:
    explicit DiscoPequeno(unsigned kib) {
        if (!namespaceProprio()) return;
        pasta_ = pastaTemp();
        const std::string opcoes = "size=" + std::to_string(kib) + "k,mode=0755";
        if (mount("tmpfs", pasta_.c_str(), "tmpfs", 0, opcoes.c_str()) == 0) montado_ = true;
    }
    ~DiscoPequeno() {
        if (montado_) umount2(pasta_.c_str(), MNT_DETACH);
        if (!pasta_.empty()) std::filesystem::remove_all(pasta_);
    }
    bool ok() const { return montado_; }
    const std::filesystem::path& pasta() const { return pasta_; }

  private:
    std::filesystem::path pasta_;
    bool montado_ = false;
};

}  // namespace voq::teste
