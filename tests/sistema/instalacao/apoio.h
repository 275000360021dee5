#pragma once
// Small file systems for the installer's tests.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apoio/arquivo.h"
#include "apoio/pasta_temp.h"

namespace voq::teste {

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
        pasta_.emplace("voq-instalacao");
        const std::string opcoes = "size=" + std::to_string(kib) + "k,mode=0755";
        if (mount("tmpfs", pasta_->caminho().c_str(), "tmpfs", 0, opcoes.c_str()) == 0) montado_ = true;
    }
    ~DiscoPequeno() {
        if (montado_) umount2(pasta_->caminho().c_str(), MNT_DETACH);
    }
    bool ok() const { return montado_; }
    const std::filesystem::path& pasta() const {
        static const std::filesystem::path nenhuma;
        return pasta_ ? pasta_->caminho() : nenhuma;
    }

  private:
    std::optional<PastaTemp> pasta_;
    bool montado_ = false;
};

}  // namespace voq::teste
