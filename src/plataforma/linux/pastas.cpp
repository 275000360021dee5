#include "plataforma/pastas.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace voq::plataforma {

namespace {

std::string casaDe(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* r = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &r) != 0 || r == nullptr || pw.pw_dir == nullptr)
        return "";
    return pw.pw_dir;
}

std::string semBarraFinal(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string pai(const std::string& p) {
    auto i = p.find_last_of('/');
    if (i == std::string::npos) return ".";
    if (i == 0) return "/";
    return p.substr(0, i);
}

// Files made while running as root go to the owner of the folder they land in; an ordinary user
// keeps its own files.
void darAoDonoDe(int fd, const std::string& pasta) {
    if (geteuid() != 0) return;
    struct stat st {};
    if (stat(pasta.c_str(), &st) != 0) return;
    (void)fchown(fd, st.st_uid, st.st_gid);
}

}  // namespace

EstiloCaminho estiloCaminho() {
    return EstiloCaminho::posix;
}

uint32_t mascaraDeDiscos() {
    return 0;
}

std::string pastaUsuario() {
    // The user who owns the desktop session the agent runs in (logind), as the Windows backend asks
    // for the user of the agent's own session. Outside a logind session (a service without a seat,
    // a container) the process's own home stands in, as USERPROFILE does there.
    uid_t uid = 0;
    if (sd_pid_get_owner_uid(0, &uid) >= 0) {
        std::string c = casaDe(uid);
        if (!c.empty()) return semBarraFinal(c);
    }
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return semBarraFinal(h);
    return semBarraFinal(casaDe(geteuid()));
}

std::string pastaDownloads(const std::string& casa) {
    const std::string padrao = casa + "/Downloads";
    std::ifstream in(casa + "/.config/user-dirs.dirs");
    std::string linha;
    while (std::getline(in, linha)) {
        // XDG_DOWNLOAD_DIR="$HOME/Baixados" or an absolute path; anything else keeps the default.
        static constexpr std::string_view kChave = "XDG_DOWNLOAD_DIR=\"";
        if (linha.rfind(kChave, 0) != 0) continue;
        auto fim = linha.rfind('"');
        if (fim <= kChave.size()) continue;
        std::string v = linha.substr(kChave.size(), fim - kChave.size());
        if (v.rfind("$HOME", 0) == 0)
            v = casa + v.substr(5);
        else if (v.empty() || v[0] != '/')
            continue;
        v = semBarraFinal(v);
        // "$HOME/" alone means "no Downloads folder" to XDG; the default is more useful here.
        if (v == casa) continue;
        return v;
    }
    return padrao;
}

bool dispositivoComExtensao(const std::string&) {
    return false;
}

Erro criarPastas(const std::string& caminho) {
    if (caminho.empty()) return Erro("caminho vazio");
    std::vector<std::string> faltam;
    std::string p = semBarraFinal(caminho);
    struct stat st {};
    while (stat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) return Erro(std::strerror(errno));
        faltam.push_back(p);
        std::string acima = pai(p);
        if (acima == p) break;
        p = acima;
    }
    if (!faltam.empty() && !S_ISDIR(st.st_mode)) return Erro(std::strerror(ENOTDIR));
    const std::string existente = p;
    for (auto it = faltam.rbegin(); it != faltam.rend(); ++it) {
        if (mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return Erro(std::strerror(errno));
        if (geteuid() == 0) {
            struct stat dono {};
            if (stat(existente.c_str(), &dono) == 0) (void)chown(it->c_str(), dono.st_uid, dono.st_gid);
        }
    }
    if (stat(caminho.c_str(), &st) != 0) return Erro(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Erro(std::strerror(ENOTDIR));
    return {};
}

ArquivoNovo::Criacao ArquivoNovo::criar(const std::string& caminho, ArquivoNovo& destino) {
    destino.fechar();
    int fd = open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? Criacao::existe : Criacao::falhou;
    darAoDonoDe(fd, pai(caminho));
    destino.h_ = fd;
    return Criacao::criado;
}

ArquivoNovo::~ArquivoNovo() {
    fechar();
}

bool ArquivoNovo::escrever(std::span<const uint8_t> dados) {
    if (!aberto()) return false;
    const uint8_t* p = dados.data();
    size_t falta = dados.size();
    while (falta > 0) {
        ssize_t n = ::write(static_cast<int>(h_), p, falta);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        falta -= static_cast<size_t>(n);
    }
    return true;
}

bool ArquivoNovo::fechar() {
    if (!aberto()) return true;
    int fd = static_cast<int>(h_);
    h_ = kNenhum;
    return ::close(fd) == 0;
}

}  // namespace voq::plataforma
