#include "plataforma/duravel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voq::plataforma {

namespace {

Erro erroDe(const char* acao, const std::string& caminho, int codigo) {
    return Erro(std::string(acao) + " " + caminho + ": " + std::strerror(codigo));
}

std::string pastaDe(const std::string& caminho) {
    const size_t i = caminho.find_last_of('/');
    if (i == std::string::npos) return ".";
    if (i == 0) return "/";
    return caminho.substr(0, i);
}

}  // namespace

Erro gravarDuravel(const std::string& caminho, std::string_view bytes) {
    const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return erroDe("open", caminho, errno);
    // An existing file keeps its old bits through O_CREAT; the credential file is the owner's only.
    (void)::fchmod(fd, 0600);

    const char* acao = nullptr;
    int codigo = 0;
    const char* p = bytes.data();
    size_t falta = bytes.size();
    while (falta > 0) {
        const ssize_t n = ::write(fd, p, falta);
        if (n < 0) {
            if (errno == EINTR) continue;
            acao = "write";
            codigo = errno;
            break;
        }
        p += n;
        falta -= static_cast<size_t>(n);
    }
    if (!acao && ::fsync(fd) != 0) {
        acao = "sync";
        codigo = errno;
    }
    if (::close(fd) != 0 && !acao && errno != EINTR) {
        acao = "write";
        codigo = errno;
    }
    if (acao) {
        ::unlink(caminho.c_str());
        return erroDe(acao, caminho, codigo);
    }
    return {};
}

Erro trocarDuravel(const std::string& origem, const std::string& destino) {
    if (::rename(origem.c_str(), destino.c_str()) != 0) return erroDe("rename", origem, errno);
    // The new directory entry is on the disk only once the folder itself is synced.
    const int dir = ::open(pastaDe(destino).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace voq::plataforma
